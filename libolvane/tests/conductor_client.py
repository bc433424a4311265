"""A conductor client of the tests: python3's websockets and msgpack speak to a conductor peer.

    python3 conductor_client.py PORT PATH

PATH is "/jsonrpc" (JSON text frames) or "/msgpackrpc" (msgpack binary frames), over wss with
the peer's own certificate. Its role login proves the site key ($OLVANE_SITE_KEY) over that
session, as server/tests/site_proof.py makes the proof. Prints one line per request: a label,
the response's members ("keys=...") and its error code (0 without one), and for some requests
what their result held.
"""
import asyncio
import json
import os
import ssl
import sys

import msgpack
import websockets

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "server", "tests"))
from site_proof import login_proof, server_sha256  # noqa: E402

PORT, PATH = sys.argv[1], sys.argv[2]
BINARY = PATH == "/msgpackrpc"
MACHINE = {"name": "python-client"}


async def main():
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    async with websockets.connect(f"wss://127.0.0.1:{PORT}{PATH}", ssl=context) as ws:
        counter = 0

        async def call(label, method, params=None, show=None):
            nonlocal counter
            counter += 1
            message = {"jsonrpc": "2.0", "method": "/conductor/" + method, "id": counter}
            if params is not None:
                message["params"] = params
            await ws.send(msgpack.packb(message) if BINARY else json.dumps(message))
            data = await asyncio.wait_for(ws.recv(), 10)
            reply = msgpack.unpackb(data, raw=False) if isinstance(data, bytes) else json.loads(data)
            if reply.get("id") != counter:
                print(label, "wrong id", reply.get("id"))
            code = reply["error"]["code"] if "error" in reply else 0
            line = f"{label} keys={','.join(sorted(reply))} code={code}"
            if show:
                line += " " + show(reply.get("result"))
            print(line, flush=True)
            return reply

        await call("noop-absent", "noop")
        await call("noop-empty", "noop", [])
        login = await call("login_user", "login_user", ["alice", "alice-pw", "", MACHINE],
                           lambda r: f"token={type(r[0]).__name__} oid={r[1]['oid']} name={r[1]['name']}")
        token = login["result"][0]
        await call("login_user-refused", "login_user", ["mallory", "guess", "", MACHINE],
                   lambda r: f"token={r[0] != ''} name={r[1]['name']}")
        await call("sync-integer", "sync", [token, 5])
        await call("sync-three", "sync", [token, "s", "extra"])
        await call("update_sync_token-text-bool", "update_sync_token", [token, "s", "true", "scope", [], {}])
        proof = login_proof(os.environ["OLVANE_SITE_KEY"], server_sha256(ws))
        await call("login_root", "login_root", [258, proof, [2, "5", 3707], MACHINE])
        await call("subscribe", "subscribe", [token, ["a", 7], "/events"], lambda r: f"result={r}")
        await call("archives", "archives", [token, "jobs", 0, 1500000000], lambda r: f"count={len(r[0])}")
        await call("archives-overflow", "archives", [token, "jobs", 0, 2 ** 62])
        await call("discover-none", "discover", [token, "ipp://none/"])
        await call("create_object-exists", "create_object", [token, {"name": "exists"}], lambda r: f"result={r}")
        await call("nslookup-empty-token", "nslookup", ["", "localhost."])
        await call("nslookup-garbage-token", "nslookup", ["garbage", "localhost."])
        await call("set_admin_password-not-admin", "set_admin_password", [token, "new-pw"])


asyncio.run(main())
