"""Measured by release_push_bench: run as root inside a network and mount namespace of its own
with its loopback up (the benchmark starts it under unshare -n -m).

    python3 release_push_bench.py BENCH OLVANED STATE ROUNDS MB NGINX-COMMAND...

BENCH is the benchmark's program (it prints the user record and a token the site's code makes),
NGINX-COMMAND starts nginx-light in the foreground on the configuration the benchmark wrote
(TLS on 127.0.0.1:8443, WebDAV PUT under /up/). The agent pushes a released job to the
stand-in of another agent that the release tests use; curl PUTs the same file to nginx.
"""
import asyncio
import hashlib
import json
import os
import re
import shutil
import ssl
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

import msgpack
import websockets

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.join(HERE, "..", "server", "tests")
sys.path.insert(0, TESTS)
import agent_support  # noqa: E402
from pairs import paired, spread  # noqa: E402
from agent_support import MASTER_PORT, Scenario, answers, environment, private_bus, wait_until  # noqa: E402
from site_proof import login_proof, server_sha256  # noqa: E402

BENCH, OLVANED, STATE = sys.argv[1:4]
ROUNDS, MEGABYTES = int(sys.argv[4]), int(sys.argv[5])
NGINX = sys.argv[6:]
SIZE = MEGABYTES << 20
DOCUMENT = os.path.join(STATE, "document.pdf")
DROP = os.path.join(STATE, "drop")
RECEIVED = os.path.join(STATE, "received")
NGINX_FOLDER = os.path.join(STATE, "nginx")
STAND_IN_PORT = 9700
ALL_CORES = sorted(os.sched_getaffinity(0), reverse=True)


def core(n):
    """The n-th core, highest first (core 0 takes most interrupts), wrapping round."""
    return ALL_CORES[n % len(ALL_CORES)]


SENDER_CORE, RECEIVER_CORE, MASTER_CORE = core(0), core(1), core(2)

CLIENT = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
CLIENT.check_hostname = False
CLIENT.verify_mode = ssl.CERT_NONE


def pinned(cpu):
    return lambda: os.sched_setaffinity(0, {cpu})


def write_document(path):
    """print_bench's kind of document: one page whose content stream is SIZE bytes of letters."""
    data = os.urandom(SIZE).translate(bytes(ord("A") + b % 26 for b in range(256)))
    head = (b"%%PDF-1.7\n1 0 obj << /Type /Catalog /Pages 2 0 R >> endobj\n"
            b"2 0 obj << /Type /Pages /Count 1 /Kids [3 0 R] >> endobj\n"
            b"3 0 obj << /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R >> endobj\n"
            b"4 0 obj << /Length %d >>\nstream\n" % SIZE)
    with open(path, "wb") as f:
        f.write(head + data + b"\nendstream\nendobj\ntrailer << /Root 1 0 R >>\n%%EOF\n")


def sha256_of(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            digest.update(chunk)
    return digest.hexdigest()


async def call(ws, number, method, *params):
    """(error code or 0, result) of one msgpack request on `ws`."""
    await ws.send(msgpack.packb({"jsonrpc": "2.0", "method": method, "id": number, "params": list(params)}))
    while True:
        reply = msgpack.unpackb(await asyncio.wait_for(ws.recv(), 600), raw=False)
        if reply.get("id") == number:
            break
    return (reply["error"]["code"] if "error" in reply else 0), reply.get("result")


async def create_user(record):
    """The oid of `record` created at the master by a role's login of the bench's own."""
    async with websockets.connect("wss://127.0.0.1:%d/msgpackrpc" % MASTER_PORT, ssl=CLIENT, max_size=None) as ws:
        machine = {"name": "bench-client", "display_name": "bench-client",
                   "nifs": [{"name": "eth0", "display_name": "eth0", "mac_address": bytes([2, 0, 0, 0, 0, 0x43]),
                             "ip_address": [127, 0, 0, 1], "flags": 1}]}
        proof = login_proof(os.environ["OLVANE_SITE_KEY"], server_sha256(ws))
        code, result = await call(ws, 1, "/conductor/login_root", 3, proof, [1, 0, 0], machine)
        if code:
            raise RuntimeError("login_root refused: %d" % code)
        code, result = await call(ws, 2, "/conductor/create_object", result[0], record)
        if code:
            raise RuntimeError("create_object refused: %d" % code)
        return result[0]


async def release(token, job_uri, dest_uri, options):
    """(code, seconds of the "/ipp/release_job" call alone) on a connection logged in as the owner."""
    async with websockets.connect("wss://127.0.0.1:9631/msgpackrpc", ssl=CLIENT, max_size=None) as ws:
        code, _ = await call(ws, 1, "/conductor/login_token", token, {"name": "bench", "display_name": "bench"})
        if code:
            return code, 0.0
        begun = time.perf_counter()
        code, _ = await call(ws, 2, "/ipp/release_job", job_uri, dest_uri, options)
        return code, time.perf_counter() - begun


def hold(agent):
    """The oid of a job held from a fresh copy of the document, as the catch-all queue's backend
    drops and posts it."""
    fd, path = tempfile.mkstemp(prefix="olvane-job-", dir=DROP)
    os.close(fd)
    shutil.copyfile(DOCUMENT, path)
    os.chmod(path, 0o600)
    before = len(re.findall(r"holding job (\d+) for", agent.log()))
    body = ('{"user": "alice", "path": "%s", "name": "bench"}' % path).encode()
    request = urllib.request.Request("http://127.0.0.1:9631/hold-job", body, {
        "API-Key": os.environ["OLVANE_API_KEY"], "Content-Type": "application/json"})
    with urllib.request.urlopen(request, timeout=600) as answer:
        if answer.status != 200:
            raise RuntimeError("hold-job: %d" % answer.status)
    held = wait_until(lambda: re.findall(r"holding job (\d+) for", agent.log())[before:])
    if not held:
        raise RuntimeError("no job held")
    return int(held[0])


def cpu_seconds(pid):
    """User and system CPU seconds of process `pid` so far."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def read_lines(path):
    return agent_support.read(path).splitlines()


def main():
    os.makedirs(DROP, mode=0o700)
    os.makedirs(RECEIVED)
    write_document(DOCUMENT)
    digest = sha256_of(DOCUMENT)
    records = subprocess.run([BENCH, "records"], capture_output=True, text=True, check=True).stdout.splitlines()
    user_record = json.loads(records[0])
    options = json.loads(records[1])

    bus_address, bus_pid = private_bus()
    env = environment(STATE, DBUS_SESSION_BUS_ADDRESS=bus_address, DBUS_SYSTEM_BUS_ADDRESS=bus_address,
                      CUPS_SERVER=os.path.join(STATE, "no-cupsd.sock"))
    scenario = Scenario(OLVANED, STATE, env)
    try:
        run(scenario, env, user_record, options, digest)
    finally:
        # Ended by SIGTERM first: nginx's master, killed, would leave its worker running.
        for process in scenario.processes:
            if process.poll() is None:
                agent_support.stop(process)
        scenario.end()
        os.kill(bus_pid, 15)


def run(scenario, env, user_record, options, digest):
    master = scenario.start_master()
    os.sched_setaffinity(master.pid, {MASTER_CORE})
    agent = agent_support.Agent(scenario, ["--print-provider", "--vesper-queue", "--log-markers", "server.agent"],
                                "agent.log")
    os.sched_setaffinity(agent.process.pid, {SENDER_CORE})
    stand_in_log = os.path.join(STATE, "stand-in.log")
    with open(stand_in_log, "w") as out:
        stand_in = scenario.track(subprocess.Popen(
            ["/usr/bin/python3", os.path.join(TESTS, "agent_release_stand_in.py"), str(STAND_IN_PORT), RECEIVED],
            stdin=subprocess.PIPE, stdout=out, stderr=subprocess.STDOUT, env=env, preexec_fn=pinned(RECEIVER_CORE)))
    ready = wait_until(lambda: [line for line in read_lines(stand_in_log) if line.startswith("ready ")])
    agent_up = bool(wait_until(lambda: answers(9631) or agent.process.poll() is not None)) and \
        agent.process.poll() is None
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj", "/CN=bench",
                    "-keyout", os.path.join(NGINX_FOLDER, "server.key"), "-out",
                    os.path.join(NGINX_FOLDER, "server.crt")], check=True, capture_output=True)
    nginx = scenario.track(subprocess.Popen(NGINX, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                            preexec_fn=pinned(RECEIVER_CORE)))
    nginx_up = bool(wait_until(lambda: answers(8443) or nginx.poll() is not None)) and nginx.poll() is None
    print("set-up: master %s, agent %s, stand-in %s, nginx %s" % (
        master.poll() is None, agent_up, bool(ready), nginx_up), flush=True)
    print("cores: sender (the agent; curl) %d, receiver (the stand-in; nginx) %d, master %d" % (
        SENDER_CORE, RECEIVER_CORE, MASTER_CORE), flush=True)
    if not (ready and agent_up and nginx_up and master.poll() is None):
        print(agent.log()[-3000:], agent_support.read(stand_in_log)[-2000:])
        raise SystemExit(1)
    far_printer = int(ready[0].split()[2])
    alice = asyncio.run(create_user(user_record))
    token = subprocess.run([BENCH, "token", str(alice)], capture_output=True, text=True, check=True).stdout.strip()
    dest_uri = "ipps://127.0.0.1:9631/services/%d" % far_printer
    # Where a push's time goes: the CPU each side spent while its release ran, against its length.
    busy = {"agent": 0.0, "stand-in": 0.0, "wall": 0.0}

    def ours():
        job = hold(agent)
        job_uri = "ipps://127.0.0.1:9631/jobs/%d" % job
        # Until the agent has the user, the job and the stand-in's services with its pin, a
        # release is refused, and a refused one leaves the job held: asked again.
        deadline = time.monotonic() + 300
        while True:
            cpu = (cpu_seconds(agent.process.pid), cpu_seconds(stand_in.pid))
            code, seconds = asyncio.run(release(token, job_uri, dest_uri, options))
            spent = (cpu_seconds(agent.process.pid) - cpu[0], cpu_seconds(stand_in.pid) - cpu[1])
            if code == 0 or time.monotonic() > deadline:
                break
            time.sleep(0.2)
        if code != 0:
            raise RuntimeError("release of job %d: %d\n%s" % (job, code, agent.log()[-3000:]))
        pushed = wait_until(lambda: [line for line in read_lines(stand_in_log)
                                     if line.startswith("pushed %d " % job)])
        if not pushed or pushed[0].split()[4] != digest:
            raise RuntimeError("job %d: other bytes arrived: %s" % (job, pushed))
        os.unlink(os.path.join(RECEIVED, str(job)))
        busy["agent"] += spent[0]
        busy["stand-in"] += spent[1]
        busy["wall"] += seconds
        return SIZE / seconds

    def theirs():
        target = "https://127.0.0.1:8443/up/%d" % time.monotonic_ns()
        begun = time.perf_counter()
        r = subprocess.run(["taskset", "-c", str(SENDER_CORE), "curl", "-sk", "-o", "/dev/null", "-w", "%{http_code}",
                            "-T", DOCUMENT, target], capture_output=True, text=True, timeout=3600)
        seconds = time.perf_counter() - begun
        if r.stdout not in ("201", "204"):
            raise RuntimeError("curl PUT: %s %s" % (r.stdout, r.stderr[-300:]))
        uploaded = os.path.join(NGINX_FOLDER, "up", target.rsplit("/", 1)[1])
        if os.path.getsize(uploaded) != os.path.getsize(DOCUMENT):
            raise RuntimeError("nginx kept %d bytes" % os.path.getsize(uploaded))
        os.unlink(uploaded)
        return SIZE / seconds

    a, b, ratios = paired(ROUNDS, 1, ours, theirs)
    mb = 2 ** 20
    print("%d MB released to another agent, %d pairs after a warm-up pair, the sides alternating:" % (
        MEGABYTES, ROUNDS))
    print("   the agent's push %.1f MB/s (%s), curl -T to nginx over TLS %.1f MB/s (%s)" % (
        statistics.median(a) / mb, spread([x / mb for x in a]), statistics.median(b) / mb,
        spread([x / mb for x in b])))
    print("   agent/curl %s" % spread(ratios))
    print("   CPU while the releases ran (warm-up included): the agent %.0f%%, the stand-in %.0f%% of their "
          "length" % (100 * busy["agent"] / busy["wall"], 100 * busy["stand-in"] / busy["wall"]))
    print("   timed for the agent: its owner's release_job call to its answer, which comes once the stand-in took "
          "the last chunk; that includes what curl does not do: a write of the job at the master and the wait for "
          "it to come back by synchronisation, opening a TLS link to the other agent and logging in there, and a "
          "request/answer round trip for each 64000-byte chunk (msgpack RPC, not one stream); the stand-in "
          "(python3) hashes and appends each chunk to a file, nginx writes the body to a file", flush=True)
    stand_in.stdin.close()
    agent_support.stop(agent.process)
    agent_support.stop(master)


main()
