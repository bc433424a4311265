"""Another agent for agent_release_netns_test and release_push_bench: python3's websockets and
msgpack serving "/msgpackrpc" over TLS with a certificate of its own.

    python3 agent_release_stand_in.py PORT FOLDER

It logs in to the master on 127.0.0.1:9629 as an agent (its login proof names its own
certificate, so the master pins it for its agent service), stores its `_olvane-agent._tcp`
service (addresses 127.0.0.1, port PORT) and one printer service of its own ("Far Printer",
provider "Far"), and prints "ready AGENT_OID PRINTER_OID". Its master connection stays open.

Then it answers "/conductor/login_token" (any token; the last one is kept per connection) and
"/ipp/send_document" [job URI, bytes, last]: each chunk is appended to FOLDER/<job oid>; a
first chunk starting with b"%REFUSE" is refused with -32602. After the last chunk it prints
"pushed OID SIZES LASTS SHA256 TOKEN" (sizes and flags comma-separated), after a refusal
"refused OID". It ends when its standard input closes.
"""
import asyncio
import hashlib
import os
import ssl
import subprocess
import sys

import msgpack
import websockets

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from site_proof import login_proof, server_sha256  # noqa: E402

PORT, FOLDER = int(sys.argv[1]), sys.argv[2]
MAC = bytes([2, 0, 0, 0, 0, 0x42])
CLIENT = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
CLIENT.check_hostname = False
CLIENT.verify_mode = ssl.CERT_NONE


async def call(ws, number, method, *params):
    await ws.send(msgpack.packb({"jsonrpc": "2.0", "method": "/conductor/" + method, "id": number,
                                 "params": list(params)}))
    while True:
        reply = msgpack.unpackb(await asyncio.wait_for(ws.recv(), 120), raw=False)
        if reply.get("id") == number:
            break
    if "error" in reply:
        raise RuntimeError("%s refused: %s" % (method, reply["error"]))
    return reply.get("result", [])


async def register(own_sha256):
    ws = await websockets.connect("wss://127.0.0.1:9629/msgpackrpc", ssl=CLIENT, max_size=None)
    machine = {"name": "far-agent", "display_name": "far-agent",
               "nifs": [{"name": "eth0", "display_name": "eth0", "mac_address": MAC,
                         "ip_address": [127, 0, 0, 1], "flags": 1}]}
    proof = login_proof(os.environ["OLVANE_SITE_KEY"], server_sha256(ws), own_sha256)
    token = (await call(ws, 1, "login_root", 3, proof, [1, 0, 0], machine))[0]
    agent = (await call(ws, 2, "create_object", token,
                        {"table": "service", "name": "far-agent", "type": ["_olvane-agent", "_tcp"],
                         "port": PORT, "addresses": [[127, 0, 0, 1]], "mac_addresses": [MAC]}))[0]
    printer = (await call(ws, 3, "create_object", token,
                          {"table": "service", "name": "Far Printer", "type": ["_ipp", "_tcp"], "port": 631,
                           "agent": agent, "printer": {"name": "Far Printer", "provider": "Far"}}))[0]
    # A login marks the machine's agent service, pin and all, once the service exists.
    again = await websockets.connect("wss://127.0.0.1:9629/msgpackrpc", ssl=CLIENT, max_size=None)
    proof = login_proof(os.environ["OLVANE_SITE_KEY"], server_sha256(again), own_sha256)
    await call(again, 1, "login_root", 3, proof, [1, 0, 0], machine)
    return (ws, again), agent, printer


class Push:
    def __init__(self):
        self.sizes, self.lasts, self.digest = [], [], hashlib.sha256()


async def serve(ws, *_):
    token, pushes = "", {}
    try:
        async for data in ws:
            message = msgpack.unpackb(data, raw=False)
            method, params = message.get("method", ""), message.get("params", [])
            reply = {"jsonrpc": "2.0", "id": message.get("id"), "result": []}
            if method == "/conductor/login_token":
                token = params[0] if params else ""
                reply["result"] = [{}]
            elif method == "/ipp/send_document":
                oid = params[0].rsplit("/", 1)[-1]
                chunk, last = bytes(params[1] or b""), bool(params[2])
                push = pushes.setdefault(oid, Push())
                if not push.sizes and chunk.startswith(b"%REFUSE"):
                    del pushes[oid]
                    reply = {"jsonrpc": "2.0", "id": message.get("id"),
                             "error": {"code": -32602, "message": "refused"}}
                    print("refused", oid, flush=True)
                else:
                    push.sizes.append(len(chunk))
                    push.lasts.append(int(last))
                    push.digest.update(chunk)
                    with open(os.path.join(FOLDER, oid), "ab") as f:
                        f.write(chunk)
                    if last:
                        del pushes[oid]
                        print("pushed", oid, ",".join(map(str, push.sizes)), ",".join(map(str, push.lasts)),
                              push.digest.hexdigest(), token or "-", flush=True)
            else:
                reply = {"jsonrpc": "2.0", "id": message.get("id"),
                         "error": {"code": -32601, "message": "not here"}}
            await ws.send(msgpack.packb(reply))
    except websockets.exceptions.ConnectionClosed:
        pass


async def main():
    cert, key = os.path.join(FOLDER, "stand-in.crt"), os.path.join(FOLDER, "stand-in.key")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj",
                    "/CN=far-agent", "-keyout", key, "-out", cert], check=True, capture_output=True)
    with open(cert) as f:
        own_sha256 = hashlib.sha256(ssl.PEM_cert_to_DER_cert(f.read())).hexdigest()
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    async with websockets.serve(serve, "127.0.0.1", PORT, ssl=context, max_size=None):
        logins, agent, printer = await register(own_sha256)
        print("ready", agent, printer, flush=True)
        await asyncio.get_running_loop().run_in_executor(None, sys.stdin.read)
        for ws in logins:
            await ws.close()


asyncio.run(main())
