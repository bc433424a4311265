"""The master's object methods from outside: python3's websockets and msgpack on /msgpackrpc.

Other scenarios import its Client and answers().

    python3 executor_client.py OLVANED STATE TOKEN write|restart [RESERVED_OID]

Runs inside a network namespace of its own (the test starts it under unshare -n): brings up
the loopback, starts `olvaned --master` with STATE_DIRECTORY=STATE and the environment it was
given, talks to it and stops it. Prints one line per finding ("label value ..."); the test
compares them. python3-jsonpatch checks the revision diffs, as another implementation of JSON
Patch than the server's own.
"""
import asyncio
import copy
import os
import socket
import ssl
import subprocess
import sys
import time

import jsonpatch
import msgpack
import websockets

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from site_proof import login_proof, server_sha256  # noqa: E402

if __name__ == "__main__":
    OLVANED, STATE, TOKEN, PHASE = sys.argv[1:5]
    RESERVED = int(sys.argv[5]) if len(sys.argv) > 5 else 0
TABLE_NAMES = ["trash", "condition_template", "Service", "service "]


def answers():
    try:
        socket.create_connection(("127.0.0.1", 9629), timeout=1).close()
        return True
    except OSError:
        return False


def launch_master(olvaned, state, log_path, extra=(), mode="w"):
    """Starts olvaned --master with its output in log_path, once its port answers.

    Its log is never throttled: the scripts read lines that a burst of calls would otherwise drop."""
    log = open(log_path, mode)
    process = subprocess.Popen([olvaned, "--master", "--log-throttle", "0", *extra],
                               env=dict(os.environ, STATE_DIRECTORY=state),
                               stdout=log, stderr=subprocess.STDOUT)
    deadline = time.time() + 120
    while not answers():
        if process.poll() is not None or time.time() > deadline:
            print("start failed", process.poll(), flush=True)
            sys.exit(1)
        time.sleep(0.1)
    return process


def test_machine(name, last):
    """A machine record with one interface, MAC 02:00:00:00:00:<last>, address 10.9.9.<last>."""
    return {"name": name, "display_name": name,
            "nifs": [{"name": "eth0", "display_name": "eth0", "mac_address": bytes([2, 0, 0, 0, 0, last]),
                      "ip_address": [10, 9, 9, last], "flags": 1}]}


def start(extra):
    return launch_master(OLVANED, STATE, os.path.join(STATE, "olvaned-" + PHASE + ".log"), extra)


def stop(process):
    process.terminate()
    print("stopped", process.wait(120), flush=True)


class Client:
    def __init__(self, ws):
        self.ws = ws
        self.counter = 0

    async def call(self, method, *params):
        self.counter += 1
        message = {"jsonrpc": "2.0", "method": "/conductor/" + method, "id": self.counter, "params": list(params)}
        await self.ws.send(msgpack.packb(message))
        reply = msgpack.unpackb(await asyncio.wait_for(self.ws.recv(), 120), raw=False)
        assert reply.get("id") == self.counter, reply
        code = reply["error"]["code"] if "error" in reply else 0
        # The last reply's error text, for the refusals that say what they refused.
        self.message = reply["error"].get("message", "") if "error" in reply else ""
        return code, reply.get("result", [])


class Session:
    """A machine login on the master at `address` (TLS not verified: the master's identity is
    its own), with the calls that scenarios repeat."""

    async def open(self, address, site_key, name, last, role=2):
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        self.ws = await websockets.connect(f"wss://{address}:9629/msgpackrpc", ssl=context, max_size=None)
        self.c = Client(self.ws)
        proof = login_proof(site_key, server_sha256(self.ws))
        code, result = await self.c.call("login_root", role, proof, [1, 0, 0], test_machine(name, last))
        assert code == 0, code
        self.token = result[0]
        return self

    async def create(self, record):
        code, result = await self.c.call("create_object", self.token, record)
        assert code == 0, (code, record)
        return result[0]

    async def sync(self, scopes, clock=0):
        """The events of a data sync of `scopes` from `clock`."""
        text = '{"type":1,"scopes":%s,"clock":%d}' % (str(sorted(scopes)).replace("'", '"'), clock)
        code, result = await self.c.call("sync", self.token, text)
        assert code == 0, code
        return result[1]


def show(label, *values):
    print(label, *values, flush=True)


SERVICE = {"table": "service", "name": "Front Desk", "type": ["_ipp", "_tcp"], "port": 631}


def walk(key, step):
    return {"element": 12, "key": key, "next": step}


async def write_phase(c):
    clocks = []

    def clock(value):
        clocks.append(value)

    # Create, then the same name and type in other letter case.
    code, (oid, c1) = await c.call("create_object", TOKEN, SERVICE)
    clock(c1)
    show("create", code, oid > 0)
    code, (existing, _) = await c.call("create_object", TOKEN, dict(SERVICE, name="FRONT DESK"))
    show("duplicate", code, existing == oid)

    # A reservation, finalised once.
    code, (reserved, zero) = await c.call("reserve_object", TOKEN, "service")
    show("reserve", code, reserved > 0, zero)
    code, (final_oid, c2) = await c.call("create_object", TOKEN, dict(SERVICE, name="Reserved", oid=reserved))
    clock(c2)
    show("finalise", code, final_oid == reserved)
    # Equal clocks: the precondition created_logical == the reply's clock holds (no change).
    code, (_, c3) = await c.call("update_object_2", TOKEN, {"table": "service", "oid": reserved},
                                 walk("created_logical", {"element": 3, "value": c2}), {"element": 0})
    clock(c3)
    show("equal clocks", code)
    code, _ = await c.call("create_object", TOKEN, dict(SERVICE, name="Reserved", oid=reserved))
    show("finalise again", code)
    code, result = await c.call("revs", TOKEN, "service", reserved, 0)
    show("finalise revisions", code, len(result[0]) if result else 0)

    # A false precondition changes nothing: the true one on the old value holds afterwards.
    key = {"table": "service", "oid": oid}
    code, _ = await c.call("update_object_2", TOKEN, key, walk("port", {"element": 3, "value": 1}),
                           walk("port", {"element": 1, "value": 2}))
    show("precondition", code)
    code, (_, c4) = await c.call("update_object_2", TOKEN, key, walk("port", {"element": 3, "value": 631}),
                                 walk("port", {"element": 1, "value": 640}))
    clock(c4)
    show("unchanged", code)

    # Batches of patches; each record turned back into the one before by its revision.
    code, (other, c5) = await c.call("create_object", TOKEN, dict(SERVICE, name="Back Office"))
    clock(c5)
    code, records = await c.call("update_objects", TOKEN, [
        {"table": "service", "oid": oid, "patches": [{"op": "replace", "path": "/port", "value": 650}]},
        {"table": "service", "oid": other, "patches": [{"op": "replace", "path": "/name", "value": "Back 'Room'"}]},
    ])
    records = records[0] if records else []
    show("two patches", code, len(records), [r["oid"] == o for r, o in zip(records, (oid, other))])
    clock(records[0]["modified_logical"])
    clock(records[1]["modified_logical"])
    history = [records[0]]
    for port, name in ((651, "Front 2"), (652, "Front 3"), (652, "Front \"4\"")):
        code, saved = await c.call("update_objects", TOKEN, [
            {"table": "service", "oid": oid,
             "patches": [{"op": "replace", "path": "/port", "value": port},
                         {"op": "replace", "path": "/name", "value": name}]}])
        history.append(saved[0][0])
        clock(saved[0][0]["modified_logical"])
    code, result = await c.call("revs", TOKEN, "service", oid, 0)
    revisions = result[0] if result else []
    restored = 0
    # Newest first: revision i turns history[-1 - i] back into history[-2 - i].
    for i in range(len(history) - 1):
        newer, older = history[-1 - i], history[-2 - i]
        if jsonpatch.apply_patch(copy.deepcopy(newer), revisions[i]["diffs"]) == older:
            restored += 1
        else:
            show("not restored", i, newer, older, revisions[i]["diffs"])
    show("jsonpatch", restored, len(history) - 1)

    # A job updated twice keeps one archive row, its last state.
    code, (user, c6) = await c.call("create_object", TOKEN, {
        "table": "user", "provider": "olvane", "domain": "", "name": "ann", "display_name": "Ann", "guid": "g1"})
    clock(c6)
    job = {"table": "job", "provider": "system", "dest": 7, "source": {"oid": user, "address": [127, 0, 0, 1]}}
    code, (job_oid, c7) = await c.call("create_object", TOKEN, job)
    clock(c7)
    for provider in ("first", "second"):
        code, (_, c8) = await c.call("update_object", TOKEN, dict(job, oid=job_oid, provider=provider))
        clock(c8)
    code, result = await c.call("archives", TOKEN, "job", job_oid, 0)
    archived = result[0] if result else []
    show("archives", code, len(archived), archived[0]["provider"] if archived else None)

    # Delete twice.
    code, _ = await c.call("delete_object", TOKEN, {"table": "service", "oid": other})
    show("delete", code)
    code, _ = await c.call("delete_object", TOKEN, {"table": "service", "oid": other})
    show("delete again", code)

    # Tables outside the nine, in all six methods.
    codes = set()
    for name in TABLE_NAMES:
        record = dict(SERVICE, table=name, oid=oid)
        codes.add((await c.call("create_object", TOKEN, record))[0])
        codes.add((await c.call("reserve_object", TOKEN, name))[0])
        codes.add((await c.call("update_object", TOKEN, record))[0])
        codes.add((await c.call("update_object_2", TOKEN, record, {"element": 0, "value": True}, {"element": 0}))[0])
        codes.add((await c.call("update_objects", TOKEN, [{"table": name, "oid": oid, "patches": []}]))[0])
        codes.add((await c.call("delete_object", TOKEN, record))[0])
    show("bad tables", sorted(codes))

    # Bad shapes from outside.
    shapes = [
        await c.call("create_object", TOKEN, [1, 2]),
        await c.call("create_object", TOKEN, dict(SERVICE, name="Front \"4\"", oid="twelve")),
        await c.call("update_object_2", TOKEN, key, "not an object", {}),
        await c.call("update_objects", TOKEN, [{"table": "service", "oid": "12", "patches": []}]),
        await c.call("update_objects", TOKEN, [{"table": "service", "oid": oid, "patches": {"op": "add"}}]),
    ]
    show("bad shapes", [code for code, _ in shapes])

    # Members of the wrong type or out of range: refused with the member named, no row written
    # (the test looks for "Typed" in the file).
    typed = []
    for member, value in (("port", "631"), ("port", -1), ("port", 2**63), ("oid", "twelve"), ("status", "online"),
                          ("tags", "blue"), ("name", 5)):
        code, _ = await c.call("create_object", TOKEN, {**SERVICE, "name": "Typed", member: value})
        typed.append(code == -32602 and '"%s"' % member in c.message or (member, code, c.message))
    for path, value in (("/port", "x"), ("/oid", "twelve"), ("/name", 5)):
        code, _ = await c.call("update_objects", TOKEN, [
            {"table": "service", "oid": oid, "patches": [{"op": "replace", "path": "/port", "value": 1}]},
            {"table": "service", "oid": oid, "patches": [{"op": "replace", "path": "/name", "value": "Typed"},
                                                         {"op": "replace", "path": path, "value": value}]}])
        typed.append(code == -32602 and '"%s"' % path[1:] in c.message or (path, code, c.message))
    code, _ = await c.call("update_object", TOKEN, dict(SERVICE, oid=oid, name="Typed", weight="heavy"))
    typed.append(code == -32602 and '"weight"' in c.message or ("weight", code, c.message))
    show("typed", [t for t in typed if t is not True], len(typed))

    show("clocks rise", all(a < b for a, b in zip(clocks, clocks[1:])), len(clocks))
    code, result = await c.call("revs", TOKEN, "nothing; DROP TABLE service", 0, 0)
    show("revs outside", code, result)

    # Left for the restart: a reservation never finalised.
    code, (left, _) = await c.call("reserve_object", TOKEN, "service")
    show("left reserved", left)


async def restart_phase(c):
    code, _ = await c.call("create_object", TOKEN, dict(SERVICE, name="Late", oid=RESERVED))
    show("finalise removed", code)


async def main():
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    extra = ["--log-markers", "server.database"] if PHASE == "restart" else []
    process = start(extra)
    try:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        async with websockets.connect("wss://127.0.0.1:9629/msgpackrpc", ssl=context, max_size=None) as ws:
            client = Client(ws)
            await (write_phase(client) if PHASE == "write" else restart_phase(client))
    finally:
        stop(process)
    with open(os.path.join(STATE, "olvaned-" + PHASE + ".log")) as log:
        for line in log:
            if "reserved object in" in line:
                show("log", line.split("reserved object in", 1)[1].strip())


if __name__ == "__main__":
    asyncio.run(main())
