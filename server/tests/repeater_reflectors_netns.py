"""The repeater's multicast DNS reflectors through the installed program, in the namespaces of
repeater_netns.py, with a D-Bus and an avahi-daemon of their own in r, a and c.

    python3 repeater_reflectors_netns.py OLVANED STATE DNSSD_DIR CASE

Runs as root inside a network namespace of its own (the test starts it under unshare -n), which
plays the switch. OLVANE_SITE_KEY, OLVANE_TOKEN_KEY, OLVANE_DATABASE_KEY and OLVANE_API_KEY come
from the environment; DNSSD_DIR holds our DNS-SD library, which olvaned in r finds through
LD_LIBRARY_PATH and which talks to r's avahi-daemon. r's resolv.conf names
repeater_reflectors_responder.py in c, which answers "ns1.server.olvane." as the scenario
switches it. A client on c (repeater_logins_netns.py --client) logs in through r as "admin" with
the factory password and writes what an agent writes: its agent service, the printers P, Q
(tagged "do not advertise") and R (a "release" printer), all of the agent in a with its link-A
address and 127.0.0.1; the repeater's own service, which the repeater does not write yet, is
written (reflect and loops cases) at the master before the repeater starts, with an administrator's token of the site that
the test mints ("mint" lines, repeater_netns.mint). What the links see is read with the Avahi
tools, ippfind and a legacy unicast mDNS question (--ask) in the namespaces.

CASE is one of
    reflect   reflectors per interface, what c and a see, rules, status, host and interface events
    wide      the wide-area zone appearing tears the reflectors down; secure reflection
    hostile   hostile service records, a rule toggled fast, r's avahi-daemon restarted
    loops     a second repeater on both links: no duplicates, no growth

Prints one line per finding ("label value ..."); the test compares them.

    python3 repeater_reflectors_netns.py --ask INTERFACE_ADDRESS NAME
    python3 repeater_reflectors_netns.py --count INTERFACE SECONDS SECONDS

--ask sends one legacy unicast mDNS question for the A records of NAME out of the interface
with that address and prints the sorted addresses that come back within a few seconds (JSON).
--count prints "READY", then the number of mDNS packets seen on INTERFACE in each window, one
line a window.
"""
import base64
import hashlib
import json
import os
import re
import select
import socket
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

DOMAIN = "check.example"
AGENT_HOST = ["a-host", "dnssd", "olvane"]
PRINTER_TYPE = ["_ipp", "_tcp"]
META_TYPE = ["_dns-meta-service", "_udp"]
ALWAYS = {"element": 0, "value": True}
OFFLINE = -32019
IPP_UNIVERSAL = "_universal._sub._ipp._tcp"
IPPS_UNIVERSAL = "_universal._sub._ipps._tcp"
MARKERS = "server.repeater,server.daemon"


def own_label():
    """The fixed mDNS host label of every repeater, as the program has it."""
    with open(os.path.join(HERE, "..", "src", "repeater", "repeater.h")) as f:
        return re.search(r'own_host_label = "([^"]+)"', f.read()).group(1)


def mdns_host(host_labels):
    """The mDNS host name the reflectors give a service host."""
    return hashlib.sha1((".".join(host_labels) + ".").encode()).hexdigest() + ".local"


# --- tools that run inside one namespace ------------------------------------------------------

def ask(interface_address, name):
    import dns.message
    import dns.rdatatype
    query = dns.message.make_query(name, "A")
    query.id = 0x4242
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(interface_address))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 255)
    s.bind((interface_address, 0))
    found = set()
    for _ in range(2):
        s.sendto(query.to_wire(), ("224.0.0.251", 5353))
        deadline = time.monotonic() + 2
        while True:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([s], [], [], left)[0]:
                break
            try:
                reply = dns.message.from_wire(s.recv(9000))
            except Exception:  # noqa: BLE001 - a reply that does not parse adds nothing
                continue
            for rrset in reply.answer:
                if rrset.rdtype == dns.rdatatype.A and rrset.name.to_text().rstrip(".").lower() == name.lower():
                    found.update(r.address for r in rrset)
    print(json.dumps(sorted(found)), flush=True)


def count(interface, *windows):
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(0x0003))
    s.bind((interface, 0))
    print("READY", flush=True)
    for seconds in windows:
        deadline = time.monotonic() + float(seconds)
        n = 0
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                break
            if not select.select([s], [], [], left)[0]:
                continue
            frame = s.recv(65536)
            # IPv4 (ethertype 0x0800), UDP, either port 5353.
            if len(frame) < 42 or frame[12:14] != b"\x08\x00" or frame[23] != 17:
                continue
            start = 14 + (frame[14] & 0x0f) * 4
            ports = frame[start:start + 4]
            if len(ports) == 4 and 5353 in (int.from_bytes(ports[:2], "big"), int.from_bytes(ports[2:], "big")):
                n += 1
        print(n, flush=True)


# --- the scenario -----------------------------------------------------------------------------

def txt(*strings):
    return b"".join(bytes([len(s)]) + s.encode() for s in strings)


def blob(data):
    return {"bytes": base64.b64encode(data).decode()}


def leaf(subject, operator, value):
    return {"class": "condition_spec", "subject": subject, "operator": operator, "parameter_value": value}


def rule(name, operands, action=1, enabled=True):
    return {"table": "rule", "name": name, "action": action, "enabled": enabled,
            "condition": {"class": "compound_condition_spec", "logical_operator": 0, "operands": operands}}


def block_p_on(subnet, name, enabled=True):
    """A rule that blocks P's service for queries of `subnet`."""
    return rule(name, [leaf(0, 4, "_ipp._tcp."), leaf(1, 6, "^P$"), leaf(7, 4, "subnet:" + subnet)], 1, enabled)


def set_member(key, value):
    return {"element": 12, "key": key, "next": {"element": 1, "value": value}}


class Stage:
    """The namespaces, their buses and avahi-daemons, the name server in c and the master in m;
    repeaters and clients once asked for."""

    def __init__(self, olvaned, state, dnssd, second_repeater=False):
        import agent_support
        from repeater_netns import Topology
        self.state, self.dnssd = state, dnssd
        self.env = agent_support.environment(state, DBUS_SYSTEM_BUS_ADDRESS="unix:path=/nonexistent")
        self.run = agent_support.Scenario(olvaned, state, self.env)
        self.topology = Topology(second_repeater=second_repeater)
        self.repeaters = ["r", "s"] if second_repeater else ["r"]
        self.buses = {}
        self.dns = os.path.join(state, "dns")
        self.label = own_label()

    def up(self):
        """Everything before the repeaters; whether it all came up."""
        from agent_support import MASTER_PORT
        from repeater_netns import CLIENT, MASTER
        t = self.topology
        links = {"a": ["eth0"], "c": ["eth0"]}
        for name in self.repeaters:
            links[name] = ["eth0", "eth1"]
        for name, interfaces in links.items():
            # The repeater's responder holds two entries and records for every printer it serves.
            more = "objects-per-client-max=4096\n" if name in self.repeaters else ""
            self.buses[name] = t.start_avahi(self.run, name, interfaces, more)
        os.makedirs(self.dns, exist_ok=True)
        self.set_dns(ns1="nxdomain", public="right")
        responder = self.run.track(subprocess.Popen(
            [*t.inside("c"), sys.executable, os.path.join(HERE, "repeater_reflectors_responder.py"), CLIENT, self.dns,
             DOMAIN], stdout=subprocess.PIPE, text=True))
        answering = responder.stdout.readline().strip() == "READY"
        resolv = os.path.join(self.state, "resolv.conf")
        with open(resolv, "w") as f:
            f.write("nameserver %s\noptions attempts:2 timeout:2\n" % CLIENT)
        for name in self.repeaters:
            t.bind(name, resolv, "/etc/resolv.conf")
        self.master = t.start(self.run, "m", ["--master", "--log-markers", "server.master"], "M", "master.log")
        master_up = t.wait_answers("c", MASTER, MASTER_PORT, self.master)
        return all(self.buses.values()) and answering and bool(master_up)

    def set_dns(self, **modes):
        for name, mode in modes.items():
            with open(os.path.join(self.dns, name), "w") as f:
                f.write(mode + "\n")

    # --- programs ---

    def start_repeater(self, name="r", **settings):
        env = dict(self.env, DBUS_SYSTEM_BUS_ADDRESS=self.buses[name], LD_LIBRARY_PATH=self.dnssd,
                   OLVANE_WIDE_AREA_WATCH_MS="2000", **settings)
        return self.topology.start(self.run, name, ["--repeater", "--log-markers", MARKERS], name.upper(),
                                   name + ".log", env=env)

    def log(self, name="r"):
        from agent_support import read
        return read(os.path.join(self.state, name + ".log"))

    def count(self, text, name="r"):
        return self.log(name).count(text)

    def wait_log(self, text, at_least=1, name="r", limit=300):
        from agent_support import wait_until
        return bool(wait_until(lambda: self.count(text, name) >= at_least, limit))

    def admin(self, host, port):
        """A client on c logged in at host:port as "admin" with the factory password: (client, token)."""
        from repeater_logins_netns import Client, location, machine, nif
        from repeater_netns import CLIENT
        from agent_support import wait_until
        client = Client(self.run, self.topology, "c", "wss://%s:%d/msgpackrpc" % (host, port), self.env)
        answers = []

        def logged_in():
            answers.append(client.call("/conductor/login_user", "admin", "qerub", "",
                                       machine([nif(CLIENT, 24)], location(0, 0, 0))))
            return answers[-1][0] == 0
        # A role binds its conductor methods a while after it first answers.
        wait_until(logged_in, 120)
        code, result = answers[-1]
        self.login_code = code
        return client, (result[0] if code == 0 and result else None)

    # --- writes ---

    def create(self, client, token, record):
        """(code, oid) of a creation; a service whose TXT names its own oid is reserved first."""
        if record.get("table") == "service" and "{oid}" in record.get("rp", ""):
            code, result = client.call("/conductor/reserve_object", token, "service")
            if code != 0:
                return code, 0
            oid = result[0]
            record = dict(record, oid=oid)
            record["text_record"] = blob(txt("txtvers=1", record.pop("rp").format(oid=oid), "ty=" + record["name"]))
        code, result = client.call("/conductor/create_object", token, record)
        return code, (result[0] if code == 0 and result else 0)

    def update(self, client, token, table, oid, key, value):
        return client.call("/conductor/update_object_2", token, {"table": table, "oid": oid}, ALWAYS,
                           set_member(key, value))[0]

    def delete(self, client, token, table, oid):
        return client.call("/conductor/delete_object", token, {"table": table, "oid": oid})[0]

    def write_own_service(self, name="r"):
        """The repeater's own service, as the repeater will write it: its MAC addresses and
        addresses, at the master. The code of the creation."""
        from repeater_netns import MASTER
        links = json.loads(subprocess.run([*self.topology.inside(name), "ip", "-j", "addr", "show"],
                                          capture_output=True, text=True, timeout=60).stdout)
        macs, addresses = [], []
        for link in links:
            if link.get("ifname", "").startswith("eth"):
                macs.append(blob(bytes.fromhex(link["address"].replace(":", ""))))
                addresses += [[int(b) for b in a["local"].split(".")] for a in link.get("addr_info", [])
                              if a.get("family") == "inet"]
        from repeater_logins_netns import Client
        from repeater_netns import mint
        # The master takes no user logins: an administrator's token of the site, as a role has.
        client = Client(self.run, self.topology, "c", "wss://%s:9629/msgpackrpc" % MASTER, self.env)
        token = mint(1, True)
        return self.create(client, token, {
            "table": "service", "name": name + "-host", "type": ["_olvane-repeater", "_tcp"],
            "host": [name + "-host", "dnssd", "olvane"], "port": 9630, "mac_addresses": macs, "addresses": addresses,
            "status": 0})[0]

    def printer(self, name, agent, **more):
        record = {"table": "service", "name": name, "type": PRINTER_TYPE, "host": AGENT_HOST, "port": 9631,
                  "addresses": [[10, 0, 1, 2], [127, 0, 0, 1]], "status": 0, "agent": agent,
                  "rp": "rp=services/{oid}", "printer": {"name": name, "release": False}}
        record.update(more)
        return record

    def write_printers(self, client, token, names=("P", "Q", "R"), block_on_a=True):
        """The meta service of "_ipp._tcp.", the block rule for P on link A, the agent service and
        the printers; ({name: oid}, codes)."""
        codes, oids = [], {}
        code, _ = self.create(client, token, {"table": "service", "name": "_ipp._tcp.", "type": META_TYPE,
                                              "status": 0})
        codes.append(code)
        if block_on_a:
            code, oids["block A"] = self.create(client, token, block_p_on("10.0.1.0", "Block P on link A"))
            codes.append(code)
        code, oids["agent"] = self.create(client, token, {
            "table": "service", "name": "a-host", "type": ["_olvane-agent", "_tcp"], "host": AGENT_HOST,
            "port": 9631, "addresses": [[10, 0, 1, 2]], "status": 0})
        codes.append(code)
        more = {"Q": {"tags": ["do not advertise"]}, "R": {"printer": {"name": "R", "release": True}}}
        for name in names:
            code, oids[name] = self.create(client, token, self.printer(name, oids["agent"], **more.get(name, {})))
            codes.append(code)
        return oids, codes

    # --- what the links see ---

    def tool(self, name, *words, timeout=120):
        env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=self.buses[name])
        return subprocess.run([*self.topology.inside(name), *words], env=env, capture_output=True, text=True,
                              timeout=timeout).stdout

    def browse(self, name, kind=IPP_UNIVERSAL):
        """The resolved entries of `kind` that namespace `name`'s avahi-daemon lists."""
        rows = []
        for line in self.tool(name, "avahi-browse", "-rtpk", kind).splitlines():
            f = line.split(";")
            if f[0] == "=" and len(f) >= 10:
                rows.append({"interface": f[1], "name": f[3], "type": f[4], "host": f[6], "address": f[7],
                             "port": f[8], "txt": sorted(re.findall(r'"((?:[^"\\]|\\.)*)"', ";".join(f[9:])))})
        return rows

    def listed(self, name, printer="P", kind=IPP_UNIVERSAL):
        return [r for r in self.browse(name, kind) if r["name"] == printer]

    def wait_listed(self, name, printer="P", kind=IPP_UNIVERSAL, limit=240):
        from agent_support import wait_until
        return wait_until(lambda: self.listed(name, printer, kind), limit) or []

    def wait_gone(self, name, printer="P", kind=IPP_UNIVERSAL, limit=240):
        from agent_support import wait_until
        return bool(wait_until(lambda: not self.listed(name, printer, kind), limit))

    def resolve(self, name, host):
        out = self.tool(name, "avahi-resolve", "-4", "-n", host).split()
        return out[1] if len(out) == 2 else None

    def ask(self, name, interface_address, host):
        out = subprocess.run([*self.topology.inside(name), sys.executable, os.path.abspath(__file__), "--ask",
                              interface_address, host], capture_output=True, text=True, timeout=120).stdout
        try:
            return json.loads(out)
        except ValueError:
            return out

    def own_host(self, name="r"):
        """The oid of a repeater's stored host, read from its own copy."""
        from repeater_logins_netns import rest
        for row in rest(self.topology, name, 9630, "/hosts"):
            if row.get("name") == name + "-host":
                return row.get("oid")
        return None

    def report_deaths(self):
        """For a failing run: the end of the log of every olvaned that has ended (not compared)."""
        from agent_support import show
        for name in ["m", *self.repeaters]:
            text = self.log("master" if name == "m" else name)
            process = self.master if name == "m" else getattr(self, "started", {}).get(name)
            if process is not None and process.poll() is not None and name not in getattr(self, "stopped", ()):
                show("ended " + name, process.returncode, json.dumps(text.splitlines()[-25:]))

    def finish(self):
        """Stops the repeaters, so that the sanitizers' reports at exit reach their logs; "asan"
        tells whether any log has one."""
        from agent_support import show, stop
        self.report_deaths()
        self.stopped = set(getattr(self, "started", {}))
        for process in getattr(self, "started", {}).values():
            stop(process)
        logs = "".join(self.log(name) for name in self.stopped)
        show("asan", "ERROR: AddressSanitizer" in logs or "ERROR: LeakSanitizer" in logs, "runtime error:" in logs)

    def end(self):
        self.report_deaths()
        self.topology.end()
        self.run.end()


def reflect_case(stage):
    """Reflectors per interface; what c and a see; rules, status, host and interface events."""
    from agent_support import show, stop, wait_until
    from repeater_logins_netns import rest
    from repeater_netns import CLIENT, REPEATER_B
    show("own service", stage.write_own_service())
    stage.repeater = repeater = stage.start_repeater()
    stage.started = {"r": repeater}
    show("reflectors", stage.wait_log("setting up mDNS reflector on subnet 10.0.1.0"),
         stage.wait_log("setting up mDNS reflector on subnet 10.0.2.0"), "status (-32016)" in stage.log(),
         "setting up mDNS reflector on subnet 127." in stage.log())
    client, token = stage.admin(REPEATER_B, 9630)
    show("login through r", token is not None)
    oids, codes = stage.write_printers(client, token)
    # The master may have made the meta service already (-32800).
    show("writes", codes[0] in (0, -32800), codes[1:])

    # --- c on link B: P alone, as stored, at its own host name ---
    listed = stage.wait_listed("c")
    host = mdns_host(AGENT_HOST)
    # Q and R were written after P: once r's copy has R and c lists P under both types, what c
    # lists is what r advertises.
    wait_until(lambda: any(row.get("oid") == oids.get("R") for row in rest(stage.topology, "r", 9630, "/services")))
    stage.wait_listed("c", kind=IPPS_UNIVERSAL)
    show("c lists", sorted({r["name"] for r in stage.browse("c")}), sorted({r["name"] for r in stage.browse(
        "c", IPPS_UNIVERSAL)}))
    p = listed[0] if listed else {}
    show("c entry", len(listed), p.get("host") == host, bool(re.fullmatch(r"[0-9a-f]{40}\.local", p.get("host", ""))),
         p.get("address"), p.get("port"))
    show("c txt", p.get("txt") == sorted(["txtvers=1", "rp=services/%d" % oids.get("P", 0), "ty=P"]))
    show("c host addresses", stage.resolve("c", host), stage.ask("c", CLIENT, host))
    found = stage.tool("c", "ippfind", "-T", "10", "_ipp._tcp")
    show("ippfind", "ipp://%s:9631/services/%d" % (host, oids.get("P", 0)) in found)
    own = stage.label + ".local"
    show("own host", stage.resolve("c", own), stage.ask("c", CLIENT, own), stage.resolve("a", own))

    # --- a on link A: the rule keeps P off; what a publishes stays on its link ---
    stray = stage.run.track(subprocess.Popen([*stage.topology.inside("a"), "avahi-publish", "-s", "Stray", "_ipp._tcp",
                                              "631"], env=dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=stage.buses["a"]),
                                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
    seen_in_a = bool(stage.wait_listed("a", "Stray", "_ipp._tcp"))
    in_c = {r["name"] for r in stage.browse("c", "_ipp._tcp")}
    show("link A", stage.listed("a"), seen_in_a, "Stray" in in_c, "P" in in_c)
    stop(stray)

    # --- rules and status ---
    code, oids["block B"] = stage.create(client, token, block_p_on("10.0.2.0", "Block P on link B"))
    withdrawn = stage.wait_gone("c")
    code_deleted = stage.delete(client, token, "rule", oids["block B"])
    again = stage.wait_listed("c")
    show("rule on B", code, withdrawn, code_deleted, len(again))
    code = stage.update(client, token, "service", oids["P"], "status", OFFLINE)
    offline = stage.wait_gone("c")
    code_back = stage.update(client, token, "service", oids["P"], "status", 0)
    show("offline", code, offline, code_back, len(stage.wait_listed("c")))

    # --- a host event reconciles without adding ---
    subnets, queries, statuses = (stage.count("setting up mDNS reflector on subnet"), stage.count("add query: id="),
                                  stage.count("status ("))
    reconciles = stage.count("setting up mDNS reflectors")
    host_oid = stage.own_host()
    code = stage.update(client, token, "host", host_oid, "description", "reconciled") if host_oid else "no host"
    reconciled = stage.wait_log("setting up mDNS reflectors", reconciles + 1)
    show("second reconcile", code, reconciled, stage.count("status (") > statuses,
         stage.count("setting up mDNS reflector on subnet") - subnets, stage.count("add query: id=") - queries)

    # --- an interface down, a new one, the first back ---
    inside_r = stage.topology.inside("r")
    subprocess.run([*inside_r, "ip", "link", "set", "eth1", "down"], check=True)
    down = stage.wait_log("tearing down mDNS reflector on interface")
    subprocess.run([*inside_r, "ip", "link", "add", "eth2", "type", "veth", "peer", "name", "eth2p"], check=True)
    subprocess.run([*inside_r, "ip", "addr", "add", "10.0.3.1/24", "dev", "eth2"], check=True)
    for interface in ("eth2p", "eth2"):
        subprocess.run([*inside_r, "ip", "link", "set", interface, "up"], check=True)
    new = stage.wait_log("setting up mDNS reflector on subnet 10.0.3.0")
    subprocess.run([*inside_r, "ip", "link", "set", "eth1", "up"], check=True)
    back = stage.wait_log("setting up mDNS reflector on subnet 10.0.2.0", 2)
    show("interfaces", down, stage.count("tearing down mDNS reflector on interface"), new, back,
         len(stage.wait_listed("c")))
    show("repeater up", repeater.poll() is None)
    stage.finish()


def run_case(olvaned, state, dnssd, case):
    from agent_support import show
    stage = Stage(olvaned, state, dnssd, second_repeater=(case == "loops"))
    try:
        up = stage.up()
        show("stage", up)
        if up:
            {"reflect": reflect_case, "wide": wide_case, "hostile": hostile_case, "loops": loops_case}[case](stage)
    finally:
        stage.end()


def start_with_printers(stage, names=("P",), repeaters=("r",), **settings):
    """The repeaters (each set up on both links), the admin's client through r and the printers
    written; (client, token, oids) once P is listed in c."""
    from agent_support import show
    from repeater_netns import REPEATER_B
    stage.started = {}
    for name in repeaters:
        stage.started[name] = stage.start_repeater(name, **settings)
        stage.repeater = stage.started["r"]
        show("reflectors " + name, stage.wait_log("setting up mDNS reflector on subnet 10.0.1.0", name=name),
             stage.wait_log("setting up mDNS reflector on subnet 10.0.2.0", name=name))
    client, token = stage.admin(REPEATER_B, 9630)
    oids, codes = stage.write_printers(client, token, names, block_on_a=False)
    show("listed", len(stage.wait_listed("c")))
    return client, token, oids


def wide_case(stage):
    """The wide-area zone appearing tears the reflectors down; secure reflection."""
    from agent_support import show
    client, token, oids = start_with_printers(stage, OLVANE_PUBLIC_DOMAIN=DOMAIN, OLVANE_PUBLIC_DNS_RETRY_S="2",
                                              OLVANE_PUBLIC_DNS_CHECK_PERIOD_S="2")
    # rcode 0 without an answer is no zone: two probes of the watch find it and change nothing.
    stage.set_dns(ns1="empty")
    show("empty answer", stage.wait_log("rcode (0)", 2), stage.count("tearing down mDNS reflector"),
         len(stage.listed("c")))
    stage.set_dns(ns1="answer")
    show("zone answers", stage.wait_log("tearing down mDNS reflector on interface", 2), stage.wait_gone("c"))
    host_oid = stage.own_host()
    code = stage.update(client, token, "host", host_oid, "description", "zone") if host_oid else "no host"
    show("host event", code, stage.wait_log("not setting up mdns reflector because wide-area is configured"),
         stage.count("setting up mDNS reflector on subnet"), stage.count("tearing down mDNS reflector on interface"))

    # Secure reflection follows the public check: right, then wrong.
    checked = stage.wait_log("dns resolution check for ")
    code, uri = client.call("/daemon/reflect_secure_resource")
    show("secure reflection", checked, code, json.dumps(uri))
    stage.set_dns(public="wrong")
    refused = stage.wait_log("detected DNS rebinding attack prevention")
    code, uri = client.call("/daemon/reflect_secure_resource")
    show("secure refused", refused, code, json.dumps(uri))
    show("repeater up", stage.repeater.poll() is None)
    stage.finish()


def hostile_case(stage):
    """Hostile service records, a rule toggled fast, r's avahi-daemon restarted: P stays listed
    in c and r stays up after each."""
    from agent_support import show, wait_until
    from repeater_logins_netns import rest
    client, token, oids = start_with_printers(stage)
    # Another host than P's, so that their address records do not replace P's.
    elsewhere = {"host": ["hostile-host", "dnssd", "olvane"]}
    nested = {"name": "deep"}
    for _ in range(100):
        nested = {"printer": nested}
    records = [
        ("5000 addresses", {"name": "Many", "addresses": [[10, 1 + i // 65536, i // 256 % 256, i % 256]
                                                          for i in range(5000)]}),
        ("63-byte name", {"name": ('.\\"' * 21)}),
        ("TXT past its end", {"name": "Short", "text_record": blob(bytes([60]) + b"rp=x")}),
        ("9000-byte TXT", {"name": "Long", "text_record": blob(txt(*["k%02d=" % i + "v" * 176 for i in range(50)]))}),
        ("printer a string", {"name": "Stringy", "printer": "not a printer"}),
        ("printer 100 deep", {"name": "Nested", "printer": nested}),
    ]
    codes, outcomes = [], []
    for label, more in records:
        record = stage.printer(more["name"], oids["agent"])
        record.update(elsewhere)
        record.update(more)
        if "text_record" in more:
            del record["rp"]
        code, oid = stage.create(client, token, record)
        codes.append(code)
        # Once r's copy has the row its query has been answered (or the write was refused).
        synced = code != 0 or bool(wait_until(lambda: any(row.get("oid") == oid for row in rest(
            stage.topology, "r", 9630, "/services"))))
        outcomes.append([label, synced, stage.repeater.poll() is None, len(stage.wait_listed("c"))])
    show("hostile", json.dumps(outcomes))
    show("hostile codes", codes)  # what each write answered (not compared)

    # 100 toggles in about 10 s: blocked after the 99th, allowed again after the 100th.
    code, rule_oid = stage.create(client, token, block_p_on("10.0.2.0", "Toggled", enabled=False))
    toggles = []
    for i in range(99):
        toggles.append(stage.update(client, token, "rule", rule_oid, "enabled", i % 2 == 0))
        time.sleep(0.1)
    blocked = stage.wait_gone("c")
    toggles.append(stage.update(client, token, "rule", rule_oid, "enabled", False))
    show("toggled", code, set(toggles), blocked, len(stage.wait_listed("c")), stage.repeater.poll() is None)

    # A restarted responder starts empty and hears nothing of P on its links: P in its own list
    # is P registered again.
    address = stage.topology.restart_avahi("r")
    show("avahi restarted", address is not None, len(stage.wait_listed("r")), len(stage.wait_listed("c")),
         stage.repeater.poll() is None)
    stage.finish()


def loops_case(stage):
    """A second repeater on both links: each printer once in c, nothing comes back, no growth."""
    from agent_support import MASTER_PORT, show, wait_until
    from repeater_logins_netns import rest
    show("own service", stage.write_own_service())
    client, token, oids = start_with_printers(stage, names=("P", "Q", "T"), repeaters=("r", "s"))
    advertised = all(stage.wait_log("query update, service %s(_ipp._tcp.), add" % printer, name=name)
                     for printer in ("P", "T") for name in ("r", "s"))
    listed = wait_until(lambda: (lambda rows: rows if {r["name"] for r in rows} == {"P", "T"} else None)(
        stage.browse("c")))
    on_a = wait_until(lambda: (lambda rows: rows if {r["name"] for r in rows} == {"P", "T"} else None)(
        stage.browse("a")))
    show("both advertise", advertised, sorted((r["name"], r["interface"]) for r in listed or []),
         sorted((r["name"], r["interface"]) for r in on_a or []))
    before = len(rest(stage.topology, "m", MASTER_PORT, "/services"))
    # Two windows of 30 s on link B with nothing of the test's on it: the second holds no more
    # mDNS packets than the first, which has the responders' last announcements and our
    # browsing's last queries; a loop would grow instead. The few the responders send by
    # themselves (a late announcement, a cache refresh) are the tolerance.
    counter = stage.run.track(subprocess.Popen([*stage.topology.inside("c"), sys.executable, os.path.abspath(__file__),
                                                "--count", "eth0", "30", "30"], stdout=subprocess.PIPE, text=True))
    ready = counter.stdout.readline().strip() == "READY"
    first, second = int(counter.stdout.readline() or -1), int(counter.stdout.readline() or -1)
    counter.wait(60)
    show("packet windows", ready, first >= 0 and second <= first + 4)
    show("packet counts", first, second)  # not compared
    after = len(rest(stage.topology, "m", MASTER_PORT, "/services"))
    again = stage.browse("c")
    show("a minute later", before > 0 and before == after, sorted((r["name"], r["interface"]) for r in again))
    show("repeaters up", all(p.poll() is None for p in stage.started.values()))
    stage.finish()


if __name__ == "__main__":
    if sys.argv[1] == "--ask":
        ask(sys.argv[2], sys.argv[3])
    elif sys.argv[1] == "--count":
        count(sys.argv[2], *sys.argv[3:])
    else:
        run_case(*sys.argv[1:5])
