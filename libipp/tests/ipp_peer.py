#!/usr/bin/python3
# An IPP encoding written apart from libipp, straight from RFC 8010 section 3, for the tests
# to compare against: it reads any message (collections included) the way the RFC lays them
# out, and writes the canonical form libipp writes (groups by tag and occurrence, attributes
# and members merged and sorted by name).
#
#   ipp_peer.py canon IN      canonical re-encoding of the message in IN, to standard output
#   ipp_peer.py gpa OUT       writes a Get-Printer-Attributes answer in RFC order to OUT
#   ipp_peer.py print-job OUT writes a Print-Job request head in RFC order to OUT
import struct
import sys

BEG, END, MEMBER = 0x34, 0x37, 0x4A


class Reader:
    def __init__(self, data):
        self.data, self.at = data, 0

    def take(self, n):
        if self.at + n > len(self.data):
            raise ValueError("truncated at %d" % self.at)
        out = self.data[self.at:self.at + n]
        self.at += n
        return out

    def u8(self):
        return self.take(1)[0]

    def u16(self):
        return struct.unpack(">H", self.take(2))[0]

    def record(self, tag):
        name = self.take(self.u16())
        return name, self.take(self.u16())


def read_collection(r):
    """Members after a begCollection record, through its endCollection: [(name, [values])]."""
    members, current = [], None
    while True:
        tag = r.u8()
        name, body = r.record(tag)
        if name:
            raise ValueError("member record with a name")
        if tag == END:
            return members
        if tag == MEMBER:
            current = (body, [])
            members.append(current)
            continue
        if current is None:
            raise ValueError("member value before memberAttrName")
        current[1].append((tag, read_collection(r)) if tag == BEG else (tag, body))


def decode(data):
    r = Reader(data)
    version, op, request_id = struct.unpack(">HHI", r.take(8))
    groups, attrs = [], None
    while True:
        tag = r.u8()
        if tag == 0x03:
            break
        if tag < 0x10:
            attrs = []
            groups.append((tag, attrs))
            continue
        name, body = r.record(tag)
        value = (tag, read_collection(r)) if tag == BEG else (tag, body)
        if name:
            attrs.append((name, [value]))
        else:
            attrs[-1][1].append(value)
    return version, op, request_id, groups


def merged(pairs):
    out = {}
    for name, values in pairs:
        out.setdefault(name, []).extend(values)
    return sorted(out.items())


def put_value(out, tag, body):
    if tag == BEG:
        out += struct.pack(">H", 0)
        for name, values in merged(body):
            out += struct.pack(">BHH", MEMBER, 0, len(name)) + name
            for t, b in values:
                out += struct.pack(">BH", t, 0)
                put_value(out, t, b)
        out += struct.pack(">BHH", END, 0, 0)
    else:
        out += struct.pack(">H", len(body)) + body


def canonical(version, op, request_id, groups):
    out = bytearray(struct.pack(">HHI", version, op, request_id))
    for tag, attrs in sorted(groups, key=lambda g: g[0]):  # stable: occurrences keep their order
        out.append(tag)
        for name, values in merged(attrs):
            for i, (t, b) in enumerate(values):
                out += struct.pack(">BH", t, len(name) if i == 0 else 0)
                if i == 0:
                    out += name
                put_value(out, t, b)
    out.append(0x03)
    return bytes(out)


# ---- writing in RFC order ------------------------------------------------------------------

def encode(version, op, request_id, groups):
    """groups: [(tag, [(name, [(tag, body or members)])])], written in the order given."""
    out = bytearray(struct.pack(">HHI", version, op, request_id))

    def value(tag, body):
        if tag == BEG:
            out.extend(struct.pack(">H", 0))
            for member, values in body:
                out.extend(struct.pack(">BHH", MEMBER, 0, len(member)) + member)
                for t, b in values:
                    out.extend(struct.pack(">BH", t, 0))
                    value(t, b)
            out.extend(struct.pack(">BHH", END, 0, 0))
        else:
            out.extend(struct.pack(">H", len(body)) + body)

    for tag, attrs in groups:
        out.append(tag)
        for name, values in attrs:
            for i, (t, b) in enumerate(values):
                out.extend(struct.pack(">BH", t, len(name) if i == 0 else 0))
                if i == 0:
                    out.extend(name)
                value(t, b)
    out.append(0x03)
    return bytes(out)


def kw(text, tag=0x44):
    return (tag, text.encode())


def num(n, tag=0x21):
    return (tag, struct.pack(">i", n))


def boolean(b):
    return (0x22, bytes([1 if b else 0]))


def rng(lo, hi):
    return (0x33, struct.pack(">ii", lo, hi))


def res(x, y, units=3):
    return (0x32, struct.pack(">iiB", x, y, units))


def lang(language, text, tag=0x35):
    l, t = language.encode(), text.encode()
    return (tag, struct.pack(">H", len(l)) + l + struct.pack(">H", len(t)) + t)


def date(y, mo, d, h, mi, s, sign, oh, om):
    return (0x31, struct.pack(">HBBBBBBcBB", y, mo, d, h, mi, s, 0, sign, oh, om))


def size_col(x, y):
    return (BEG, [(b"x-dimension", [num(x)]), (b"y-dimension", [num(y)])])


def media_col(x, y, source=None, margins=0):
    members = [(b"media-size", [size_col(x, y)])]
    for side in (b"media-bottom-margin", b"media-left-margin", b"media-right-margin", b"media-top-margin"):
        members.append((side, [num(margins)]))
    if source:
        members.append((b"media-source", [kw(source)]))
    members.append((b"media-type", [kw("stationery")]))
    return (BEG, members)


def gpa():
    operation = [
        (b"attributes-charset", [kw("utf-8", 0x47)]),
        (b"attributes-natural-language", [kw("en", 0x48)]),
    ]
    sizes = [(21590, 27940), (21000, 29700), (14800, 21000), (10160, 15240), (10477, 24130)]
    printer = [
        (b"printer-uri-supported", [kw("ipp://localhost:8631/ipp/print", 0x45),
                                    kw("ipps://localhost:8631/ipp/print", 0x45)]),
        (b"uri-security-supported", [kw("none"), kw("tls")]),
        (b"uri-authentication-supported", [kw("none"), kw("none")]),
        (b"printer-name", [kw("Test Printer", 0x42)]),
        (b"printer-location", [kw("Lab 2", 0x41)]),
        (b"printer-info", [lang("en", "Test Printer in lab 2")]),
        (b"printer-make-and-model", [kw("Example Office 100", 0x41)]),
        (b"printer-state", [num(3, 0x23)]),
        (b"printer-state-reasons", [kw("none")]),
        (b"printer-state-change-date-time", [date(2024, 5, 17, 9, 30, 12, b"+", 2, 0)]),
        (b"printer-current-time", [date(2024, 5, 17, 14, 2, 9, b"-", 5, 30)]),
        (b"ipp-versions-supported", [kw("1.1"), kw("2.0")]),
        (b"operations-supported", [num(n, 0x23) for n in (2, 4, 5, 6, 8, 9, 10, 11, 0x39, 0x3B)]),
        (b"charset-configured", [kw("utf-8", 0x47)]),
        (b"charset-supported", [kw("us-ascii", 0x47), kw("utf-8", 0x47)]),
        (b"natural-language-configured", [kw("en", 0x48)]),
        (b"generated-natural-language-supported", [kw("en", 0x48)]),
        (b"document-format-default", [kw("application/octet-stream", 0x49)]),
        (b"document-format-supported", [kw(f, 0x49) for f in
                                         ("application/pdf", "image/jpeg", "image/pwg-raster", "image/urf",
                                          "application/octet-stream")]),
        (b"printer-is-accepting-jobs", [boolean(True)]),
        (b"queued-job-count", [num(0)]),
        (b"pdl-override-supported", [kw("attempted")]),
        (b"printer-up-time", [num(1234)]),
        (b"compression-supported", [kw("none"), kw("deflate"), kw("gzip")]),
        (b"copies-default", [num(1)]),
        (b"copies-supported", [rng(1, 999)]),
        (b"finishings-default", [num(3, 0x23)]),
        (b"finishings-supported", [num(3, 0x23)]),
        (b"media-default", [kw("na_letter_8.5x11in")]),
        (b"media-supported", [kw("na_letter_8.5x11in"), kw("iso_a4_210x297mm"), kw("iso_a5_148x210mm"),
                              kw("na_index-4x6_4x6in"), kw("na_number-10_4.125x9.5in")]),
        (b"media-ready", [kw("na_letter_8.5x11in"), kw("iso_a4_210x297mm")]),
        (b"media-col-default", [media_col(21590, 27940, "main", 423)]),
        (b"media-col-ready", [media_col(21590, 27940, "main", 423), media_col(21000, 29700, "main", 423)]),
        (b"media-col-database", [media_col(x, y, None, m) for x, y in sizes for m in (0, 423)]),
        (b"media-size-supported", [size_col(x, y) for x, y in sizes] +
         [(BEG, [(b"x-dimension", [rng(7620, 21590)]), (b"y-dimension", [rng(12700, 35560)])])]),
        (b"media-col-supported", [kw(k) for k in ("media-bottom-margin", "media-left-margin",
                                                  "media-right-margin", "media-size", "media-source",
                                                  "media-top-margin", "media-type")]),
        (b"printer-resolution-default", [res(600, 600)]),
        (b"printer-resolution-supported", [res(300, 300), res(600, 600), res(236, 236, 4)]),
        (b"print-quality-supported", [num(n, 0x23) for n in (3, 4, 5)]),
        (b"sides-supported", [kw("one-sided"), kw("two-sided-long-edge"), kw("two-sided-short-edge")]),
        (b"printer-uuid", [kw("urn:uuid:6c9c2a4e-2d4b-3f5a-8c7d-1e2f3a4b5c6d", 0x45)]),
        (b"printer-more-info", [kw("http://localhost:8631/", 0x45)]),
        (b"printer-geo-location", [(0x12, b"")]),
        (b"printer-organization", [kw("", 0x41)]),
        (b"printer-alert-description", [(0x13, b"")]),
        (b"printer-firmware-version", [(0x30, bytes([0x02, 0x00, 0xAB, 0x00, 0xFF]))]),
        (b"printer-firmware-name", [kw("BOOT", 0x42)]),
        (b"printer-message-from-operator", [lang("de-DE", "Papier nachf\u00fcllen")]),
        (b"printer-dns-sd-name", [lang("en", "Test Printer @ lab", 0x36)]),
        (b"urf-supported", [kw(k) for k in ("V1.4", "CP1", "PQ3-4-5", "RS300-600", "SRGB24", "W8", "DM1")]),
    ]
    # A second printer group, as an answer about two printers carries.
    second = [(b"printer-name", [kw("Second", 0x42)]), (b"printer-state", [num(5, 0x23)])]
    return encode(0x0200, 0x0000, 7, [(0x01, operation), (0x04, printer), (0x04, second)])


def print_job():
    operation = [
        (b"attributes-charset", [kw("utf-8", 0x47)]),
        (b"attributes-natural-language", [kw("en", 0x48)]),
        (b"printer-uri", [kw("ipp://localhost:9631/printers/office", 0x45)]),
        (b"requesting-user-name", [kw("alice", 0x42)]),
        (b"job-name", [kw("Quarterly report.pdf", 0x42)]),
        (b"document-format", [kw("application/pdf", 0x49)]),
        (b"compression", [kw("none")]),
    ]
    job = [
        (b"copies", [num(2)]),
        (b"sides", [kw("two-sided-long-edge")]),
        (b"print-color-mode", [kw("monochrome")]),
        (b"print-quality", [num(5, 0x23)]),
        (b"page-ranges", [rng(1, 3), rng(7, 9)]),
        (b"orientation-requested", [num(3, 0x23)]),
        (b"media-col", [media_col(21000, 29700, "auto", 635)]),
        (b"output-bin", [kw("face-down")]),
        (b"printer-resolution", [res(600, 600)]),
        (b"finishings", [num(3, 0x23)]),
    ]
    return encode(0x0200, 0x0002, 42, [(0x01, operation), (0x02, job)])


def main():
    command, path = sys.argv[1], sys.argv[2]
    if command == "canon":
        with open(path, "rb") as f:
            sys.stdout.buffer.write(canonical(*decode(f.read())))
    else:
        with open(path, "wb") as f:
            f.write(gpa() if command == "gpa" else print_job())


if __name__ == "__main__":
    main()
