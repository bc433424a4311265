"""Job documents at agent A from outside: a role client of the master (executor_client's
Session) makes the jobs and writes their files into A's spool folder, then python3's
websockets and msgpack ask A's "/msgpackrpc" for slices, and http.client its "/rpcbridge".

    python3 agent_documents_client.py SPOOL GUEST_TOKEN EXPIRED_TOKEN

Runs in A's network namespace: the master and A answer on 127.0.0.1 and on 10.77.0.1, and a
connection to 10.77.0.1 is no loopback peer. Prints one line per finding ("label value ...")
and "job LABEL OID" for every job made.
"""
import asyncio
import json
import os
import random
import ssl
import sys
import time

import msgpack
import websockets

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from agent_support import bridge, forged_token  # noqa: E402
from executor_client import Session  # noqa: E402

SPOOL, GUEST, EXPIRED = sys.argv[1:4]
SITE_KEY = os.environ["OLVANE_SITE_KEY"]
TOKEN_KEY = os.environ["OLVANE_TOKEN_KEY"]
A = "10.77.0.1"
B = "10.77.0.2"
MACHINE = {"name": "py-docs", "display_name": "py-docs"}
CONTEXT = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
CONTEXT.check_hostname = False
CONTEXT.verify_mode = ssl.CERT_NONE
WAIT = 180
MiB = 1024 * 1024

# label: (size of the file at A or None for none, the accepting agent's address, file name)
JOBS = {
    "empty": (0, A, None), "one": (1, A, None), "slice": (64000, A, None), "three": (128001, A, None),
    "big": (5000000, A, None), "caller": (10, A, None), "missing": (None, A, None), "local": (None, B, None),
    "escape": (None, A, ".."), "started": (100000, A, None),
}


def show(label, *values):
    print(label, *values, flush=True)


class Rpc:
    """One WebSocket to A's "/msgpackrpc"."""

    async def open(self, address):
        # No keep-alive pings: the agent turns its loop only while the test waits for it.
        self.ws = await websockets.connect(f"wss://{address}:9631/msgpackrpc", ssl=CONTEXT, max_size=None,
                                           ping_interval=None)
        self.counter = 0
        return self

    async def call(self, method, *params):
        self.counter += 1
        await self.ws.send(msgpack.packb({"jsonrpc": "2.0", "method": method, "id": self.counter,
                                          "params": list(params)}))
        reply = msgpack.unpackb(await asyncio.wait_for(self.ws.recv(), 120), raw=False)
        return (reply["error"]["code"] if "error" in reply else 0), reply.get("result") or []

    async def document(self, resource, offset, size):
        """(code, bytes, last)."""
        code, result = await self.call("/ipp/get_document", resource, offset, size)
        return code, bytes(result[0]) if result else b"", result[1] if len(result) > 1 else None

    async def close(self):
        await self.ws.close()


async def wait_for(condition):
    deadline = time.monotonic() + WAIT
    while True:
        value = await condition()
        if value or time.monotonic() > deadline:
            return value
        await asyncio.sleep(0.1)


async def make_jobs(session):
    user = await session.create({"table": "user", "provider": "olvane", "domain": "", "name": "ann",
                                 "display_name": "Ann", "guid": "docs-ann"})
    jobs, contents = {}, {}
    for label, (size, host, name) in JOBS.items():
        code, (oid, _) = await session.c.call("reserve_object", session.token, "job")
        assert code == 0, code
        filename = name or "job-%d.pdf" % oid
        if size is not None:
            contents[label] = random.Random(oid).randbytes(size)
            with open(os.path.join(SPOOL, filename), "wb") as f:
                f.write(contents[label])
        await session.create({"table": "job", "oid": oid, "provider": "system", "dest": 7, "state": 3,
                              "resource": "ipp://%s:9631/jobs/%d" % (host, oid), "filename": filename,
                              "source": {"oid": user, "address": [10, 77, 0, 2]}})
        jobs[label] = oid
        show("job", label, oid)
    return jobs, contents


async def main():
    session = await Session().open("127.0.0.1", SITE_KEY, "py-docs", 7)
    jobs, contents = await make_jobs(session)
    role_token = session.token

    def uri(label):
        return "ipp://%s:9631/jobs/%d" % (A, jobs[label])

    # A learns the jobs and the role's host by synchronisation.
    local = await Rpc().open("127.0.0.1")
    synced = await wait_for(lambda: _code_is(local.document(uri("three"), 0, 1), 0))
    role = await Rpc().open(A)
    await role.call("/conductor/login_token", role_token, MACHINE)
    known = await wait_for(lambda: _code_is(role.document(uri("caller"), 0, 1), 0))
    show("synced", bool(synced), bool(known))

    # The cases of one role's connection: code, size of the bytes, last, bytes as in the file.
    three, big = contents["three"], contents["big"]
    rows = []
    for label, resource, offset, size, expected in (
            ("whole", uri("three"), 0, 200000, three),
            ("middle", uri("three"), 64000, 64000, three[64000:128000]),
            ("at end", uri("three"), len(three), 10, b""),
            ("beyond", uri("three"), len(three) + 1, 10, b""),
            ("capped", uri("big"), 0, 4000000, big[:MiB]),
            ("tail", uri("big"), len(big) - 10, 2 ** 32 - 1, big[-10:]),
            ("empty file", uri("empty"), 0, 64000, b""),
            ("bad resource", "ipp://%s:9631/printers/x" % A, 0, 10, b""),
            ("not a uri", "::", 0, 10, b""),
            ("unknown job", "ipp://%s:9631/jobs/987654321" % A, 0, 10, b""),
            ("missing file", uri("missing"), 0, 10, b""),
            ("escaping name", uri("escape"), 0, 10, b"")):
        code, data, last = await role.document(resource, offset, size)
        rows.append([label, code, len(data), last, data == expected])
    show("documents", json.dumps(rows))

    # Who may ask: the caller job's document through each kind of caller.
    async def over(address, token=None):
        rpc = await Rpc().open(address)
        login = (await rpc.call("/conductor/login_token", token, MACHINE))[0] if token else None
        code = (await rpc.document(uri("caller"), 0, 10))[0]
        await rpc.close()
        return [login, code]

    show("callers", json.dumps([
        ["none", *await over(A)], ["guest", *await over(A, GUEST)], ["forged", *await over(A, forged_token(TOKEN_KEY))],
        ["expired", *await over(A, EXPIRED)], ["role", *await over(A, role_token)],
        ["loopback", *await over("127.0.0.1")],
        ["bridge", bridge(A, 9631, "/ipp/get_document", uri("caller"), 0, 10)[0]], ["bridge loopback", bridge("127.0.0.1", 9631, "/ipp/get_document", uri("caller"), 0, 10)[0]]]))
    for rpc in (local, role):
        await rpc.close()
    await session.ws.close()


async def _code_is(call, wanted):
    return (await call)[0] == wanted


asyncio.run(main())
