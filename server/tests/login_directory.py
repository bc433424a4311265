"""A directory provider for the login tests: python3's websockets and msgpack serve
"/directory/" calls on wss://127.0.0.1:PORT/msgpackrpc (msgpack binary frames, a
certificate made with openssl(1) into a temporary folder).

    python3 login_directory.py

Prints the port and the SHA-256 of its certificate (hex) on a line of its own, then one line
per call: "call METHOD PLUGIN ARG", where ARG is the user name, the address or the created
user's name; passwords and PINs are never printed. Serves until its standard input ends.

As an agent does, it answers "/directory/" calls only on a connection that logged in first
("/conductor/login_token", not printed); the others get -32008 (their line is printed).

What each plug-in answers:
- "refuser" refuses everything with -32002;
- "corp" knows carol (password "carol-pw", PIN "4711", guid "GUID-CAROL", tag
  "group:corp:staff") and dave (password "dave-pw", address 10.0.0.5, guid "GUID-DAVE");
  a wrong password gets -32003, an unknown name -32020; it creates any user but "nobody-new",
  which it refuses with -32008;
- any other plug-in knows nobody (-32020) and creates every user.
"""
import asyncio
import hashlib
import os
import ssl
import subprocess
import sys
import tempfile

import msgpack
import websockets
import websockets.exceptions

USERS = {
    "carol": {"password": "carol-pw", "pin": "4711", "guid": "GUID-CAROL", "tags": ["group:corp:staff"],
              "display_name": "Carol C."},
    "dave": {"password": "dave-pw", "address": [10, 0, 0, 5], "guid": "GUID-DAVE", "tags": [],
             "display_name": "Dave D."},
}


def record(name):
    u = USERS[name]
    return {"table": "user", "oid": 0, "provider": "corp", "domain": "", "name": name,
            "display_name": u["display_name"], "guid": u["guid"], "tags": u["tags"]}


def answer(method, params):
    """(result list, error code)"""
    plugin = params[0] if params else None
    if plugin == "refuser":
        return None, -32002
    if method == "create_user":
        return ([], 0) if not (plugin == "corp" and params[1].get("name") == "nobody-new") else (None, -32008)
    if plugin != "corp":
        return None, -32020
    if method == "authenticate_user":
        name, password = params[1], params[2]
        if name not in USERS:
            return None, -32020
        return ([record(name)], 0) if USERS[name]["password"] == password else (None, -32003)
    if method == "authenticate_user_with_pin":
        for name, u in USERS.items():
            if u.get("pin") == params[1]:
                return [record(name)], 0
        return None, -32020
    if method == "authenticate_user_with_address":
        for name, u in USERS.items():
            if u.get("address") == list(params[1]):
                return [record(name)], 0
        return None, -32020
    return None, -32601


def shown(method, params):
    if method == "authenticate_user":
        return params[1]
    if method == "authenticate_user_with_address":
        return ".".join(str(b) for b in params[1])
    if method == "create_user":
        return params[1].get("name", "")
    return ""


async def serve(ws, *_):
    # The logins drop their connection once answered, without a closing handshake.
    try:
        await answer_all(ws)
    except websockets.exceptions.ConnectionClosed:
        pass


async def answer_all(ws):
    logged_in = False
    async for data in ws:
        message = msgpack.unpackb(data, raw=False)
        if message.get("method") == "/conductor/login_token":
            logged_in = bool(message.get("params"))
            await ws.send(msgpack.packb({"jsonrpc": "2.0", "id": message.get("id"), "result": [{}]}))
            continue
        method = message.get("method", "").removeprefix("/directory/")
        params = message.get("params", [])
        print("call", method, params[0] if params else "", shown(method, params), flush=True)
        result, code = answer(method, params) if logged_in else (None, -32008)
        reply = {"jsonrpc": "2.0", "id": message.get("id")}
        if code == 0:
            reply["result"] = result
        else:
            reply["error"] = {"code": code, "message": "refused"}
        await ws.send(msgpack.packb(reply))


async def main():
    folder = tempfile.mkdtemp(prefix="olvane-login-directory-")
    cert, key = os.path.join(folder, "cert.pem"), os.path.join(folder, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj",
                    "/CN=127.0.0.1", "-keyout", key, "-out", cert], check=True, capture_output=True)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    async with websockets.serve(serve, "127.0.0.1", 0, ssl=context) as server:
        der = ssl.PEM_cert_to_DER_cert(open(cert).read())
        print(server.sockets[0].getsockname()[1], hashlib.sha256(der).hexdigest(), flush=True)
        loop = asyncio.get_running_loop()
        await loop.run_in_executor(None, sys.stdin.read)
    for f in (cert, key):
        os.unlink(f)
    os.rmdir(folder)


asyncio.run(main())
