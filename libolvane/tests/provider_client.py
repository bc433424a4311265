"""A directory and print provider client of the tests: python3's websockets and msgpack speak
to the conductor peer, which binds the test providers beside its conductor.

    python3 provider_client.py PORT PATH

PATH is "/jsonrpc" (JSON text frames) or "/msgpackrpc" (msgpack binary frames), over wss with
the peer's own certificate. Prints one line per request: a label, the response's members
("keys=...") and its error code (0 without one), and for some requests what their result held.
"""
import asyncio
import json
import ssl
import sys

import msgpack
import websockets

PORT, PATH = sys.argv[1], sys.argv[2]
BINARY = PATH == "/msgpackrpc"


def users(r):
    return "users=" + ",".join(f"{u['name']}:{u['oid']}" for u in r[0])


def one_user(r):
    return f"table={r[0]['table']} oid={r[0]['oid']} name={r[0]['name']}"


async def main():
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    async with websockets.connect(f"wss://127.0.0.1:{PORT}{PATH}", ssl=context) as ws:
        counter = 0

        async def call(label, method, params, show=None):
            nonlocal counter
            counter += 1
            message = {"jsonrpc": "2.0", "method": method, "params": params, "id": counter}
            await ws.send(msgpack.packb(message) if BINARY else json.dumps(message))
            data = await asyncio.wait_for(ws.recv(), 10)
            reply = msgpack.unpackb(data, raw=False) if isinstance(data, bytes) else json.loads(data)
            if reply.get("id") != counter:
                print(label, "wrong id", reply.get("id"))
            error = reply.get("error", {})
            line = f"{label} keys={','.join(sorted(reply))} code={error.get('code', 0)}"
            if error:
                line += f" message={error.get('message')}"
            if show:
                line += " " + show(reply.get("result"))
            print(line, flush=True)
            return reply

        d = "/directory/"
        await call("lookup_users", d + "lookup_users", ["local"], users)
        await call("lookup_users-nobody", d + "lookup_users", ["nobody"])
        await call("lookup_groups", d + "lookup_groups", ["local"], lambda r: f"groups={','.join(r[0])}")
        await call("lookup_user_by_name", d + "lookup_user_by_name", ["local", "bob"], one_user)
        await call("authenticate_user", d + "authenticate_user", ["local", "alice", "alice-pw"], one_user)
        await call("authenticate_user-wrong", d + "authenticate_user", ["local", "alice", "wrong"], one_user)
        await call("authenticate_user_with_address", d + "authenticate_user_with_address",
                   ["local", [127, 0, 0, 1]], one_user)
        await call("authenticate_user_with_pin", d + "authenticate_user_with_pin", ["local", "918273"], one_user)
        await call("create_user-7", d + "create_user", [7, {"table": "user", "oid": 0, "name": "carol"}])
        await call("delete_user", d + "delete_user", ["local", {"table": "user", "oid": 12, "name": "dave"}])
        # One wrong type for each row of the binding's type table.
        for method, params in [
            ("create_user", ["local", "carol"]),
            ("delete_user", [7, {"name": "dave"}]),
            ("lookup_users", [7]),
            ("lookup_groups", [None]),
            ("lookup_user_by_name", ["local", 5]),
            ("authenticate_user", ["local", "alice", 5]),
            ("authenticate_user_with_address", ["local", {"a": 127}]),
            ("authenticate_user_with_pin", ["local", 918273]),
        ]:
            await call(method + "-mistyped", d + method, params)

        found = await call("print-lookup", "/print/lookup", [],
                           lambda r: "printers=" + ",".join(f"{p['name']}:{p['oid']}" for p in r[0]))
        await call("print-string", "/print/print", ["Lobby"])
        await call("print-two", "/print/print", [found["result"][0][0], found["result"][0][1]])
        await call("print", "/print/print", [found["result"][0][0]])


asyncio.run(main())
