"""The master's machine login and synchronisation from outside, with olvane_agent_peer as a
synchronising agent: python3's websockets, msgpack and ssl on /msgpackrpc and /rpcbridge.

    python3 master_sync_client.py OLVANED PEER STATE scenario|durability

Runs inside a network namespace of its own (the test starts it under unshare -n). OLVANED and
the peer both get OLVANE_SITE_KEY from the environment. Prints one line per finding
("label value ..."); the test compares them.
"""
import asyncio
import hashlib
import http.client
import json
import os
import queue
import random
import signal
import ssl
import subprocess
import sys
import threading
import time
import urllib.request

import msgpack
import websockets

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from executor_client import Client, launch_master, test_machine as machine  # noqa: E402
from site_proof import login_proof, server_sha256  # noqa: E402

OLVANED, PEER, STATE, PHASE = sys.argv[1:5]
KEY = os.environ["OLVANE_SITE_KEY"]
CONTEXT = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
CONTEXT.check_hostname = False
CONTEXT.verify_mode = ssl.CERT_NONE
URL = "wss://127.0.0.1:9629/msgpackrpc"
AFAR = "10.77.0.1"


def show(label, *values):
    print(label, *values, flush=True)


def start_master(log_name):
    return launch_master(OLVANED, STATE, os.path.join(STATE, log_name),
                         ["--log-markers", "server.master,server.sync.data"])


def master_log():
    text = ""
    for name in sorted(os.listdir(STATE)):
        if name.startswith("master-"):
            with open(os.path.join(STATE, name), errors="replace") as f:
                text += f.read()
    return text


class Peer:
    """olvane_agent_peer 127.0.0.1: its event lines, each with the time it arrived."""

    def __init__(self):
        self.process = subprocess.Popen([PEER, "127.0.0.1"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL, text=True)
        self.lines = queue.Queue()
        threading.Thread(target=self.read, daemon=True).start()
        self.services = {}

    def read(self):
        for line in self.process.stdout:
            self.lines.put((time.monotonic(), line.strip()))

    def send(self, line):
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()

    def next_event(self, limit):
        """The next service event as (arrival, event), or None after `limit` seconds."""
        deadline = time.monotonic() + limit
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            try:
                at, line = self.lines.get(timeout=left)
            except queue.Empty:
                return None
            if not line.startswith("{"):
                continue
            event = json.loads(line)
            if event.get("table") != "service":
                continue
            if event["event"] == "delete":
                self.services.pop(event["oid"], None)
            else:
                self.services[event["oid"]] = event["name"]
            return at, event

    def stop(self):
        self.process.stdin.close()
        self.process.wait(60)


# The proofs sent, which no log line may show.
PROOFS = []


async def login(ws, role=2, text=None, name="py-repeater", last=1, own=""):
    """A role login proving KEY over this session (naming `own` as the client's certificate),
    or sending `text` as it is."""
    c = Client(ws)
    if text is None:
        text = login_proof(KEY, server_sha256(ws), own)
        PROOFS.append(text)
    code, result = await c.call("login_root", role, text, [1, 0, 0], machine(name, last))
    return c, code, (result[0] if result else "")


def from_afar(method, params):
    """The same POST from 10.77.0.1, an address of this namespace that is not loopback: over
    TLS, but one the master cannot see from the request."""
    body = json.dumps({"jsonrpc": "2.0", "method": "/conductor/" + method, "params": params, "id": 1})
    c = http.client.HTTPSConnection("127.0.0.1", 9629, timeout=60, context=CONTEXT, source_address=(AFAR, 0))
    c.request("POST", "/rpcbridge", body, {"Content-Type": "application/json"})
    answer = json.loads(c.getresponse().read())
    c.close()
    return answer.get("error", {}).get("code", 0)


async def clear_from_afar(params):
    """A role login over a clear WebSocket from 10.77.0.1."""
    async with websockets.connect("ws://127.0.0.1:9629/msgpackrpc", max_size=None,
                                  local_addr=(AFAR, 0)) as ws:
        return (await Client(ws).call("login_root", *params))[0]


def bridge(method, params):
    body = json.dumps({"jsonrpc": "2.0", "method": "/conductor/" + method, "params": params, "id": 1}).encode()
    request = urllib.request.Request("https://127.0.0.1:9629/rpcbridge", data=body,
                                     headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(request, context=CONTEXT, timeout=60) as reply:
        answer = json.loads(reply.read())
    return answer.get("error", {}).get("code", 0), answer.get("result", [])


async def sync_all(c, token, scopes):
    """Every event of `scopes` since clock 0, as {oid: [actions]}."""
    code, (text,) = await c.call("create_sync_token", token, scopes, [0, 0, 0, 0], {})
    code, result = await c.call("sync", token, text)
    seen = {}
    for event in (result[1] if len(result) > 1 else []):
        seen.setdefault(event["oid"], []).append(event["action"])
    return code, seen, result


async def wait_peer(peer, kind, oid, label):
    # Pushed events arrive within about a second on a quiet machine; under load they may take
    # longer, so only their arrival is checked, with a deadline far beyond that.
    while True:
        got = peer.next_event(30)
        if got is None:
            show(label, "missing")
            return
        _, event = got
        if event["event"] == kind and event["oid"] == oid:
            show(label, kind)
            return


async def pinned_certificate(c, token):
    """What connections to a role pin is the certificate its login named: only the role's own
    service, written on the connection of that login, takes it, and no other write sets or
    drops it. `c` is a repeater's connection whose login named no certificate."""
    pinned, named = hashlib.sha256(b"desk agent certificate").hexdigest(), "ab" * 32

    async def record_of(oid):
        code, _, result = await sync_all(c, token, ["service"])
        return next((e["value"] for e in result[1] if e["oid"] == oid), {})

    async def stored(oid):
        record = await record_of(oid)
        digest = record.get("certificate_sha256", "")
        return record.get("port"), {pinned: "login", "": "none", named: "named"}.get(digest, digest)

    desk = {"table": "service", "name": "Desk Agent", "type": ["_olvane-agent", "_tcp"], "port": 9631,
            "host": ["desk-agent", "dnssd", "olvane"], "certificate_sha256": named}
    async with websockets.connect(URL, ssl=CONTEXT, max_size=None) as agent_ws, \
            websockets.connect(URL, ssl=CONTEXT, max_size=None) as plain_ws:
        agent, code, agent_token = await login(agent_ws, role=3, name="desk-agent", last=11, own=pinned)
        plain = Client(plain_ws)
        # The agent's own service, another machine's agent service and a printer on its host.
        codes, oids = [], []
        for record in (desk, dict(desk, name="Other Agent", host=["other-agent", "dnssd", "olvane"]),
                       dict(desk, name="Desk Printer", type=["_ipp", "_tcp"], port=631)):
            code, (oid, _) = await agent.call("create_object", agent_token, record)
            codes.append(code)
            oids.append(oid)
        desk_oid = oids[0]
        show("pinned creates", codes, [(await stored(oid))[1] for oid in oids])

        # Whole-record updates from a connection without a login, from another role's and as
        # one POST: each changes the port, none the digest.
        codes, after = [], []
        for send, port, digest in ((plain.call, 9632, "evil"), (c.call, 9633, None), (None, 9634, "")):
            record = dict(desk, oid=desk_oid, port=port)
            if digest is None:
                del record["certificate_sha256"]
            else:
                record["certificate_sha256"] = digest
            if send is None:
                codes.append(bridge("update_object", [token, record])[0])
            else:
                codes.append((await send("update_object", token, record))[0])
            after.append(await stored(desk_oid))
        show("pinned updates", codes, after)

        # A mutator or a batch that names the digest is refused, even on the role's own
        # connection, and the batch's other change is not made either.
        key = {"table": "service", "oid": desk_oid}
        port_is = {"element": 12, "key": "port", "next": {"element": 3, "value": 9634}}
        codes = [(await agent.call("update_object_2", agent_token, key, port_is,
                                   {"element": 12, "key": "certificate_sha256",
                                    "next": {"element": 1, "value": named}}))[0]]
        for patch in ({"op": "replace", "path": "/certificate_sha256", "value": named},
                      {"op": "remove", "path": "/certificate_sha256"}):
            codes.append((await agent.call("update_objects", agent_token, [
                dict(key, patches=[{"op": "replace", "path": "/port", "value": 9700}]),
                dict(key, patches=[patch])]))[0])
        show("pinned mutators", codes, await stored(desk_oid))

        # A mutator or a patch that replaces the whole record names no member; the record it
        # writes lacks the digest, which must not drop it. Refused or kept, the digest stays.
        whole = await record_of(desk_oid)
        del whole["certificate_sha256"]
        await plain.call("update_object_2", token, key, port_is, {"element": 1, "value": dict(whole, port=9701)})
        after = [(await stored(desk_oid))[1]]
        await plain.call("update_objects", token, [
            dict(key, patches=[{"op": "replace", "path": "", "value": dict(whole, port=9702)}])])
        after.append((await stored(desk_oid))[1])
        show("pinned whole records", after)

        # Creates without the role's login: the role's own record shape and a printer.
        codes, digests = [], []
        for record in (dict(desk, name="Desk Agent 2"), dict(desk, name="Plain Printer", type=["_ipp", "_tcp"])):
            code, (oid, _) = await plain.call("create_object", token, record)
            codes.append(code)
            digests.append((await stored(oid))[1])
        show("unpinned creates", codes, digests)


async def scenario():
    master = start_master("master-1.log")
    peer = Peer()
    peer.send("start")
    try:
        async with websockets.connect(URL, ssl=CONTEXT, max_size=None) as ws, \
                websockets.connect(URL, ssl=CONTEXT, max_size=None) as held_ws:
            c, code, token = await login(ws)
            show("login", code, len(token) > 0)
            show("token", token)

            # A sync of "user" alone, held on a connection of its own while services change.
            held = Client(held_ws)
            code, (user_token,) = await held.call("create_sync_token", token, ["user"], [0, 0, 0, 0], {})
            code, first = await held.call("sync", token, user_token)
            user_token = first[0]
            held.counter += 1
            await held_ws.send(msgpack.packb({"jsonrpc": "2.0", "method": "/conductor/sync", "id": held.counter,
                                              "params": [token, user_token]}))
            held_since = time.monotonic()

            # Create, update (the conditional form) and delete: the peer sees each.
            service = {"table": "service", "name": "Shared Desk", "type": ["_ipp", "_tcp"], "port": 631}
            code, (oid, _) = await c.call("create_object", token, service)
            await wait_peer(peer, "create", oid, "peer create")
            code, _ = await c.call("update_object_2", token, {"table": "service", "oid": oid},
                                   {"element": 12, "key": "port", "next": {"element": 3, "value": 631}},
                                   {"element": 12, "key": "port", "next": {"element": 1, "value": 632}})
            await wait_peer(peer, "update", oid, "peer update")
            code, _, before = await sync_all(c, token, ["service"])
            clock_before = json.loads(before[0])["clock"]
            code, _ = await c.call("delete_object", token, {"table": "service", "oid": oid})
            await wait_peer(peer, "delete", oid, "peer delete")
            # The removal is there as soon as the delete is answered.
            text = json.dumps({"type": 1, "scopes": ["service"], "clock": clock_before}, separators=(",", ":"))
            code, result = await c.call("sync", token, text)
            show("removal at once", code, [e["action"] for e in result[1] if e["oid"] == oid])

            # One insert for a row created and updated since the token's clock.
            code, (twice, _) = await c.call("create_object", token, dict(service, name="Twice"))
            code, _ = await c.call("update_object", token, dict(service, name="Twice", oid=twice, port=700))
            code, seen, _ = await sync_all(c, token, ["service"])
            show("one insert", seen.get(twice))

            # Bad input.
            codes = []
            # The key itself, a proof of another key, a proof for another server certificate (a
            # relay's) and one for no certificate (a clear link) are no proofs for this session.
            texts = ["not the key", "", KEY, login_proof("another key", server_sha256(ws)),
                     login_proof(KEY, "00" * 32), login_proof(KEY)]
            for text in texts:
                codes.append((await login(ws, text=text, name="intruder", last=9))[1])
            code, result = await c.call("login_user", "admin", "secret", "", machine("intruder", 9))
            codes.append(code)
            codes.append((await c.call("login_pin", "1234", machine("intruder", 9)))[0])
            codes.append((await c.call("login_machine", machine("intruder", 9)))[0])
            codes.append((await c.call("login_token", token, machine("intruder", 9)))[0])
            show("refused logins", codes)
            code, hosts, result = await sync_all(c, token, ["host"])
            names = [e["value"].get("name") for e in result[1]]
            show("hosts", "intruder" in names, "py-repeater" in names)
            _, code, empty = await login(ws, role=1)
            show("role 1", code)
            show("role 1 token", empty)
            forged = ["", "not json", '{"type":"1"}', '{"type":2,"oid_of_origin":1}',
                      '{"type":1,"scopes":["host;--"],"clock":0}',
                      '{"type":1,"scopes":["service"],"clock":99999999999999999999}',
                      '{"type":1,"scopes":["service"],"clock":18446744073709551615}']
            answers_ = []
            for text in forged:
                code, result = await c.call("sync", token, text)
                answers_.append(code)
            # A clock beyond 64 bits or at their top: refused as a bad token or answered.
            show("forged syncs", answers_[:5], all(code in (0, -32017) for code in answers_[5:]))
            code, result = await c.call("update_sync_token", token, '{"type":2}', True, "host", [0, 0, 0, 0], {})
            show("update service token", code, result)
            code, (text,) = await c.call("create_sync_token", token, ["service"], [0, 0, 0, 0], {})
            code, result = await c.call("update_sync_token", token, text, True, "service", [0, 0, 0, 0], {})
            show("add twice", code)
            code, result = await c.call("update_sync_token", token, text, False, "host", [0, 0, 0, 0], {})
            show("remove missing", code)
            show("printer scope", *(await c.call("create_sync_token", token, ["service", "printer"], [0, 0, 0, 0], {})))
            show("twice scope", json.loads((await c.call("create_sync_token", token, ["service", "service"],
                                                         [0, 0, 0, 0], {}))[1][0])["scopes"])

            # /rpcbridge: a token, but no entry and the service's status untouched.
            code, (_, _) = await c.call("create_object", token, {
                "table": "service", "name": "bridge", "type": ["_olvane-repeater", "_tcp"], "port": 9630,
                "status": -32019, "mac_addresses": [bytes([2, 0, 0, 0, 0, 7])]})
            # A POST carries no TLS session the master can see: from this machine the proof
            # covers no certificate.
            code, result = bridge("login_root", [2, KEY, [1, 0, 0], {
                "name": "bridged", "display_name": "bridged", "nifs": []}])
            show("bridge key", code)
            # Without a TLS session it can see, the master lets only its own machine in.
            afar = [2, login_proof(KEY), [1, 0, 0], {
                "name": "afar", "display_name": "afar",
                "nifs": [{"name": "eth0", "display_name": "eth0", "mac_address": "02-00-00-00-00-08",
                          "ip_address": [10, 9, 9, 8], "flags": 1}]}]
            show("afar", from_afar("login_root", afar), await clear_from_afar(afar))
            code, result = bridge("login_root", [2, login_proof(KEY), [1, 0, 0], {
                "name": "bridged", "display_name": "bridged",
                "nifs": [{"name": "eth0", "display_name": "eth0", "mac_address": "02-00-00-00-00-07",
                          "ip_address": [10, 9, 9, 7], "flags": 1}]}])
            show("bridge login", code, len(result[0]) > 0 if result else False)
            code, seen, result = await sync_all(c, token, ["service"])
            show("bridge status", [e["value"]["status"] for e in result[1] if e["value"]["name"] == "bridge"])
            # The same machine over a connection: reachable while it lasts, offline after.
            # Its login names its own certificate: the master records it in the role's service.
            own = hashlib.sha256(b"bridged certificate").hexdigest()
            async with websockets.connect(URL, ssl=CONTEXT, max_size=None) as bridged_ws:
                await login(bridged_ws, name="bridged", last=7, own=own)
                code, seen, result = await sync_all(c, token, ["service"])
                bridged = [e["value"] for e in result[1] if e["value"]["name"] == "bridge"]
                show("connected status", [v["status"] for v in bridged])
                show("recorded certificate", [v.get("certificate_sha256") == own for v in bridged])
            status = None
            deadline = time.time() + 30
            while status != [-32019] and time.time() < deadline:
                code, seen, result = await sync_all(c, token, ["service"])
                status = [e["value"]["status"] for e in result[1] if e["value"]["name"] == "bridge"]
            show("closed status", status)
            await pinned_certificate(c, token)

            # The held sync: no reply while services changed; its token and no events after 30 s.
            reply = msgpack.unpackb(await asyncio.wait_for(held_ws.recv(), 90), raw=False)
            waited = time.monotonic() - held_since
            show("held", waited >= 29, reply.get("result", [None])[0] == user_token, reply.get("result")[1])

            # A held sync whose socket closes is dropped.
            held.counter += 1
            await held_ws.send(msgpack.packb({"jsonrpc": "2.0", "method": "/conductor/sync", "id": held.counter,
                                              "params": [token, user_token]}))
            await held.call("noop")
        deadline = time.time() + 30
        while "connection closed on active sync" not in master_log() and time.time() < deadline:
            await asyncio.sleep(0.2)
        show("dropped", "connection closed on active sync" in master_log())
    finally:
        peer.stop()
        master.terminate()
        master.wait(120)
    log = master_log()
    show("entries", log.count(") created"))
    if log.count(") created") != 4:
        # Which login lacked its entry: every login and connection line, for the failure report.
        for line in log.splitlines():
            if "server::master::login" in line:
                print("master:", line.strip(), flush=True)
    show("key in log", KEY in log)
    show("proof in log", any(proof in log for proof in PROOFS + [login_proof(KEY)]))


async def durability():
    master = start_master("master-1.log")
    peer = Peer()
    peer.send("start")
    created, deleted, clocks = set(), set(), [0]
    kill_after = random.randint(100, 900)
    done = 0
    try:
        async with websockets.connect(URL, ssl=CONTEXT, max_size=None) as ws:
            c, code, token = await login(ws)
            try:
                for i in range(1000):
                    code, (oid, clock) = await c.call("create_object", token, {
                        "table": "service", "name": "svc %d" % i, "type": ["_ipp", "_tcp"], "port": 631})
                    if code == 0:
                        created.add(oid)
                        clocks.append(clock)
                    done += 1
                    if i % 3 == 0 and created - deleted:
                        victim = random.choice(sorted(created - deleted))
                        code, _ = await c.call("delete_object", token, {"table": "service", "oid": victim})
                        if code == 0:
                            deleted.add(victim)
                    if done == kill_after:
                        master.send_signal(signal.SIGKILL)
            except (websockets.ConnectionClosed, OSError, asyncio.TimeoutError):
                pass
        master.wait(60)
        show("killed", master.returncode == -signal.SIGKILL, done >= kill_after)
        master = start_master("master-2.log")
        async with websockets.connect(URL, ssl=CONTEXT, max_size=None) as ws:
            c, code, token = await login(ws)
            code, seen, result = await sync_all(c, token, ["service"])
            stored = {e["oid"] for e in result[1] if str(e["value"].get("name", "")).startswith("svc ")}
            show("acknowledged kept", (created - deleted) <= stored, not (deleted & stored))
            code, (oid, clock) = await c.call("create_object", token, {
                "table": "service", "name": "after restart", "type": ["_ipp", "_tcp"], "port": 631})
            show("clock rises", clock > max(clocks))
            stored.add(oid)
            # The peer resumed with its token: it ends with the master's services exactly.
            code, seen, result = await sync_all(c, token, ["service"])
            want = {e["oid"] for e in result[1]}
            deadline = time.monotonic() + 120
            while set(peer.services) != want and time.monotonic() < deadline:
                peer.next_event(1)
            show("peer matches", set(peer.services) == want, len(want))
    finally:
        peer.stop()
        if master.poll() is None:
            master.terminate()
            master.wait(120)


subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
subprocess.run(["ip", "addr", "add", AFAR + "/32", "dev", "lo"], check=True)
asyncio.run(scenario() if PHASE == "scenario" else durability())
