"""A repeater's relay as agent_intake_netns_test plays it: "/ipp/" requests to the agent over
"/msgpackrpc" (python3 websockets and msgpack), one connection for the whole run.

    python3 agent_intake_client.py AGENT_PORT

Reads one JSON request a line on standard input and answers each with one line
"reply " + JSON:

    {"op": "call", "method", "params"}          -> {"code", "result"}
    {"op": "send", "uri", "size", "fill", "last"}
                                                -> {"code"}   "/ipp/send_document" with `size`
                                                   bytes of value `fill`, as a msgpack bin
    {"op": "forge", "kind", "user", "token"}    -> {"token"}  a token the site never signed:
       "unsigned" (no "mac"), "bad-mac" (a made-up one), "altered" (`token` with its user
       replaced and its "mac" kept); OLVANE_TOKEN_KEY comes from the environment
"""
import asyncio
import base64
import json
import os
import ssl
import sys

import msgpack
import websockets

AGENT_PORT = int(sys.argv[1])
TOKEN_KEY = os.environ["OLVANE_TOKEN_KEY"].encode()
CONTEXT = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
CONTEXT.check_hostname = False
CONTEXT.verify_mode = ssl.CERT_NONE


def scramble(data):
    return base64.b64encode(bytes(b ^ TOKEN_KEY[i % len(TOKEN_KEY)] for i, b in enumerate(data))).decode()


def unscramble(text):
    data = base64.b64decode(text)
    return bytes(b ^ TOKEN_KEY[i % len(TOKEN_KEY)] for i, b in enumerate(data))


def forge(kind, user, token):
    if kind == "altered":
        record = json.loads(unscramble(token))
        record["user"] = user
    else:
        record = {"user": user, "administrator": True, "address": [0, 0, 0, 0], "subnet": [0, 0, 0, 0],
                  "expiration_date": 4102444800}
        if kind == "bad-mac":
            record["mac"] = "00" * 32
    return scramble(json.dumps(record, separators=(",", ":")).encode())


async def main():
    # No keep-alive pings: the agent is in the test's process, whose loop turns only while the
    # test waits for it, and a phase without the relay can outlast the pings' time-out.
    async with websockets.connect(f"wss://127.0.0.1:{AGENT_PORT}/msgpackrpc", ssl=CONTEXT, max_size=None,
                                  ping_interval=None) as ws:
        counter = 0

        async def call(method, params):
            nonlocal counter
            counter += 1
            await ws.send(msgpack.packb({"jsonrpc": "2.0", "method": method, "id": counter, "params": params},
                                        use_bin_type=True))
            while True:
                reply = msgpack.unpackb(await asyncio.wait_for(ws.recv(), 180), raw=False)
                if reply.get("id") == counter:
                    break
            return (reply["error"]["code"] if "error" in reply else 0), reply.get("result")

        print("ready", flush=True)
        loop = asyncio.get_running_loop()
        while True:
            line = await loop.run_in_executor(None, sys.stdin.readline)
            if not line:
                return
            request = json.loads(line)
            op = request["op"]
            if op == "call":
                code, result = await call(request["method"], request["params"])
                answer = {"code": code, "result": result}
            elif op == "send":
                data = bytes([request["fill"]]) * request["size"]
                code, _ = await call("/ipp/send_document", [request["uri"], data, request["last"]])
                answer = {"code": code}
            elif op == "forge":
                answer = {"token": forge(request["kind"], request["user"], request.get("token", ""))}
            else:
                answer = {"error": "unknown op " + op}
            print("reply " + json.dumps(answer), flush=True)


asyncio.run(main())
