"""Who is calling, from outside a role: python3's websockets and msgpack on /msgpackrpc, and
http.client on /rpcbridge.

    python3 daemon_callers.py PORT TOKEN EXPIRED_TOKEN

Talks to the role on 127.0.0.1:PORT and prints one line per finding ("label value ...").
After "holding" it keeps its logged-in connection open until a line arrives on standard
input, then closes it and prints "closed".
"""
import asyncio
import http.client
import json
import ssl
import sys

import msgpack
import websockets

PORT, TOKEN, EXPIRED = int(sys.argv[1]), sys.argv[2], sys.argv[3]
MACHINE = {"name": "py-client", "display_name": "py-client"}
CONTEXT = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
CONTEXT.check_hostname = False
CONTEXT.verify_mode = ssl.CERT_NONE


def show(label, *values):
    print(label, *values, flush=True)


class Client:
    def __init__(self, ws):
        self.ws = ws
        self.counter = 0

    async def call(self, method, *params):
        """(error code or 0, result)."""
        self.counter += 1
        message = {"jsonrpc": "2.0", "method": method, "id": self.counter, "params": list(params)}
        await self.ws.send(msgpack.packb(message))
        reply = msgpack.unpackb(await asyncio.wait_for(self.ws.recv(), 120), raw=False)
        assert reply.get("id") == self.counter, reply
        return (reply["error"]["code"] if "error" in reply else 0), reply.get("result")

    async def code(self, method, *params):
        return (await self.call(method, *params))[0]


async def connect():
    return Client(await websockets.connect(f"wss://127.0.0.1:{PORT}/msgpackrpc", ssl=CONTEXT, max_size=None))


def bridge(method, *params):
    """The error code (or 0) of one request POSTed to /rpcbridge."""
    conn = http.client.HTTPConnection("127.0.0.1", PORT, timeout=120)
    body = json.dumps({"jsonrpc": "2.0", "method": method, "id": 1, "params": list(params)})
    conn.request("POST", "/rpcbridge", body, {"Content-Type": "application/json"})
    reply = json.loads(conn.getresponse().read())
    conn.close()
    return reply["error"]["code"] if "error" in reply else 0


async def main():
    first = await connect()
    show("before", await first.code("/daemon/whoami"))
    # Refused logins leave the connection without a caller.
    for label, token in (("bad token", "not a token"), ("expired", EXPIRED)):
        show(label, await first.code("/conductor/login_token", token, MACHINE), await first.code("/daemon/whoami"))
    show("wrong types", await first.code("/conductor/login_token", 5, MACHINE))

    code, result = await first.call("/conductor/login_token", TOKEN, MACHINE)
    show("login", code, bool(result and result[0]), result[1] if result else None)
    code, result = await first.call("/daemon/whoami")
    show("whoami", code, result)

    # Another connection of the same client, and a POST with no connection at all, have none.
    second = await connect()
    show("other connection", await second.code("/daemon/whoami"))
    await second.ws.close()
    show("bridge", bridge("/daemon/whoami"), bridge("/conductor/login_token", TOKEN, MACHINE),
         bridge("/daemon/whoami"))
    show("still", await first.code("/daemon/whoami"))

    show("holding")
    await asyncio.get_running_loop().run_in_executor(None, sys.stdin.readline)
    await first.ws.close()
    show("closed")


asyncio.run(main())
