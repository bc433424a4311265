"""The master assembled: its readiness in order, its forward lookup zones, seen from another
network namespace.

    python3 master_assembly_netns.py OLVANED STATE

Runs as root inside a network namespace of its own (the test starts it under unshare -n):
the master's side. A second namespace (held by `unshare -n sleep`) is the clients' side,
joined to the first by a veth pair: 10.77.0.1 (master) and 10.77.0.2 (clients). kdig and a
python3 client (websockets, msgpack, ssl; `client` mode of this script, run there with
nsenter) ask the master from there. Prints one line per finding ("label value ...").
"""
import asyncio
import json
import os
import re
import socket
import subprocess
import sys
import time

MASTER_ADDRESS, CLIENT_ADDRESS = "10.77.0.1", "10.77.0.2"
WAIT = 180
OFFLINE = -32019
MARKERS = "librule.constructs,server.master,server.tag_manager,server.sync.data,server.daemon"
# The readiness lines, in the order they must come.
READINESS = ["load_initial_constructs loaded", "setting up complete bindings...", "initializing tag manager",
             "set up database change subscription for sync", "checking for service type _olvane-master._tcp. on host",
             "starting reaper timer for far-agent.", "starting status check timer for far-agent,",
             "starting reaper timer for far-repeater."]
RELOAD = "setting up forward lookup zones..."


def show(label, *values):
    print(label, *values, flush=True)


# --- the clients' side ------------------------------------------------------------------

async def client_side(site_key, name):
    """In the clients' namespace: log in over the veth, sync, print what came."""
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    from executor_client import Session

    s = await Session().open(MASTER_ADDRESS, site_key, name, 7)
    print("login", 0, flush=True)
    code, _ = await s.c.call("noop")
    print("noop", code, flush=True)
    events = await s.sync(["condition_template", "service"])
    templates = sorted(e["oid"] for e in events if e.get("scope") == "condition_template" and e["action"] != 2)
    print("templates", json.dumps(templates), flush=True)
    masters = [e["value"] for e in events if e.get("scope") == "service" and e["action"] != 2
               and e["value"].get("type") == ["_olvane-master", "_tcp"]]
    print("masters", json.dumps([[m.get("host"), [address_text(a) for a in m.get("addresses", [])]]
                                 for m in masters]), flush=True)
    await s.ws.close()


def address_text(a):
    if isinstance(a, (bytes, bytearray)):
        raw = bytes(a)
    elif isinstance(a, list):
        raw = bytes(a)
    else:
        return str(a)
    if len(raw) == 4:
        return socket.inet_ntop(socket.AF_INET, raw)
    if len(raw) == 16:
        if raw[:12] == bytes(10) + b"\xff\xff":
            return socket.inet_ntop(socket.AF_INET, raw[12:])
        return socket.inet_ntop(socket.AF_INET6, raw)
    return raw.hex()


if len(sys.argv) > 1 and sys.argv[1] == "client":
    asyncio.run(client_side(sys.argv[2], sys.argv[3]))
    sys.exit(0)

# --- the master's side ------------------------------------------------------------------

OLVANED, STATE = sys.argv[1:3]
SITE_KEY = os.environ["OLVANE_SITE_KEY"]
CONF = os.path.join(STATE, "olvane", "conf")
ZONES = os.path.join(CONF, "forward_lookup_zones.conf")
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from executor_client import Session, launch_master  # noqa: E402
from netns_support import clients_namespace  # noqa: E402


HOLDER, INSIDE = clients_namespace(MASTER_ADDRESS, CLIENT_ADDRESS)


def kdig(name):
    """(status, sorted A records) of `name`, asked from the clients' side."""
    r = subprocess.run(INSIDE + ["kdig", "@" + MASTER_ADDRESS, "+timeout=5", "+retry=2", name, "A"],
                       capture_output=True, text=True, timeout=120)
    status = re.search(r"status: (\w+)", r.stdout)
    answers = re.findall(r"^\S+\s+\d+\s+IN\s+A\s+(\S+)$", r.stdout, re.M)
    return (status.group(1) if status else "none"), sorted(answers)


def kdig_until(name, wanted):
    deadline = time.monotonic() + WAIT
    while True:
        got = kdig(name)
        if wanted(got) or time.monotonic() > deadline:
            return got
        time.sleep(0.2)


def log_text(path):
    with open(path, errors="replace") as f:
        return f.read()


def wait_log(path, test):
    deadline = time.monotonic() + WAIT
    while not test(log_text(path)):
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)
    return True


def write_zones(data):
    """Replaces the zones file whole, so that the watch never reads it half written."""
    part = os.path.join(CONF, ".zones.part")
    with open(part, "wb") as f:
        f.write(data)
    os.rename(part, ZONES)


async def first_run():
    """A file holding an offline agent and repeater; the condition templates' oids then."""
    master = launch_master(OLVANED, STATE, os.path.join(STATE, "master-1.log"))
    try:
        s = await Session().open("127.0.0.1", SITE_KEY, "py-admin", 1)
        await s.create({"table": "service", "name": "far-agent", "type": ["_olvane-agent", "_tcp"], "port": 9631,
                        "status": OFFLINE, "mac_addresses": [bytes([2, 0, 0, 0, 0, 5])]})
        await s.create({"table": "service", "name": "far-repeater", "type": ["_olvane-repeater", "_tcp"],
                        "port": 9630, "status": OFFLINE, "mac_addresses": [bytes([2, 0, 0, 0, 0, 6])]})
        templates = sorted(e["oid"] for e in await s.sync(["condition_template"]) if e["action"] != 2)
        await s.ws.close()
    finally:
        master.terminate()
        master.wait(120)
    return templates


def notify_socket():
    path = os.path.join(STATE, "notify")
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    sock.bind(path)
    return sock, path


def readiness(log_path):
    """The second start on that file, as a service manager sees it."""
    sock, path = notify_socket()
    log = open(log_path, "w")
    master = subprocess.Popen([OLVANED, "--scm", "--master", "--log-throttle", "0", "--log-markers", MARKERS],
                              env=dict(os.environ, STATE_DIRECTORY=STATE, NOTIFY_SOCKET=path),
                              stdout=log, stderr=subprocess.STDOUT)
    sock.settimeout(WAIT)
    ready = False
    try:
        while not ready:
            ready = b"READY=1" in sock.recv(4096)
    except socket.timeout:
        pass
    text = log_text(log_path)
    show("ready", ready)
    places = [text.find(line) for line in READINESS]
    show("readiness order", all(p >= 0 for p in places) and places == sorted(places))
    show("readiness once", [text.count(line) for line in READINESS])
    return master


def client_findings():
    r = subprocess.run(INSIDE + [sys.executable, os.path.abspath(__file__), "client", SITE_KEY, "py-far"],
                       capture_output=True, text=True, timeout=WAIT, env=os.environ)
    lines = dict(line.split(" ", 1) for line in r.stdout.splitlines() if " " in line)
    if r.returncode != 0:
        show("client failed", r.returncode, r.stderr[-2000:])
    return lines


def zones_scenario(log_path, host):
    """The zones file changed while the master runs; what kdig sees after each change."""
    name = host + ".corp.example."
    reloads = lambda: log_text(log_path).count(RELOAD)  # noqa: E731
    errors = lambda: log_text(log_path).count("ERROR")  # noqa: E731
    show("zone before", *kdig(name))

    # Other files of the folder, one named as the zones file but for letter case: the daemon
    # hears of them, the zones are not read again.
    before = reloads()
    for other, data in (("agent.conf", "{}\n"), ("Forward_Lookup_Zones.conf", '["corp.example"]')):
        with open(os.path.join(CONF, other), "w") as f:
            f.write(data)
    heard = wait_log(log_path, lambda t: "agent.conf" in t and "Forward_Lookup_Zones.conf" in t)
    show("other files", heard, reloads() - before, *kdig(name))

    write_zones(b'["corp.example"]\n')
    wait_log(log_path, lambda t: "setting up forward lookup zone 'corp.example'" in t)
    show("zone added", *kdig_until(name, lambda g: g[0] == "NOERROR"))

    write_zones(b"[]")
    show("zone cleared", *kdig_until(name, lambda g: g[0] == "REFUSED"))

    write_zones(b'["corp.example"]')
    kdig_until(name, lambda g: g[0] == "NOERROR")
    for label, data, line in (("object", b'{"zones":["other.example"]}', "bad format 7"),
                              ("not json", b"\x00\xffcorp.example", "bad format 0"),
                              # the root would claim every name; a label past 63 bytes is never asked
                              ("root", b'["other.example", null]', "bad zone name ''"),
                              ("long label", b'["' + b"x" * 64 + b'.example"]', "bad zone name 'xxx")):
        count = log_text(log_path).count(line)
        write_zones(data)
        seen = wait_log(log_path, lambda t: t.count(line) > count)
        show("zone " + label, seen, *kdig(name))

    # A missing file is silent and changes nothing.
    before, errors_before = reloads(), errors()
    os.unlink(ZONES)
    wait_log(log_path, lambda t: t.count(RELOAD) > before)
    show("zone removed", errors() - errors_before, *kdig(name))
    write_zones(b'["corp.example"]')
    wait_log(log_path, lambda t: t.count(RELOAD) > before + 1)


async def main():
    templates_before = await first_run()
    log_path = os.path.join(STATE, "master-2.log")
    master = readiness(log_path)
    try:
        found = client_findings()
        show("login", found.get("login"), found.get("noop"))
        templates = json.loads(found.get("templates", "[]"))
        show("templates", len(templates) > 0, len(templates) == len(templates_before),
             not set(templates) & set(templates_before))
        masters = json.loads(found.get("masters", "[]"))
        show("own service", len(masters), [m[1] for m in masters])
        host = masters[0][0][0] if masters and masters[0][0] else socket.gethostname()
        show("master name", *kdig_until("master.server.olvane.", lambda g: MASTER_ADDRESS in g[1]))
        zones_scenario(log_path, host)
    finally:
        master.terminate()
        master.wait(120)
    # --set-proxy with --no-run reads the zones, then ends before the role runs.
    r = subprocess.run([OLVANED, "--master", "--set-proxy", "x", "--no-run", "--log-throttle", "0",
                        "--log-markers", "server.master"],
                       env=dict(os.environ, STATE_DIRECTORY=STATE), capture_output=True, text=True, timeout=WAIT)
    out = r.stdout + r.stderr
    show("no-run", r.returncode, "setting up forward lookup zone 'corp.example'" in out,
         "setting up complete bindings..." in out)


try:
    asyncio.run(main())
finally:
    HOLDER.kill()
    HOLDER.wait()
