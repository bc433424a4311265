"""The object lists of a running master, asked with curl and jq.

    python3 rest_netns.py OLVANED STATE

Runs inside a network namespace of its own (the test starts it under unshare -n) as root. The
master's rows are made through its own RPC interface (python3's websockets and msgpack on
/msgpackrpc); a job's document is written into its spool folder; TLS stand-in agents with
certificates of their own (openssl req) answer relayed document requests. An agent service
records its certificate as the master does, from the agent's own login ("login_root" whose
proof names the certificate). Prints one line per finding ("label value").
"""
import asyncio
import hashlib
import os
import socket
import ssl
import subprocess
import sys
import threading
import time

import websockets

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from executor_client import Client, launch_master, test_machine  # noqa: E402
from site_proof import login_proof, server_sha256  # noqa: E402

OLVANED, STATE = sys.argv[1:3]
SITE_KEY = os.environ["OLVANE_SITE_KEY"]
API_KEY = os.environ["OLVANE_API_KEY"]
BASE = "http://127.0.0.1:9629"
SPOOL = os.path.join(STATE, "olvane", "spool")
DOCUMENT = bytes((i * 7 + 3) % 256 for i in range(1000))
AGENT_ANSWER = b"HTTP/1.1 200 OK\r\nContent-Length: 11\r\nX-Agent: stand-in\r\n\r\nhello agent"
CONTEXT = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
CONTEXT.check_hostname = False
CONTEXT.verify_mode = ssl.CERT_NONE


def show(label, *values):
    print(label, *values, flush=True)


def curl(*args, data=False):
    r = subprocess.run(["curl", "-s", "--max-time", "120", *args], capture_output=True, timeout=180)
    return r.stdout if data else r.stdout.decode(errors="replace")


def status(path, *headers, method=None):
    words = ["-o", "/dev/null", "-w", "%{http_code}"]
    if method:
        words += ["-X", method]
    for h in headers:
        words += ["-H", h]
    return curl(*words, BASE + path)


def read_answer(conn):
    """One answer of AGENT_ANSWER's length."""
    data = b""
    while len(data) < len(AGENT_ANSWER):
        chunk = conn.recv(65536)
        if not chunk:
            break
        data += chunk
    return data


def wait_for_log(*parts):
    deadline = time.time() + 120
    while time.time() < deadline:
        with open(os.path.join(STATE, "olvaned.log"), errors="replace") as f:
            if any(all(p in line for p in parts) for line in f):
                return
        time.sleep(0.05)
    raise TimeoutError(parts)


class StandInAgent:
    """A TLS server with a certificate of its own that records request heads and answers each
    with AGENT_ANSWER; a request whose target holds "close" is answered and its connection
    closed. `sha256` is its certificate's digest; `refused` counts handshakes that failed."""

    def __init__(self, address):
        stem = os.path.join(STATE, "agent-" + address[0])
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                        "/CN=agent", "-keyout", stem + ".key", "-out", stem + ".crt"], check=True,
                       capture_output=True)
        with open(stem + ".crt") as f:
            self.sha256 = hashlib.sha256(ssl.PEM_cert_to_DER_cert(f.read())).hexdigest()
        self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.context.load_cert_chain(stem + ".crt", stem + ".key")
        self.listener = socket.create_server(address)
        self.heads, self.connections, self.refused = [], 0, 0
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            raw, _ = self.listener.accept()
            self.connections += 1
            threading.Thread(target=self.talk, args=(raw,), daemon=True).start()

    def talk(self, raw):
        try:
            conn = self.context.wrap_socket(raw, server_side=True)
        except (OSError, ssl.SSLError):
            self.refused += 1
            return
        try:
            pending = b""
            while True:
                chunk = conn.recv(65536)
                if not chunk:
                    return
                pending += chunk
                while b"\r\n\r\n" in pending:
                    head, pending = pending.split(b"\r\n\r\n", 1)
                    self.heads.append(head.decode(errors="replace"))
                    conn.sendall(AGENT_ANSWER)
                    if b"close" in head.split(b"\r\n")[0]:
                        conn.close()
                        return
        except (OSError, ssl.SSLError):
            return


def agent_service(name, last, address):
    """The service record of the agent of machine `last` (test_machine) listening on `address`."""
    return {"table": "service", "name": name, "type": ["_olvane-agent", "_tcp"], "port": 9631,
            "addresses": [address], "mac_addresses": [bytes([2, 0, 0, 0, 0, last])]}


async def login_as_agent(name, last, own_sha256):
    """The login of the agent of machine `last`, naming `own_sha256` as its certificate: the
    master records it with the agent's service."""
    ws = await websockets.connect("wss://127.0.0.1:9629/msgpackrpc", ssl=CONTEXT, max_size=None)
    proof = login_proof(SITE_KEY, server_sha256(ws), own_sha256)
    code, _ = await Client(ws).call("login_root", 3, proof, [1, 0, 0], test_machine(name, last))
    assert code == 0, code
    await ws.close()


async def make_rows(agents):
    ws = await websockets.connect("wss://127.0.0.1:9629/msgpackrpc", ssl=CONTEXT, max_size=None)
    c = Client(ws)
    proof = login_proof(SITE_KEY, server_sha256(ws))
    code, result = await c.call("login_root", 2, proof, [1, 0, 0], test_machine("py-admin", 1))
    assert code == 0, code
    token = result[0]

    async def create(record):
        code, result = await c.call("create_object", token, record)
        assert code == 0, (code, record)
        return result[0]

    made = {}
    made["printer"] = await create({"table": "service", "name": "Front Desk", "type": ["_ipp", "_tcp"], "port": 631})
    # An agent, a second one, one that announces an address where nothing listens, one whose
    # login names another certificate than it presents, and one that never logged in.
    for name, last, pin in (("agent-pc", 2, agents[2].sha256), ("agent-5", 5, agents[5].sha256),
                            ("agent-4", 4, agents[2].sha256), ("agent-6", 6, agents[2].sha256),
                            ("agent-7", 7, None)):
        made[name] = await create(agent_service(name, last, [127, 0, 0, last]))
        if pin:
            await login_as_agent(name, last, pin)
    made["user"] = await create({"table": "user", "provider": "olvane", "domain": "", "name": "ann",
                                 "display_name": "Ann", "guid": "g-ann"})

    def job(name, filename, resource):
        return {"table": "job", "provider": "System", "name": name, "filename": filename, "resource": resource,
                "options": {"format": "application/octet-stream"},
                "source": {"oid": made["user"], "address": [10, 9, 9, 1]}, "dest": made["printer"]}

    made["local"] = await create(job("local", "doc.bin", "ipp://127.0.0.1:9631/jobs/1"))
    made["gone"] = await create(job("gone", "gone.bin", "ipp://127.0.0.1:9631/jobs/2"))
    made["remote"] = await create(job("remote", "remote.bin", "ipp://127.0.0.2:9631/jobs/3"))
    made["stranger"] = await create(job("stranger", "x.bin", "ipp://127.0.0.3:9631/jobs/4"))
    made["silent"] = await create(job("silent", "y.bin", "ipp://127.0.0.4:9631/jobs/5"))
    made["other agent"] = await create(job("other agent", "z.bin", "ipp://127.0.0.5:9631/jobs/6"))
    made["impostor"] = await create(job("impostor", "w.bin", "ipp://127.0.0.6:9631/jobs/7"))
    made["unpinned"] = await create(job("unpinned", "v.bin", "ipp://127.0.0.7:9631/jobs/8"))
    await ws.close()
    return made


def log_lines(*parts):
    with open(os.path.join(STATE, "olvaned.log"), errors="replace") as f:
        return [line for line in f if all(p in line for p in parts)]


def wait_until(condition):
    deadline = time.time() + 120
    while not condition() and time.time() < deadline:
        time.sleep(0.05)
    return condition()


def main():
    agent = StandInAgent(("127.0.0.2", 9631))
    other = StandInAgent(("127.0.0.5", 9631))
    impostor = StandInAgent(("127.0.0.6", 9631))
    unpinned = StandInAgent(("127.0.0.7", 9631))
    master = launch_master(OLVANED, STATE, os.path.join(STATE, "olvaned.log"), ["--log-markers", "server.webserver"])
    try:
        made = asyncio.run(make_rows({2: agent, 5: other}))
        with open(os.path.join(SPOOL, "doc.bin"), "wb") as f:
            f.write(DOCUMENT)
        j = "Accept: application/json"
        k = "API-Key: " + API_KEY
        p = "/services/%d" % made["printer"]
        # Accept orders and parameters, segments, ids, keys.
        show("json", status("/services", j, k))
        show("json first", status("/services", "Accept: application/json, text/html", k))
        show("html first", status("/services", "Accept: text/html, application/json", k))
        show("quality", status("/services", "Accept: application/json;q=0.9", k))
        show("no accept", status("/services", k))
        show("three segments", status(p + "/x", j, k))
        show("ids", *[status("/services/" + i, j, k) for i in ("%dab" % made["printer"], "abc", "0")])
        show("trailing slash", status("/services/", j, k))
        show("no key", status("/services", j), status(p, j))
        show("wrong key", status("/services", j, "API-Key: x" + API_KEY[1:]))
        show("not found", curl("-H", k, BASE + "/users"))
        show("options", status("/jobs", j, method="OPTIONS"), status("/jobs", j, k, method="OPTIONS"))
        names = curl("-H", j, "-H", k, BASE + "/services")
        show("names", subprocess.run(["jq", "-c", '[.[].name | select(. == "Front Desk" or . == "agent-pc")] | sort'], input=names, capture_output=True,
                                     text=True).stdout.strip())
        show("pretty", len(curl("-H", j, "-H", k, BASE + "/services?pretty=TRUE").splitlines()) > 1,
             len(curl("-H", j, "-H", k, BASE + "/services?pretty=1").splitlines()) > 1)
        conf = curl("-H", j, "-H", k, BASE + "/configurations")
        show("secret", subprocess.run(["jq", "-r", ".[0].admin_password_hash"], input=conf, capture_output=True,
                                      text=True).stdout.strip())
        show("empty", curl("-H", j, "-H", k, BASE + "/subnets"))
        redirect = curl("-o", "/dev/null", "-w", "%{http_code} %{redirect_url}", BASE + p)
        show("redirect", redirect.replace(":9629/?", ":9629?") == "301 https://127.0.0.1:9629?service=%d" % made["printer"])
        show("redirect to", redirect)

        # The local document: whole, a range that dd reads too, refused ranges, headers only.
        d = "/jobs/%d" % made["local"]
        show("document", curl("-H", k, BASE + d, data=True) == DOCUMENT)
        part = curl("-H", k, "-r", "0-99", "-D", os.path.join(STATE, "range.head"), BASE + d, data=True)
        dd = subprocess.run(["dd", "if=" + os.path.join(SPOOL, "doc.bin"), "bs=1", "skip=0", "count=100"],
                            capture_output=True).stdout
        with open(os.path.join(STATE, "range.head")) as f:
            head = f.read()
        show("range", head.split()[1], part == dd, "Content-Range: bytes 0-99/1000" in head)
        show("clamped", curl("-H", k, "-r", "990-5000", BASE + d, data=True) == DOCUMENT[990:])
        refused = curl("-H", k, "-r", "1000-1005", "-o", "/dev/null", "-D", "-", BASE + d)
        show("past end", refused.split()[1], "bytes */1000" in refused)
        show("document no key", status(d))
        preflight = curl("-X", "OPTIONS", "-D", "-", BASE + d)
        show("preflight", preflight.split()[1], "Access-Control-Allow-Headers: Range" in preflight,
             preflight.endswith("\r\n\r\n"))
        # The connection stays open: curl reuses it for the second URL.
        reuse = curl("-H", k, "-o", "/dev/null", "-o", "/dev/null", "-w", "%{num_connects}\\n", BASE + d, BASE + d)
        show("keep open", reuse.split())
        show("gone", status("/jobs/%d" % made["gone"], k))
        show("stranger", status("/jobs/%d" % made["stranger"], k))
        show("silent", status("/jobs/%d" % made["silent"], k))

        # The relay: two requests on one client connection, one agent connection.
        r = "/jobs/%d" % made["remote"]
        out = curl("-H", k, "-D", "-", BASE + r, BASE + r + "?again")
        show("relayed", out.count("hello agent"), out.count("X-Agent: stand-in"), agent.connections)
        show("agent heads", len(agent.heads), agent.heads[0].startswith("GET %s HTTP/1.1" % r),
             ("API-Key: " + API_KEY) in agent.heads[0])
        # One client connection, two agents: each request reaches the agent of its job.
        o = "/jobs/%d" % made["other agent"]
        out = curl("-H", k, BASE + r + "?third", BASE + o)
        show("two agents", out.count("hello agent"), len(agent.heads), len(other.heads),
             other.heads[0].startswith("GET %s HTTP/1.1" % o) if other.heads else None)
        # The agent ends its side: once the master has seen that, the next request of the
        # same client connection opens a new relay.
        client = socket.create_connection(("127.0.0.1", 9629), timeout=120)
        ask = ("GET %s HTTP/1.1\r\nHost: 127.0.0.1:9629\r\n%s\r\n\r\n" % (r + "?close", k)).encode()
        client.sendall(ask)
        first = read_answer(client)
        wait_for_log("document relay", "ended")
        client.sendall(ask.replace(b"?close", b""))
        second = read_answer(client)
        client.close()
        show("after close", first.endswith(b"hello agent"), second.endswith(b"hello agent"), agent.connections)

        # An agent that presents another certificate than its service records: the handshake
        # fails before the request head leaves, with the TLS filter's one WARNING.
        show("impostor", status("/jobs/%d" % made["impostor"], k), wait_until(lambda: impostor.refused == 1),
             impostor.connections, len(impostor.heads))
        show("impostor warnings", len(log_lines("WARNING", impostor.sha256)))
        # No certificate known: no connection at all.
        show("unpinned", status("/jobs/%d" % made["unpinned"], k), unpinned.connections,
             len(log_lines("WARNING", "job %d not relayed" % made["unpinned"], "no known certificate")))
    finally:
        master.terminate()
        master.wait(120)


main()
