"""Measured by reflector_bench: run as root inside a network namespace of its own (the benchmark
starts it under unshare -n), which hold the links of server/tests/repeater_netns.py:

    link A: m 10.0.1.1 (`olvaned --master`), r 10.0.1.3 (`olvaned --repeater`)
    link B: r 10.0.2.1, c 10.0.2.5 (avahi-browse, and the administrator's client)

    python3 reflector_bench.py OLVANED REFERENCE DNSSD_DIR STATE COUNTS ROUNDS

REFERENCE is reflector_reference, DNSSD_DIR the folder of our DNS-SD library, COUNTS the values
of N ("100,500"). r and c each have a D-Bus and an avahi-daemon of their own
(Topology.start_avahi: Avahi's reflector off, IPv4 only; here objects-per-client-max and the
cache raised for both); r's resolver
asks a responder that answers NXDOMAIN for every name, so the wide-area zone is absent and the
repeater sets up a reflector on each of its two links.

The administrator, in c, logs in at r with the factory password and writes a rule that blocks "_ipp._tcp." and N printer services through r
(each its own host in the system's zone with one address of 198.18.0.0/15), and waits until r's
database has them. Then, in alternating pairs after a warm-up:

    repeater: one rule write (the block disabled) through r; timed until `avahi-browse -rp
        _universal._sub._ipp._tcp` in c has listed all N, then until it has resolved them all.
        The block enabled again, and c's lists empty, end the round;
    reference: reflector_reference in r registers the same N printers on r's two interfaces as
        "_ipp._tcp" and "_ipps._tcp" with the "_universal" subtype, and the N hosts' A records,
        through libavahi-client on r's avahi-daemon; timed the same way, then withdrawn.

Each round starts from nothing: r answers for no bench printer on either link (asked on the wire
from m and from c), then c's avahi-daemon and its avahi-browse are started afresh. When the same
records are registered on both of r's interfaces and withdrawn one interface after the other,
avahi-daemon sends the goodbyes on the interface withdrawn last only; what the first one
advertised would stay in c's cache for the records' TTL (75 minutes for the PTR records), where
it would hide the next round's announcements.

Prints for each N the median times of both sides, registrations per second (4N services and N
address records) and the median ratio repeater/reference with its range.

    python3 reflector_bench.py --client URL  (in c: one JSON request a line on standard input)
    python3 reflector_bench.py --answers INTERFACE_ADDRESS  (in a namespace on a link: how many
        bench printers the link's responders name when asked for BROWSED)
"""
import asyncio
import base64
import hashlib
import json
import os
import re
import ssl
import statistics
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "server", "tests"))
sys.path.insert(0, HERE)

WAIT = 600
# A resolution that has not come this long after the last listing is taken as never coming.
RESOLVE_WAIT = 60
ZONE = ["dnssd", "olvane"]
PRINTER_PORT = 631
BROWSED = "_universal._sub._ipp._tcp"
BLOCK_RULE = {"class": "compound_condition_spec", "logical_operator": 0,
              "operands": [{"class": "condition_spec", "subject": 0, "operator": 4, "parameter_value": "_ipp._tcp."}]}


# --- the administrator's client, in c ---------------------------------------------------------

async def client_main(url):
    """Requests: {"method", "params"} -> {"code", "result"}; {"op": "names"} -> {"names"}: the
    names of the rows that the changes feeds of this connection have brought so far."""
    import msgpack
    import websockets
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    ws = await websockets.connect(url, ssl=context, max_size=None, ping_interval=None, open_timeout=120)
    waiting, names, counter = {}, set(), 0

    async def read():
        async for raw in ws:
            message = msgpack.unpackb(raw, raw=False)
            if "method" in message:
                note = message["params"][0] if message.get("params") else {}
                value = note.get("value") if isinstance(note, dict) else None
                if isinstance(value, dict) and isinstance(value.get("name"), str):
                    names.add(value["name"])
            elif message.get("id") in waiting:
                waiting.pop(message["id"]).set_result(message)

    reader = asyncio.create_task(read())
    loop = asyncio.get_running_loop()
    while True:
        line = await loop.run_in_executor(None, sys.stdin.readline)
        if not line:
            reader.cancel()
            return
        request = json.loads(line)
        if request.get("op") == "names":
            answer = {"names": sorted(names)}
        else:
            counter += 1
            waiting[counter] = loop.create_future()
            await ws.send(msgpack.packb({"jsonrpc": "2.0", "method": request["method"], "id": counter,
                                         "params": request["params"]}, use_bin_type=True))
            reply = await asyncio.wait_for(waiting[counter], WAIT)
            answer = {"code": reply["error"]["code"] if "error" in reply else 0, "result": reply.get("result")}
        print("reply " + json.dumps(answer, default=repr), flush=True)


class Client:
    def __init__(self, scenario, topology, env, url):
        self.process = scenario.track(subprocess.Popen(
            [*topology.inside("c"), sys.executable, os.path.abspath(__file__), "--client", url], env=env,
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True))

    def ask(self, request):
        self.process.stdin.write(json.dumps(request) + "\n")
        self.process.stdin.flush()
        while True:
            line = self.process.stdout.readline()
            if not line:
                raise RuntimeError("the administrator's client ended")
            if line.startswith("reply "):
                return json.loads(line[len("reply "):])

    def call(self, method, *params, expect=0):
        answer = self.ask({"method": method, "params": list(params)})
        if answer["code"] != expect:
            raise RuntimeError("%s answered %d" % (method, answer["code"]))
        return answer["result"]

    def make(self, token, table, **members):
        oid = self.call("/conductor/reserve_object", token, table)[0]
        self.call("/conductor/create_object", token, dict(
            members, table=table, oid=oid, created=0, modified=0, created_logical=0, modified_logical=0, tags=[]))
        return oid


# --- the printers -------------------------------------------------------------------------------

def txt_wire(strings):
    return b"".join(bytes([len(s)]) + s for s in (t.encode() for t in strings))


class Printer:
    def __init__(self, i):
        self.name = "Bench Printer %03d" % i
        self.labels = ["bp%03d" % i, *ZONE]
        self.address = [198, 18, i // 250, i % 250 + 1]
        self.txt = txt_wire(["txtvers=1", "rp=ipp/print", "ty=Bench Printer %03d" % i, "pdl=application/pdf"])
        # As the repeater names a service's host: the SHA-1 of its text, then "local".
        self.mdns_host = hashlib.sha1((".".join(self.labels) + ".").encode()).hexdigest() + ".local"

    def record(self):
        return {"name": self.name, "type": ["_ipp", "_tcp"], "host": self.labels, "port": PRINTER_PORT,
                "addresses": [self.address], "text_record": base64.b64encode(self.txt).decode(),
                "printer": {"name": self.name, "provider": "Bench"}}


def write_plan(path, printers):
    with open(path, "w") as f:
        f.write("interface\teth0\ninterface\teth1\n")
        for p in printers:
            f.write("host\t%s\t%s\n" % (p.mdns_host, ".".join(map(str, p.address))))
        for p in printers:
            f.write("printer\t%s\t%d\t%s\t%s\n" % (p.name, PRINTER_PORT, p.mdns_host, p.txt.hex()))


# --- c's avahi-browse -------------------------------------------------------------------------

def unescape(text):
    return re.sub(r"\\(\d{3})", lambda m: chr(int(m.group(1))), text)


class Browser:
    """One `avahi-browse -rp` in c, running for the whole bench: the names it lists and those it
    has resolved, each with the time its line was read."""

    def __init__(self, scenario, topology, env):
        self.listed, self.resolved, self.lock = {}, {}, threading.Lock()
        self.process = scenario.track(subprocess.Popen(
            [*topology.inside("c"), "stdbuf", "-oL", "avahi-browse", "-rp", BROWSED], env=env,
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True))
        threading.Thread(target=self.read, daemon=True).start()

    def read(self):
        for line in self.process.stdout:
            now = time.monotonic()
            fields = line.rstrip("\n").split(";")
            if len(fields) < 4:
                continue
            name = unescape(fields[3])
            with self.lock:
                if fields[0] == "+":
                    self.listed.setdefault(name, now)
                elif fields[0] == "=":
                    self.resolved.setdefault(name, now)
                elif fields[0] == "-":
                    self.listed.pop(name, None)
                    self.resolved.pop(name, None)

    def stop(self):
        self.process.terminate()
        self.process.wait(60)

    def wait_all(self, names, began):
        """(seconds until all listed, until all resolved) after `began`, None for what did not
        happen: the listing within WAIT seconds, the resolutions within RESOLVE_WAIT more."""
        def last(table):
            with self.lock:
                times = [table.get(n) for n in names]
            return None if None in times else max(times) - began
        if not wait_until(lambda: last(self.listed) is not None, WAIT):
            return None, None
        wait_until(lambda: last(self.resolved) is not None, RESOLVE_WAIT)
        return last(self.listed), last(self.resolved)

    def unresolved(self, names):
        with self.lock:
            return sum(1 for n in names if n not in self.resolved)

    def wait_none(self, names):
        def gone():
            with self.lock:
                return not any(n in self.listed or n in self.resolved for n in names)
        return wait_until(gone, WAIT)


def answers_main(interface_address):
    """Asks the link of `interface_address` for BROWSED's PTR records with a one-shot query (so
    the replies come back to this socket) and prints how many bench printers they name; a
    truncated reply counts as one more."""
    import select
    import socket
    import dns.message
    import dns.rdatatype
    query = dns.message.make_query(BROWSED + ".local.", "PTR")
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(interface_address))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 255)
    s.bind((interface_address, 0))
    named, truncated = set(), False
    for _ in range(2):
        s.sendto(query.to_wire(), ("224.0.0.251", 5353))
        deadline = time.monotonic() + 0.5
        while True:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([s], [], [], left)[0]:
                break
            try:
                reply = dns.message.from_wire(s.recv(65536), ignore_trailing=True)
            except Exception:  # noqa: BLE001 - a reply that does not parse names nothing
                truncated = True
                continue
            truncated = truncated or bool(reply.flags & 0x0200)
            for rrset in reply.answer:
                if rrset.rdtype == dns.rdatatype.PTR:
                    named.update(r.target.to_text() for r in rrset if "Bench" in r.target.to_text())
    print(len(named) + (1 if truncated else 0), flush=True)


def advertised(topology, name, interface_address):
    """How many bench printers the link of `interface_address` hears of, asked from namespace
    `name`; -1 when the question could not be asked."""
    out = subprocess.run([*topology.inside(name), sys.executable, os.path.abspath(__file__), "--answers",
                          interface_address], capture_output=True, text=True, timeout=120).stdout.strip()
    return int(out) if out.lstrip("-").isdigit() else -1


def wait_until(condition, limit):
    deadline = time.monotonic() + limit
    while True:
        value = condition()
        if value or time.monotonic() > deadline:
            return value
        time.sleep(0.01)


# --- the daemons ------------------------------------------------------------------------------

def start_responder(scenario, topology, state):
    """A DNS server on r's 127.0.0.1:53 that answers NXDOMAIN for every name."""
    folder = os.path.join(state, "responder")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "mode"), "w") as f:
        f.write("nxdomain")
    responder = scenario.track(subprocess.Popen(
        [*topology.inside("r"), sys.executable, os.path.join(HERE, "..", "server", "tests",
                                                             "repeater_dns_check_responder.py"), folder],
        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True))
    return responder.stdout.readline().strip() == "READY"


# --- the scenario -----------------------------------------------------------------------------

def report(n, ours, reference, unresolved):
    from pairs import spread
    registrations = 5 * n
    # The rounds themselves: at large N a single slow round shows in the range alone.
    print("N=%d rounds, listed/resolved s: repeater %s; reference %s" % (n, *(
        " ".join("%.3f/%.3f" % row for row in rows) for rows in (ours, reference))), flush=True)
    for i, what in ((0, "listed"), (1, "resolved")):
        a = [x[i] for x in ours]
        b = [x[i] for x in reference]
        never = [side + " never (per round, %s of %d unresolved %d s after the last listing)" % (
            ",".join(map(str, unresolved[side])), n, RESOLVE_WAIT) for side in ("repeater", "reference")
            if unresolved[side] and i == 1]
        if never:
            print("N=%d until c %s all (warm-up included): %s" % (n, what, "; ".join(never)), flush=True)
            continue
        print("N=%d until c %s all: repeater %.3f s (%.0f registrations/s), reference %.3f s (%.0f registrations/s), "
              "ratio repeater/reference %s (%d pairs)" % (
                  n, what, statistics.median(a), registrations / statistics.median(a), statistics.median(b),
                  registrations / statistics.median(b), spread([x / y for x, y in zip(a, b)]), len(a)), flush=True)


def main(olvaned, reference_program, dnssd_dir, state, counts, rounds):
    try:
        import msgpack  # noqa: F401
        import websockets  # noqa: F401
    except ImportError:
        print("reflector_bench: skipped, python3's websockets or msgpack is not installed", flush=True)
        return 0
    import agent_support
    from agent_support import Scenario, read
    from pairs import paired
    from repeater_logins_netns import location, machine, nif
    from repeater_netns import CLIENT, MASTER, REPEATER_B, REPEATER_PORT, Topology

    env = agent_support.environment(state, DBUS_SYSTEM_BUS_ADDRESS="unix:path=/nonexistent")
    scenario = Scenario(olvaned, state, env)
    topology = Topology()
    try:
        raised = "objects-per-client-max=8192\ncache-entries-max=16384\n"
        buses = {name: topology.start_avahi(scenario, name, interfaces, raised)
                 for name, interfaces in (("r", ["eth0", "eth1"]), ("c", ["eth0"]))}
        r_env, c_env = ({**os.environ, "DBUS_SYSTEM_BUS_ADDRESS": buses[name]} if buses[name] else None
                        for name in ("r", "c"))
        responder = start_responder(scenario, topology, state)
        master = topology.start(scenario, "m", ["--master", "--log-markers", "server.master"], "M", "master.log")
        master_up = topology.wait_answers("r", MASTER, agent_support.MASTER_PORT, master)
        # r's resolver asks the responder alone.
        resolv = os.path.join(state, "resolv.conf")
        with open(resolv, "w") as f:
            f.write("nameserver 127.0.0.1\n")
        topology.bind("r", resolv, "/etc/resolv.conf")
        repeater_log = os.path.join(state, "repeater.log")
        repeater = None
        if r_env:
            repeater_env = dict(env, DBUS_SYSTEM_BUS_ADDRESS=r_env["DBUS_SYSTEM_BUS_ADDRESS"],
                                LD_LIBRARY_PATH=dnssd_dir)
            repeater = topology.start(scenario, "r", ["--repeater", "--log-markers", "server.repeater"], "R",
                                      "repeater.log", env=repeater_env)
        reflectors = repeater is not None and agent_support.wait_until(
            lambda: read(repeater_log).count("setting up mDNS reflector on subnet") >= 2 or repeater.poll() is not None,
            600) and repeater.poll() is None
        print("set-up: avahi r %s, avahi c %s, responder %s, master %s, repeater's reflectors %s" % (
            r_env is not None, c_env is not None, responder, bool(master_up), bool(reflectors)), flush=True)
        if not (r_env and c_env and responder and master_up and reflectors):
            print(read(repeater_log)[-3000:])
            return 1

        client = Client(scenario, topology, env, "wss://%s:%d/msgpackrpc" % (REPEATER_B, REPEATER_PORT))
        # A role binds its conductor methods a while after it first answers.
        logins = []
        agent_support.wait_until(lambda: logins.append(client.ask({"method": "/conductor/login_user", "params": [
            "admin", "qerub", "", machine([nif(CLIENT, 24)], location(0, 0, 0))]})) or logins[-1]["code"] == 0, 120)
        if logins[-1]["code"] != 0:
            print("the administrator's login at r failed (%d)" % logins[-1]["code"], flush=True)
            return 1
        admin = logins[-1]["result"][0]
        client.call("/conductor/changes", admin, "service", "/bench/services", {})
        client.call("/conductor/changes", admin, "rule", "/bench/rules", {})
        rule = client.make(admin, "rule", name="Bench block", condition=BLOCK_RULE, action=1, enabled=True)

        def block(enabled):
            client.call("/conductor/update_object_2", admin, {"table": "rule", "oid": rule},
                        {"element": 0, "value": True},
                        {"element": 12, "key": "enabled", "next": {"element": 1, "value": enabled}})

        browsing = [None]

        def fresh_client_link():
            """r quiet on both links, then c's responder and browser started anew, so that nothing
            an earlier round left in c's cache is taken for this round's announcements; an error
            text, or None."""
            if not wait_until(lambda: advertised(topology, "m", MASTER) == 0 and
                              advertised(topology, "c", CLIENT) == 0, WAIT):
                return "r still advertises bench printers"
            if browsing[0] is not None:
                browsing[0].stop()
                browsing[0] = None
            if topology.restart_avahi("c") is None:
                return "c's avahi-daemon did not start again"
            browsing[0] = Browser(scenario, topology, c_env)
            return None

        printers = []
        for n in counts:
            while len(printers) < n:
                printers.append(Printer(len(printers) + 1))
                client.make(admin, "service", **printers[-1].record())
            names = [p.name for p in printers]
            wanted = set(names) | {"Bench block"}
            if not agent_support.wait_until(lambda: wanted <= set(client.ask({"op": "names"})["names"]), WAIT):
                print("r never had the %d printers and the rule" % n, flush=True)
                return 1
            plan = os.path.join(state, "plan-%d" % n)
            write_plan(plan, printers)
            reference = scenario.track(subprocess.Popen([*topology.inside("r"), reference_program, plan], env=r_env,
                                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True))
            if reference.stdout.readline().strip() != "ready":
                print("reflector_reference did not start", flush=True)
                return 1
            reference_said = []

            def reference_until(word):
                """Reads the reference's lines up to the one that starts with `word` (or a failure)."""
                while True:
                    line = reference.stdout.readline()
                    reference_said.append(line.strip())
                    if not line or line.startswith(word) or line.startswith("failed"):
                        return line.startswith(word)
            failures, unresolved = [], {"repeater": [], "reference": []}

            def timed(start, withdraw, side):
                if repeater.poll() is not None:
                    failures.append("the repeater has ended")
                    return (float("nan"), float("nan"))
                wrong = fresh_client_link()
                browser = browsing[0]
                if wrong is None and not browser.wait_none(names):
                    wrong = "c still lists printers"
                if wrong is not None:
                    failures.append("%s before the %s's round" % (wrong, side))
                    return (float("nan"), float("nan"))
                began = time.monotonic()
                start()
                listed, resolved = browser.wait_all(names, began)
                missing = browser.unresolved(names)
                withdraw()
                if listed is None:
                    failures.append("c never listed all %d printers of the %s" % (n, side))
                    return (float("nan"), float("nan"))
                if resolved is None:
                    unresolved[side].append(missing)
                    return (listed, float("nan"))
                return listed, resolved

            def reference_go():
                reference.stdin.write("go\n")
                reference.stdin.flush()

            def reference_stop():
                reference.stdin.write("stop\n")
                reference.stdin.flush()
                # The groups are freed once it says so: the next round's check on the wire follows.
                if not reference_until("withdrawn"):
                    failures.append("reflector_reference: %s" % "; ".join(reference_said[-3:]))

            # A round gives two times (listed, resolved): paired() alternates the sides and the rows
            # are kept here, the warm-up pair's first.
            rows = {"repeater": [], "reference": []}

            def kept(side, times):
                rows[side].append(times)
                return 1.0

            paired(rounds, 1, lambda: kept("repeater", timed(lambda: block(False), lambda: block(True), "repeater")),
                   lambda: kept("reference", timed(reference_go, reference_stop, "reference")))
            ours, theirs = rows["repeater"][1:], rows["reference"][1:]
            reference.stdin.close()
            reference.wait(WAIT)
            if failures:
                print("N=%d: %s" % (n, "; ".join(failures)), flush=True)
                print("\n".join(line for line in read(repeater_log).splitlines()[-400:]
                                if "ERROR" in line or "WARNING" in line or "shutting down" in line))
                return 1
            report(n, ours, theirs, unresolved)
        print("note: the reference runs no rule engine and no database: it registers a fixed list it was given, "
              "where the repeater's time includes the rule write reaching the master, its synchronisation back to r, "
              "r's rule engine answering both reflectors' queries and each service row read from r's database",
              flush=True)
        return 0
    finally:
        scenario.end()
        topology.end()


if __name__ == "__main__":
    if sys.argv[1] == "--client":
        asyncio.run(client_main(sys.argv[2]))
    elif sys.argv[1] == "--answers":
        answers_main(sys.argv[2])
    else:
        sys.exit(main(sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], [int(n) for n in sys.argv[5].split(",")],
                      int(sys.argv[6])))
