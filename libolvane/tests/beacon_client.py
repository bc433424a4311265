"""A beacon client of the tests: python3's websockets speaks JSON-RPC to the conductor peer.

    python3 beacon_client.py PORT

Prints one line per request: a label, the response's members and its error code (0 without
one), and for discover the devices' names and tx_power values.
"""
import asyncio
import json
import ssl
import sys

import websockets

PORT = sys.argv[1]
SERVICE = {"table": "service", "oid": 31, "name": "Lobby printer", "type": "_ipp._tcp", "port": 631}


async def main():
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    async with websockets.connect(f"wss://127.0.0.1:{PORT}/jsonrpc", ssl=context) as ws:
        counter = 0

        async def call(label, method, params):
            nonlocal counter
            counter += 1
            await ws.send(json.dumps({"jsonrpc": "2.0", "method": "/beacon/" + method, "params": params,
                                      "id": counter}))
            reply = json.loads(await asyncio.wait_for(ws.recv(), 10))
            code = reply["error"]["code"] if "error" in reply else 0
            line = f"{label} keys={','.join(sorted(reply))} code={code}"
            result = reply.get("result")
            if method == "discover" and result is not None:
                shape = "[[" + ",".join(type(d).__name__ for d in result[0]) + "]]" if len(result) == 1 else "?"
                line += f" shape={shape} " + " ".join(f"{d['name']}:{d['tx_power']}" for d in result[0])
            print(line, flush=True)
            return reply

        reply = await call("discover", "discover", [])
        lobby = reply["result"][0][0]
        await call("configure", "configure", [lobby, SERVICE])
        await call("configure-string", "configure", [lobby, "Lobby printer"])
        await call("configure-refused", "configure", [dict(lobby, uuid="refuse"), SERVICE])


asyncio.run(main())
