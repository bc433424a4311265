#!/usr/bin/python3
# Writes the seed inputs of the fuzz targets whose input is a wire format that random bytes
# rarely get right: DNS replies, DNS-SD names and SRV rdata, and the msgpack values that the
# conductor, "/ipp/" and beacon readers take. Each seed is a realistic, well-formed input that
# gets past the framing into the readers behind it; libFuzzer mutates from there.
#
#   fuzz/make_seeds.py             rewrites fuzz/corpus/<target>/ for the targets below
#   fuzz/make_seeds.py OUT         writes them under OUT/<target>/ instead
#
# Standard library only: the msgpack and DNS writers below are the few lines the seeds need.
import os
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "server", "tests"))
from site_proof import login_proof  # noqa: E402

# The tests' site key (libolvane/tests/test_conductor.h), which the conductor target runs with.
TEST_SITE_KEY = "6f6c76616e652d746573742d736974652d6b6579"

# ---- msgpack -------------------------------------------------------------------------------


class Bin(bytes):
    """A msgpack bin (blob) rather than a str."""


def mp(v):
    if v is None:
        return b"\xc0"
    if v is True:
        return b"\xc3"
    if v is False:
        return b"\xc2"
    if isinstance(v, int):
        if 0 <= v < 0x80:
            return bytes([v])
        if -32 <= v < 0:
            return struct.pack("b", v)
        if 0 <= v <= 0xFF:
            return b"\xcc" + struct.pack(">B", v)
        if 0 <= v <= 0xFFFF:
            return b"\xcd" + struct.pack(">H", v)
        if 0 <= v <= 0xFFFFFFFF:
            return b"\xce" + struct.pack(">I", v)
        if v >= 0:
            return b"\xcf" + struct.pack(">Q", v)
        if v >= -0x80000000:
            return b"\xd2" + struct.pack(">i", v)
        return b"\xd3" + struct.pack(">q", v)
    if isinstance(v, float):
        return b"\xcb" + struct.pack(">d", v)
    if isinstance(v, Bin):
        return (b"\xc4" + struct.pack(">B", len(v)) if len(v) < 256 else b"\xc5" + struct.pack(">H", len(v))) + v
    if isinstance(v, str):
        b = v.encode()
        if len(b) < 32:
            return bytes([0xA0 | len(b)]) + b
        return (b"\xd9" + struct.pack(">B", len(b)) if len(b) < 256 else b"\xda" + struct.pack(">H", len(b))) + b
    if isinstance(v, (list, tuple)):
        head = bytes([0x90 | len(v)]) if len(v) < 16 else b"\xdc" + struct.pack(">H", len(v))
        return head + b"".join(mp(e) for e in v)
    if isinstance(v, dict):
        head = bytes([0x80 | len(v)]) if len(v) < 16 else b"\xde" + struct.pack(">H", len(v))
        return head + b"".join(mp(k) + mp(e) for k, e in v.items())
    raise TypeError(type(v))


# ---- DNS -----------------------------------------------------------------------------------

A, NS, CNAME, SOA, PTR, TXT, AAAA, LOC, SRV, OPT = 1, 2, 5, 6, 12, 16, 28, 29, 33, 41


class Dns:
    """A DNS message writer with name compression, as a server writes replies."""

    def __init__(self, rid, rcode=0, aa=True):
        self.rid, self.rcode, self.aa = rid, rcode, aa
        self.sections = ([], [], [], [])
        self.out = bytearray()
        self.names = {}

    def name(self, text, ahead=0):
        """The name's bytes, to be written `ahead` bytes past the end of the message so far."""
        labels = [l for l in text.rstrip(".").split(".") if l]
        out = bytearray()
        for i in range(len(labels)):
            suffix = ".".join(labels[i:]).lower()
            if suffix in self.names:
                return bytes(out) + struct.pack(">H", 0xC000 | self.names[suffix])
            at = len(self.out) + ahead + len(out)
            if at < 0x4000:
                self.names[suffix] = at
            raw = labels[i].encode()
            out += bytes([len(raw)]) + raw
        return bytes(out) + b"\0"

    def question(self, name, qtype):
        self.sections[0].append((name, qtype))
        return self

    def rr(self, section, name, rtype, ttl, rdata, klass=1):
        self.sections[section].append((name, rtype, klass, ttl, rdata))
        return self

    def wire(self):
        flags = 0x8000 | (0x0400 if self.aa else 0) | 0x0100 | 0x0080 | self.rcode
        self.out = bytearray(struct.pack(">HHHHHH", self.rid, flags, *(len(s) for s in self.sections)))
        self.names = {}
        for name, qtype in self.sections[0]:
            self.out += self.name(name) + struct.pack(">HH", qtype, 1)
        for section in self.sections[1:]:
            for name, rtype, klass, ttl, rdata in section:
                self.out += self.name(name) + struct.pack(">HHI", rtype, klass, ttl)
                at = len(self.out)
                self.out += b"\0\0"
                body = rdata(self) if callable(rdata) else rdata
                self.out += body
                struct.pack_into(">H", self.out, at, len(body))
        return bytes(self.out)


def a(text):
    return bytes(int(p) for p in text.split("."))


def aaaa(text):
    head, _, tail = text.partition("::")
    left = [int(p, 16) for p in head.split(":") if p]
    right = [int(p, 16) for p in tail.split(":") if p]
    words = left + [0] * (8 - len(left) - len(right)) + right
    return struct.pack(">8H", *words)


def target(name):
    """Rdata that is one name, compressed against the message so far."""
    return lambda m: m.name(name)


def srv(priority, weight, port, host):
    return lambda m: struct.pack(">HHH", priority, weight, port) + m.name(host, 6)


def soa(mname, rname, serial, refresh, retry, expire, minimum):
    def rdata(m):
        first = m.name(mname)
        return first + m.name(rname, len(first)) + struct.pack(">5I", serial, refresh, retry, expire, minimum)

    return rdata


def txt(*entries):
    out = b""
    for e in entries:
        raw = e.encode()
        out += bytes([len(raw)]) + raw
    return out


def loc(lat, lon, alt):
    # Version 0, size 1 m, horizontal 10 km, vertical 10 m (the RFC 1876 defaults).
    return struct.pack(">BBBBIII", 0, 0x12, 0x16, 0x13, int(lat * 3600000 + 2**31), int(lon * 3600000 + 2**31),
                       int(alt * 100 + 10000000))


def llq(opcode, error, ident, lease, *strings):
    body = struct.pack(">HHHQI", 1, opcode, error, ident, lease) + txt(*strings)
    return struct.pack(">HH", 1, len(body)) + body


QNAME = "www.example.org"
AN, NS_, AR = 1, 2, 3


def cache_choice(intermediates=False, no_negative=False, qtype=A):
    """The dns_cache_reply_fuzz target's first byte: flags and the asked type."""
    asked = {A: 0, AAAA: 1, SRV: 2, PTR: 3}[qtype]
    return bytes([(1 if intermediates else 0) | (2 if no_negative else 0) | asked << 2])


def dns_cache_reply_seeds():
    s = {}
    m = Dns(0x1a2b).question(QNAME, A)
    m.rr(AN, QNAME, CNAME, 300, target("www.example.org.cdn.example.net"))
    m.rr(AN, "www.example.org.cdn.example.net", CNAME, 60, target("edge-7.example.net"))
    m.rr(AN, "edge-7.example.net", A, 20, a("192.0.2.10"))
    m.rr(AN, "edge-7.example.net", A, 20, a("192.0.2.11"))
    m.rr(NS_, "example.net", NS, 86400, target("ns1.example.net"))
    m.rr(AR, "ns1.example.net", A, 86400, a("198.51.100.53"))
    m.rr(AR, "ns1.example.net", AAAA, 86400, aaaa("2001:db8::53"))
    s["a_through_a_cname_chain"] = cache_choice(intermediates=True) + m.wire()
    s["a_through_a_cname_chain_without_intermediates"] = cache_choice() + m.wire()

    m = Dns(0x0102).question(QNAME, AAAA)
    m.rr(AN, QNAME, AAAA, 3600, aaaa("2001:db8:10::1"))
    m.rr(AN, "WWW.Example.ORG", AAAA, 1800, aaaa("2001:db8:10::2"))
    m.rr(NS_, "example.org", NS, 86400, target("a.iana-servers.net"))
    m.rr(NS_, "example.org", NS, 86400, target("b.iana-servers.net"))
    m.rr(AR, "a.iana-servers.net", A, 86400, a("199.43.135.53"))
    m.rr(AR, "b.iana-servers.net", AAAA, 86400, aaaa("2001:500:8d::53"))
    s["aaaa_two_records_mixed_case_with_glue"] = cache_choice(qtype=AAAA) + m.wire()

    m = Dns(0x3344).question(QNAME, SRV)
    m.rr(AN, QNAME, SRV, 120, srv(0, 10, 631, "printer-1.example.org"))
    m.rr(AN, QNAME, SRV, 120, srv(0, 5, 631, "printer-2.example.org"))
    m.rr(AN, QNAME, SRV, 120, srv(10, 0, 9100, "spooler.example.org"))
    m.rr(AR, "printer-1.example.org", A, 120, a("10.0.1.21"))
    m.rr(AR, "printer-1.example.org", AAAA, 120, aaaa("fd00:1::21"))
    m.rr(AR, "printer-2.example.org", A, 0, a("10.0.1.22"))
    m.rr(AR, "spooler.example.org", TXT, 120, txt("txtvers=1", "note=basement"))
    m.rr(AR, "unrelated.example.com", A, 120, a("203.0.113.9"))
    s["srv_with_target_addresses"] = cache_choice(qtype=SRV) + m.wire()

    instance = "Office Printer._ipp._tcp.example.org"
    m = Dns(0x5566).question(QNAME, PTR)
    m.rr(AN, QNAME, PTR, 4500, target(instance))
    m.rr(AN, QNAME, PTR, 4500, target("Lobby._ipp._tcp.example.org"))
    m.rr(AR, instance, SRV, 120, srv(0, 0, 631, "office.example.org"))
    m.rr(AR, instance, TXT, 4500, txt("txtvers=1", "qtotal=1", "rp=printer/office", "ty=Office Laser",
                                      "pdl=application/pdf,image/urf", "URF=W8,SRGB24,CP255,RS300-600"))
    m.rr(AR, "office.example.org", A, 120, a("10.0.1.30"))
    m.rr(AR, "office.example.org", LOC, 120, loc(51.5, -0.125, 35.0))
    s["ptr_browse_with_srv_txt_and_address"] = cache_choice(intermediates=True, qtype=PTR) + m.wire()

    m = Dns(0x7788, rcode=3).question(QNAME, A)
    m.rr(AN, QNAME, CNAME, 600, target("gone.example.org"))
    m.rr(NS_, "example.org", SOA, 3600, soa("ns.example.org", "hostmaster.example.org", 2024061501, 7200,
                                             900, 1209600, 300))
    s["nxdomain_after_a_cname_with_soa"] = cache_choice(intermediates=True) + m.wire()

    m = Dns(0x99aa).question(QNAME, AAAA)
    m.rr(NS_, "example.org", SOA, 3600, soa("ns.example.org", "hostmaster.example.org", 7, 7200, 900,
                                             1209600, 60))
    s["no_data_with_soa"] = cache_choice(qtype=AAAA) + m.wire()
    s["no_data_with_soa_not_cached"] = cache_choice(no_negative=True, qtype=AAAA) + m.wire()

    m = Dns(0xbbcc, aa=False).question(QNAME, A)
    m.rr(NS_, "example.org", NS, 172800, target("ns1.example.org"))
    m.rr(NS_, "example.org", NS, 172800, target("ns2.example.org"))
    m.rr(AR, "ns1.example.org", A, 172800, a("192.0.2.53"))
    m.rr(AR, "ns2.example.org", A, 172800, a("198.51.100.53"))
    s["referral_with_glue"] = cache_choice() + m.wire()

    s["server_failure"] = cache_choice() + Dns(0xddee, rcode=2).question(QNAME, A).wire()

    m = Dns(0x1357).question(QNAME, A)
    m.rr(AN, QNAME, CNAME, 300, target("loop.example.org"))
    m.rr(AN, "loop.example.org", CNAME, 300, target(QNAME))
    s["cname_loop"] = cache_choice(intermediates=True) + m.wire()

    m = Dns(0x2468).question(QNAME, PTR)
    m.rr(AN, QNAME, PTR, 7200, target("Lab._ipp._tcp.example.org"))
    m.rr(AR, ".", OPT, 0, llq(3, 0, 0x1122334455667788, 7200), klass=1440)
    m.rr(AR, "Lab._ipp._tcp.example.org", SRV, 7200, srv(0, 0, 631, "lab.example.org"))
    m.rr(AR, "lab.example.org", A, 7200, a("10.0.2.40"))
    s["llq_event_with_additionals"] = cache_choice(qtype=PTR) + m.wire()
    return s


def dnssd_reply_seeds():
    def srv_rdata(priority, weight, port, host):
        out = struct.pack(">HHH", priority, weight, port)
        for label in host.rstrip(".").split("."):
            raw = label.encode()
            out += bytes([len(raw)]) + raw
        return out + b"\0"

    return {
        "instance_name": b"Office Printer._ipp._tcp.local.",
        "escaped_dot_and_backslash": b"Room 2\\.14 \\\\ East._ipps._tcp.local.",
        "decimal_escapes": b"Lab\\032Printer\\040Colour\\041._ipp._tcp.example.org.",
        "utf8_label": "Drucker Büro (2. OG)._ipp._tcp.local.".encode(),
        "control_bytes_escaped": b"tab\\009and\\127del._printer._tcp.local.",
        "root": b".",
        "srv_rdata": srv_rdata(0, 0, 631, "office-printer.local"),
        "srv_rdata_weighted": srv_rdata(10, 60, 9100, "spooler.example.org"),
        "srv_rdata_root_target": srv_rdata(0, 0, 0, ""),
    }


# ---- msgpack values ------------------------------------------------------------------------

PRINTER_URI = "ipp://10.0.1.30:631/printer/office"
JOB_URI = "ipp://10.0.1.30:631/job/17"

MEDIA_A4 = {"name": "iso_a4_210x297mm", "klass": 0, "type": 9, "width": 21000, "height": 29700,
            "width_points": 595, "height_points": 842, "tag": 0,
            "margins": [{"left": 635, "top": 635, "right": 635, "bottom": 635},
                        {"left": 0, "top": 0, "right": 0, "bottom": 0}]}

OPTIONS = {"name": "\"Quarterly report.pdf\"", "format": "application/pdf", "print_quality": 5, "first_page": 2,
           "last_page": 9, "bpp": 24, "orientation": 4, "side": 2, "copies": 3, "fit_to_page": True,
           "media": MEDIA_A4, "margins": {"left": 635, "top": 635, "right": 635, "bottom": 635}}

JOB = {"resource": JOB_URI, "id": 17, "name": "Quarterly report.pdf", "owner": "alice", "pages": 12,
       "start_time": 1718445600, "end_time": 1718445720, "state": 9}

PRINTER = {"resource": PRINTER_URI, "name": "office", "info": "Office laser, 2nd floor",
           "uuid": "urn:uuid:4a7e2b3c-1d5f-4e8a-9b0c-123456789abc", "kind": 2, "note": "Room 2.14",
           "make_and_model": "Example LaserJet 400 color", "device_id": "MFG:Example;MDL:LaserJet 400;CMD:PDF,URF;",
           "page_count": 123456, "bpp": 24, "copy": True, "quality_default": 4, "quality_supported": [3, 4, 5],
           "orientation_default": 3, "orientation_supported": [3, 4, 5, 6], "side_default": 1,
           "side_supported": [1, 2, 3], "media_default": "iso_a4_210x297mm",
           "media_ready": ["iso_a4_210x297mm", "na_letter_8.5x11in"], "state": 3, "reasons": 5,
           "secure": False, "strict": True, "release": False,
           "markers": [{"name": "Black toner", "type": "toner", "color": "#000000", "high_level": 100,
                        "low_level": 10, "level": 64},
                       {"name": "Cyan toner", "type": "toner", "color": "#00FFFF", "high_level": 100,
                        "low_level": 10, "level": 7}]}


def ipp_resource_seeds():
    return {
        # Parameters of each "/ipp/" method.
        "get_printer_attributes": [PRINTER_URI],
        "validate_job": [PRINTER_URI, "alice", "alice-pw"],
        "create_job": [PRINTER_URI, "alice", OPTIONS],
        "send_document": [JOB_URI, Bin(b"%PDF-1.7\n1 0 obj\n<< /Type /Catalog >>\nendobj\n%%EOF\n"), True],
        "release_job": [PRINTER_URI, JOB_URI, OPTIONS],
        "get_document": [JOB_URI, 65536, 4096],
        # Results that the stub's readers take.
        "printer_result": [PRINTER],
        "job_result": [JOB],
        "document_result": [Bin(b"\x1b%-12345X@PJL\r\n"), False],
        "validate_result": ["ok"],
        # Stored records read as a job and as a job ticket.
        "job_record": JOB,
        "options_record": OPTIONS,
    }


LOCATION = {"latitude": 51.5, "longitude": -0.125, "altitude": 35.0, "size": 10.0, "horizontal_accuracy": 25.0,
            "vertical_accuracy": 5.0}
MACHINE = {"name": "lab-pc-07", "display_name": "Lab PC 7", "mdnsname": "lab-pc-07.local",
           "description": "Ubuntu 24.04", "location": LOCATION, "memory": 17179869184, "cores": 8,
           "name_servers": [[10, 0, 0, 1], [0x20010db8, 0, 0, 0x53]], "domains": ["example.org", "lab.example.org"],
           "nifs": [{"name": "eth0", "display_name": "Ethernet", "mac_address": [0x52, 0x54, 0x00, 0x12, 0x34, 0x56],
                     "ip_address": [10, 0, 1, 77], "ip_netmask": [255, 255, 255, 0], "index": 2, "flags": 4163}]}
# Stored objects as the object database holds them: the base keys, then the class's own.
def stored(oid, table, **members):
    base = {"oid": oid, "table": table, "created": 1718400000, "modified": 1718445600, "created_logical": 11,
            "modified_logical": 42, "tags": [3, 9]}
    base.update(members)
    return base


SERVICE = stored(501, "service", agent=7, name="Office Printer", type=["_ipp", "_tcp"],
                 host=["office", "example", "org"], port=631, location=LOCATION,
                 mac_addresses=[Bin(bytes([0x52, 0x54, 0x00, 0x12, 0x34, 0x56]))], addresses=[[10, 0, 1, 30]],
                 text_record=Bin(txt("txtvers=1", "rp=printer/office", "ty=Office Laser")), priority=0, weight=0,
                 status=1)
LOBBY = stored(502, "service", agent=7, name="Lobby", type=["_ipp", "_tcp"], host=["lobby", "example", "org"],
               port=631, addresses=[[0x20010db8, 0, 0, 0x31]], priority=10, weight=5, status=0)
USER = stored(42, "user", provider="local", domain="", name="alice", display_name="Alice Example",
              guid="guid-alice", last_login={"time": 1718445600, "address": "10.0.1.77"},
              created_with_provider=False)


def conductor_seeds():
    # "T" as the first parameter stands for a valid token (see conductor_fuzz.cpp).
    return {
        # The proof of a role on the master's machine, over no TLS session.
        "login_root": [3, login_proof(TEST_SITE_KEY), [2, 5, 3707], MACHINE],
        "login_user": ["alice", "alice-pw", "", MACHINE],
        "login_token_machine": ["T", MACHINE],
        "nslookup": ["T", "printer.example.org"],
        "set_admin_password2": ["T", "admin-pw", "new-admin-pw"],
        "subscribe": ["T", ["service", "user", "print_job"], "/events/notify"],
        "changes": ["T", "service", "/events/changes", {"since": 1718445600, "oids": [501, 502]}],
        "create_sync_token": ["T", ["services", "rules"], [10, 0, 1, 77], LOCATION],
        "update_sync_token": ["T", "sync:services", True, "users", [0x20010db8, 0, 0, 0x77], LOCATION],
        "create_object": ["T", SERVICE],
        "update_object_2": ["T", SERVICE, {"oid": 501, "port": 8631}, {"oid": 501, "priority": 5}],
        "update_objects": ["T", [SERVICE, LOBBY]],
        "archives": ["T", "print_job", 17, 1718445600],
        "rendezvous": ["T", "Office Printer", "_ipp._tcp"],
        "discover": ["T", "ipp://office.example.org:631/printer/office"],
        "tunnel_request": ["T", "vnc", {"op": "open", "port": 5900}],
        # Results that the stub's readers take.
        "four11_result": ["site-1", "Test site", "https://olvane.test:9629/", LOCATION, [2, 5, 3707]],
        "login_result": ["3q2+7w==.token", USER],
        "discover_result": [[SERVICE, LOBBY]],
        "rendezvous_result": ["session-5", LOBBY],
        "revs_result": [[{"timestamp": 1718445600, "author": 42, "head": 17, "diffs": [{"port": 8631}]}]],
    }


DEVICE = {"name": "Entrance beacon", "model": "BC-100", "version": "1.4.2",
          "uuid": "f7826da6-4fa2-4e98-8024-bc5b71e0893e", "major": 100, "minor": 7,
          "url": "https://beacons.example.org/entrance", "tx_power": 4294967237}


def beacon_seeds():
    second = {"name": "Lab beacon", "model": "BC-200", "version": "2.0.0",
              "uuid": "e2c56db5-dffb-48d2-b060-d0f5a71096e0", "major": 65535, "minor": 0,
              "url": "http://10.0.1.40:80/config", "tx_power": 4294967282}
    return {
        "device": DEVICE,
        "discover_result": [[DEVICE, second]],
        "devices": [DEVICE, second],
        "configure_params": [DEVICE, SERVICE],
        "empty_discover_result": [[]],
    }


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")
    targets = {
        "dns_cache_reply_fuzz": dns_cache_reply_seeds(),
        "dnssd_reply_fuzz": dnssd_reply_seeds(),
        "ipp_resource_fuzz": {k: mp(v) for k, v in ipp_resource_seeds().items()},
        "conductor_fuzz": {k: mp(v) for k, v in conductor_seeds().items()},
        "beacon_fuzz": {k: mp(v) for k, v in beacon_seeds().items()},
    }
    for name, seeds in targets.items():
        folder = os.path.join(out, name)
        os.makedirs(folder, exist_ok=True)
        for seed, data in seeds.items():
            with open(os.path.join(folder, seed), "wb") as f:
                f.write(data)


if __name__ == "__main__":
    main()
