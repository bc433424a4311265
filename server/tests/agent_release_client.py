"""Releases asked over "/msgpackrpc", for agent_release_netns_test:

    python3 agent_release_client.py PORT

Each line on standard input is a JSON array [token or "", job URI, destination URI, options];
the client opens a connection of its own, logs in there with the token (none for ""), calls
"/ipp/release_job" and prints "code N". A line ["send", token, job URI, text, last] calls
"/ipp/send_document" with the text's UTF-8 bytes instead, as another agent pushes a released
job. It prints "ready" first.
"""
import asyncio
import json
import ssl
import sys

import msgpack
import websockets

PORT = int(sys.argv[1])
CONTEXT = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
CONTEXT.check_hostname = False
CONTEXT.verify_mode = ssl.CERT_NONE


async def call(ws, number, method, *params):
    await ws.send(msgpack.packb({"jsonrpc": "2.0", "method": method, "id": number, "params": list(params)}))
    reply = msgpack.unpackb(await asyncio.wait_for(ws.recv(), 120), raw=False)
    return reply["error"]["code"] if "error" in reply else 0


async def logged_in(token, method, *params):
    # No keep-alive pings: the agent turns its loop only while the test waits for it.
    async with websockets.connect(f"wss://127.0.0.1:{PORT}/msgpackrpc", ssl=CONTEXT, max_size=None,
                                  ping_interval=None) as ws:
        if token:
            login = await call(ws, 1, "/conductor/login_token", token, {"name": "py", "display_name": "py"})
            if login != 0:
                return "login %d" % login
        return "%d" % await call(ws, 2, method, *params)


def ask(line):
    if line[0] == "send":
        _, token, job, text, last = line
        return logged_in(token, "/ipp/send_document", job, text.encode(), last)
    token, job, dest, options = line
    return logged_in(token, "/ipp/release_job", job, dest, options)


print("ready", flush=True)
for line in sys.stdin:
    print("code", asyncio.run(ask(json.loads(line))), flush=True)
