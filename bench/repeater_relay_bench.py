"""Measured by repeater_relay_bench: run as root inside a network namespace of its own (the
benchmark starts it under unshare -n), which holds the links of server/tests/repeater_netns.py:

    link A: m 10.0.1.1 (`olvaned --master`), a 10.0.1.2 (ipp_resource_peer as the agent),
            r 10.0.1.3 (`olvaned --repeater`)
    link B: r 10.0.2.1, c 10.0.2.5 (the client, routed to link A by r)

    python3 repeater_relay_bench.py BENCH OLVANED PEER STATE CALLS DOCUMENTS MB

BENCH is the benchmark's program (it prints the administrator's token, which only the site's
code can seal), PEER ipp_resource_peer. The peer, on 10.0.1.2, is registered at the master as
an agent from a (its `_olvane-agent._tcp` service with its certificate pinned, a printer of it,
a job on that printer), so that r forwards "/ipp/" calls to it. The client in c then times, in alternating pairs after a warm-up, the same
call through r and straight to its destination (the master, the peer), each on a connection of
its own kept open:

    "/conductor/update_object_2" whose precondition is false (-32801, nothing written): r relays
        it to the master with the caller's token; straight: the master itself;
    "/ipp/get_job_attributes" of the job: r finds the job's agent and asks the peer on a pinned
        link; straight: the peer itself;
    "/ipp/send_document" of MB megabytes in 64,000-byte chunks, each chunk awaited: r forwards
        each chunk to the peer; straight: the peer itself.

Prints p50 and p99 of each side and the median of the pairs' ratios r/straight with its range.

    python3 repeater_relay_bench.py --client CONFIG   (in c: the measurements; CONFIG is JSON)
    python3 repeater_relay_bench.py --register CONFIG (in a: the peer's records at the master)
"""
import asyncio
import json
import os
import ssl
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.join(HERE, "..", "server", "tests")
sys.path.insert(0, TESTS)
sys.path.insert(0, HERE)

CONTEXT = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
CONTEXT.check_hostname = False
CONTEXT.verify_mode = ssl.CERT_NONE
CHUNK = 64000
MAC = bytes([2, 0, 0, 0, 0, 0x52])


class Link:
    """One WebSocket to a "/msgpackrpc": calls in turn, each awaited."""

    def __init__(self, ws):
        self.ws, self.counter = ws, 0

    async def call(self, method, *params):
        import msgpack
        self.counter += 1
        await self.ws.send(msgpack.packb({"jsonrpc": "2.0", "method": method, "id": self.counter,
                                          "params": list(params)}, use_bin_type=True))
        while True:
            reply = msgpack.unpackb(await asyncio.wait_for(self.ws.recv(), 600), raw=False)
            if reply.get("id") == self.counter:
                return (reply["error"]["code"] if "error" in reply else 0), reply.get("result")


async def connect(host, port):
    import websockets
    ws = await websockets.connect("wss://%s:%d/msgpackrpc" % (host, port), ssl=CONTEXT, max_size=None,
                                  ping_interval=None, open_timeout=120)
    return Link(ws)


# --- in a: the peer's records at the master -------------------------------------------------

async def register(config):
    from site_proof import login_proof, server_sha256
    machine = {"name": "a-host", "display_name": "a-host",
               "nifs": [{"name": "eth0", "display_name": "eth0", "mac_address": MAC,
                         "ip_address": [10, 0, 1, 2], "ip_netmask": [255, 255, 255, 0], "flags": 1}]}

    async def login():
        link = await connect(config["master"], config["master_port"])
        proof = login_proof(os.environ["OLVANE_SITE_KEY"], server_sha256(link.ws), config["certificate"])
        code, result = await link.call("/conductor/login_root", 3, proof, [1, 0, 0], machine)
        if code:
            raise RuntimeError("login_root refused: %d" % code)
        return link, result[0]

    def created(answer, what):
        code, result = answer
        if code:
            raise RuntimeError("creating %s refused: %d" % (what, code))
        return result[0]

    link, token = await login()
    agent = created(await link.call("/conductor/create_object", token, {
        "table": "service", "name": "bench-agent", "type": ["_olvane-agent", "_tcp"], "port": config["port"],
        "addresses": [[10, 0, 1, 2]], "mac_addresses": [MAC]}), "the agent service")
    printer = created(await link.call("/conductor/create_object", token, {
        "table": "service", "name": "Bench Printer", "type": ["_ipp", "_tcp"], "port": 631, "agent": agent,
        "printer": {"name": "Bench Printer", "provider": "Bench"}}), "the printer")
    # A login marks the machine's agent service, pin and all, once the service exists.
    await login()
    admin = config["admin"]

    async def make(table, **members):
        oid = created(await link.call("/conductor/reserve_object", admin, table), "a " + table + " oid")
        created(await link.call("/conductor/create_object", admin, dict(
            members, table=table, oid=oid, created=0, modified=0, created_logical=0, modified_logical=0, tags=[])),
            "the " + table)
        return oid

    user = await make("user", provider="olvane", domain="", name="alice", display_name="Alice", guid="guid-alice")
    job = await make("job", name="bench-job", provider="system", source={"oid": user, "address": [10, 0, 2, 5]},
                     dest=printer)
    print(json.dumps({"agent_oid": agent, "printer_oid": printer, "user": user, "job": job}), flush=True)


# --- in c: the measurements -----------------------------------------------------------------

def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100.0 * (len(ordered) - 1))))]


def report(label, unit, scale, ours, reference):
    from pairs import spread
    ratios = [x / y for x, y in zip(ours, reference)]
    print("%s: through r p50 %.3f p99 %.3f %s, straight p50 %.3f p99 %.3f %s, ratio r/straight %s (%d pairs)" % (
        label, percentile(ours, 50) * scale, percentile(ours, 99) * scale, unit,
        percentile(reference, 50) * scale, percentile(reference, 99) * scale, unit, spread(ratios), len(ratios)),
        flush=True)


async def timed(link, method, *params, expect=0):
    begun = time.perf_counter()
    code, _ = await link.call(method, *params)
    spent = time.perf_counter() - begun
    if code != expect:
        raise RuntimeError("%s answered %d, not %d" % (method, code, expect))
    return spent


async def alternate(rounds, warm_up, ours, reference):
    """As pairs.paired, for coroutines: the side that goes first alternates."""
    for _ in range(warm_up):
        await ours()
        await reference()
    a, b = [], []
    for i in range(rounds):
        if i % 2:
            y = await reference()
            x = await ours()
        else:
            x = await ours()
            y = await reference()
        a.append(x)
        b.append(y)
    return a, b


async def measure(config):
    r = await connect(config["repeater"], config["repeater_port"])
    master = await connect(config["master"], config["master_port"])
    peer = await connect(config["agent"], config["port"])
    admin, calls = config["admin"], config["calls"]
    job_uri = "ipp://10.0.1.2:%d/jobs/%d" % (config["port"], config["job"])

    # r has the job once its synchronisation brought it.
    deadline = time.monotonic() + 300
    while (await r.call("/ipp/get_job_attributes", job_uri))[0] != 0:
        if time.monotonic() > deadline:
            raise RuntimeError("r never found job %s" % job_uri)
        await asyncio.sleep(0.2)

    key = {"table": "user", "oid": config["user"]}
    precondition = {"element": 12, "key": "name", "next": {"element": 1, "value": "nobody"}}
    mutator = {"element": 12, "key": "display_name", "next": {"element": 1, "value": "X"}}
    ours, reference = await alternate(
        calls, 20, lambda: timed(r, "/conductor/update_object_2", admin, key, precondition, mutator, expect=-32801),
        lambda: timed(master, "/conductor/update_object_2", admin, key, precondition, mutator, expect=-32801))
    report("update_object_2 (-32801)", "ms", 1000, ours, reference)

    ours, reference = await alternate(calls, 20, lambda: timed(r, "/ipp/get_job_attributes", job_uri),
                                      lambda: timed(peer, "/ipp/get_job_attributes", job_uri))
    report("get_job_attributes", "ms", 1000, ours, reference)

    size = config["megabytes"] * 1000 * 1000
    data = os.urandom(CHUNK)
    chunks = {"r": [], "straight": []}

    def sender(link, name):
        async def send():
            begun = time.perf_counter()
            sent = 0
            while sent < size:
                part = min(CHUNK, size - sent)
                sent += part
                chunks[name].append(await timed(link, "/ipp/send_document", job_uri, data[:part], sent >= size))
            return time.perf_counter() - begun
        return send

    ours, reference = await alternate(config["documents"], 1, sender(r, "r"), sender(peer, "straight"))
    report("send_document %d MB in %d-byte chunks, whole document" % (config["megabytes"], CHUNK), "s", 1, ours,
           reference)
    print("send_document throughput: through r %.1f MB/s, straight %.1f MB/s" % (
        size / 1e6 / statistics.median(ours), size / 1e6 / statistics.median(reference)), flush=True)
    count = len(chunks["r"])
    report("send_document one chunk", "ms", 1000, chunks["r"][-count // 2:], chunks["straight"][-count // 2:])


# --- the scenario -----------------------------------------------------------------------------

def main(bench, olvaned, peer_program, state, calls, documents, megabytes):
    try:
        import msgpack  # noqa: F401
        import websockets  # noqa: F401
    except ImportError:
        print("repeater_relay_bench: skipped, python3's websockets or msgpack is not installed", flush=True)
        return 0
    import agent_support
    from agent_support import Scenario, read, wait_until
    from repeater_netns import AGENT, MASTER, REPEATER_B, REPEATER_PORT, Topology

    env = agent_support.environment(state, DBUS_SYSTEM_BUS_ADDRESS="unix:path=/nonexistent")
    scenario = Scenario(olvaned, state, env)
    topology = Topology()
    try:
        peer_out = os.path.join(state, "peer.out")
        with open(peer_out, "w") as out:
            peer = scenario.track(subprocess.Popen(
                [*topology.inside("a"), peer_program, "--address", AGENT, "--port", "9631"], stdin=subprocess.PIPE,
                stdout=out, stderr=subprocess.DEVNULL))
        certificate = wait_until(lambda: [line.split()[1] for line in read(peer_out).splitlines()
                                          if line.startswith("certificate ")])
        master = topology.start(scenario, "m", ["--master", "--log-markers", "server.master"], "M", "master.log")
        master_up = topology.wait_answers("r", MASTER, agent_support.MASTER_PORT, master)
        config = {"master": MASTER, "master_port": agent_support.MASTER_PORT, "agent": AGENT, "port": 9631,
                  "certificate": certificate[0] if certificate else "", "repeater": REPEATER_B,
                  "repeater_port": REPEATER_PORT, "calls": calls, "documents": documents, "megabytes": megabytes}
        config["admin"] = subprocess.run([bench, "admin-token"], capture_output=True, text=True,
                                         check=True).stdout.strip()
        registered = subprocess.run([*topology.inside("a"), sys.executable, os.path.abspath(__file__), "--register",
                                     json.dumps(config)], capture_output=True, text=True, env=env, timeout=600)
        repeater = topology.start(scenario, "r", ["--repeater", "--log-markers", "server.repeater,server.sync.data"],
                                  "R", "repeater.log")
        ready = wait_until(lambda: "set up database change subscription for sync" in read(
            os.path.join(state, "repeater.log")) or repeater.poll() is not None, 600)
        print("set-up: peer %s, master %s, registered %s, repeater %s" % (
            bool(certificate), bool(master_up), registered.returncode == 0,
            bool(ready) and repeater.poll() is None), flush=True)
        if not (certificate and master_up and registered.returncode == 0 and ready and repeater.poll() is None):
            print(registered.stdout, registered.stderr, read(os.path.join(state, "repeater.log"))[-3000:])
            return 1
        config.update(json.loads(registered.stdout.splitlines()[-1]))
        measured = subprocess.run([*topology.inside("c"), sys.executable, os.path.abspath(__file__), "--client",
                                   json.dumps(config)], env=env, timeout=3600)
        peer.stdin.close()
        return measured.returncode
    finally:
        scenario.end()
        topology.end()


if __name__ == "__main__":
    if sys.argv[1] == "--client":
        asyncio.run(measure(json.loads(sys.argv[2])))
    elif sys.argv[1] == "--register":
        asyncio.run(register(json.loads(sys.argv[2])))
    else:
        sys.exit(main(sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5]), int(sys.argv[6]),
                      int(sys.argv[7])))
