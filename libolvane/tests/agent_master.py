#!/usr/bin/python3
"""A master for the application tests: msgpack-RPC over a WebSocket over TLS on port 9629.

    python3 agent_master.py TOKEN [--refuse N] [--port P] [--sync] [--refuse-machine]
                            [--fail-sync-token N] [--any-login]

Answers login_root with TOKEN (the text of an auth token the test made) after refusing the
first N with authentication failed (-32002), and any whose text is not a proof of the site key
($OLVANE_SITE_KEY) for its session (server/tests/site_proof.py: over the digest of this
master's certificate) the same way; with --any-login it answers every login_root with TOKEN,
as a master that does not hold the site key would. login_machine with TOKEN and a user named
after the machine
(refused with -32002 under --refuse-machine); and the object requests with made-up oids and
clocks. Prints "READY" once listening, then one line per received call, in arrival order:

    call login_root [3, "site", [2, 5, 3707]] machine=NAME
    call create_object token=issued table=job
    call noop token=none
    call login_machine machine=NAME

where the login's text shows as "site" for a proof of the site key for this session ("site+cert"
when it names the role's own certificate), "key" for the key itself, "none" when empty, else
"other" (never the text itself); token is "issued" for TOKEN, "none" when the call carries no token, otherwise the text;
sync requests show their sync token as "arg=TEXT", update_sync_token its sync token, add,
scope and address, and whether the location is all zeros. create_sync_token answers "s0", after
refusing the first N (--fail-sync-token) with -32006 and the text "refused"; its call line is
followed by "detail create_sync_token [scopes, address, location]". With --sync, the sync requests are answered
from SYNC_SCRIPT below, one entry per request, and held unanswered once it is used up (as a
master without changes holds them); without it every sync request is held.
A line "close" on standard input closes every open connection ("closed" is printed); a
connection that the agent closes prints "disconnected";
the end of standard input ends the master. Run only inside a network namespace of the
test's own: it listens on every address of the namespace.
"""
import argparse
import asyncio
import hashlib
import hmac
import json
import os
import ssl
import subprocess
import sys
import tempfile

import msgpack
import websockets

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "server", "tests"))
from site_proof import login_proof  # noqa: E402

SITE_KEY = os.environ.get("OLVANE_SITE_KEY", "")

TOKEN_METHODS = {"create_object", "reserve_object", "update_object", "update_object_2", "delete_object",
                 "create_sync_token", "sync", "update_sync_token"}


# The SHA-256 of this master's certificate, which a role's proof must cover.
OWN_SHA256 = ""


def make_context(folder):
    global OWN_SHA256
    key, cert = os.path.join(folder, "key.pem"), os.path.join(folder, "cert.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-sha256", "-nodes", "-days", "1",
                    "-subj", "/CN=master", "-keyout", key, "-out", cert],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    with open(cert) as f:
        OWN_SHA256 = hashlib.sha256(ssl.PEM_cert_to_DER_cert(f.read())).hexdigest()
    return context


def proves_site_key(text):
    """(whether `text` is a proof of the site key for a session with this master, whether it
    names the role's own certificate)"""
    if not SITE_KEY or not isinstance(text, str) or text.count(":") != 2:
        return False, False
    own = text.split(":")[1]
    try:
        expected = login_proof(SITE_KEY, OWN_SHA256, own)
    except ValueError:
        return False, False
    return hmac.compare_digest(text, expected), own != ""


def shown_text(text):
    if text == "":
        return "none"
    if text == SITE_KEY:
        return "key"
    proved, named = proves_site_key(text)
    return ("site+cert" if named else "site") if proved else "other"


def describe(method, params):
    if method == "login_machine":
        machine = params[0] if params and isinstance(params[0], dict) else {}
        return f"machine={machine.get('name', '?')}"
    if method == "login_root":
        machine = params[3].get("name", "") if len(params) > 3 and isinstance(params[3], dict) else "?"
        shown = list(params[:3])
        if len(shown) > 1:
            shown[1] = shown_text(shown[1])
        return f"{json.dumps(shown)} machine={machine}"
    if method in TOKEN_METHODS or method == "noop":
        if not params or method not in TOKEN_METHODS:
            token = "none" if not params else "params=" + json.dumps(params, default=repr)
        else:
            token = "issued" if params[0] == ARGS.token else f"other:{params[0]}"
        line = f"token={token}"
        if method == "update_sync_token":
            location = params[5] if len(params) > 5 else None
            zero = isinstance(location, dict) and bool(location) and not any(location.values())
            return line + " " + json.dumps(params[1:5], default=list) + f" zero_location={zero}"
        if method in TOKEN_METHODS and len(params) > 1:
            record = params[1]
            line += f" table={record.get('table')}" if isinstance(record, dict) else f" arg={record}"
        return line
    return json.dumps(params, default=repr)


def record(table, oid, clock, name):
    r = {"table": table, "oid": oid, "created": 0, "modified": 0, "tags": [], "created_logical": clock,
         "modified_logical": clock, "name": name}
    if table == "service":
        r["type"] = ["_ipp", "_tcp"]
    if table == "configuration":
        r["admin_password_hash"] = "5baa61e4c9b93f3f0682250b6cf8331b7ee68fd8"
    if table == "job":
        r.update({"provider": "system", "source": {"oid": 40, "address": [10, 0, 0, 9]}, "dest": 33})
    return r


def entry(action, scope, oid, value):
    return {"action": action, "scope": scope, "oid": oid, "value": value}


def removal(scope, oid, trash_oid):
    trash = {"table": "trash", "oid": trash_oid, "created": 0, "modified": 0, "created_logical": 9,
             "modified_logical": 9, "tags": [], "deleted_logical": 9, "type": scope, "ooid": oid}
    return entry(2, scope, oid, {"trash": trash})


# (table, oid), the job last: it names user 40.
SYNCED = [("configuration", 1), ("rule", 2), ("service", 3), ("user", 40), ("subnet", 5), ("message", 6),
          ("host", 7), ("tag", 8), ("condition_template", 9), ("job", 45)]

# Each entry: (error code or None, next sync token, events).
SYNC_SCRIPT = [
    (None, "s1", [entry(0, t, oid, record(t, oid, 5, "a")) for t, oid in SYNCED]),
    (-32000, "s1x", None),
    (None, "s3", [entry(0, "trash", 800, removal("job", 0, 800)["value"]["trash"]),
                  entry(1, "printer", 3, record("service", 3, 6, "x")),
                  entry(3, "service", 3, record("service", 3, 6, "y"))] +
                 [entry(1, t, oid, record(t, oid, 6, "b")) for t, oid in SYNCED]),
    (-32006, "", None),
    (None, "s4", "not an array"),
    (None, "s5", [removal(t, oid, 900 + n) for n, (t, oid) in enumerate(reversed(SYNCED))] +
                 [removal("service", 0, 999)]),
]


class master:
    def __init__(self):
        self.refusals_left = ARGS.refuse
        self.connections = set()
        self.next_oid = 1000
        self.script = list(SYNC_SCRIPT) if ARGS.sync else []
        self.sync_token_failures_left = ARGS.fail_sync_token
        self.closed_here = set()

    def answer(self, method, params):
        """(error code or None, result array)"""
        if method == "login_root":
            if not ARGS.any_login and (len(params) < 2 or not proves_site_key(params[1])[0]):
                return -32002, None
            if self.refusals_left > 0:
                self.refusals_left -= 1
                return -32002, None
            return None, [ARGS.token, {"table": "user", "oid": 45, "name": "root"}]
        if method == "login_machine":
            if ARGS.refuse_machine:
                return -32002, None
            machine = params[0] if params and isinstance(params[0], dict) else {}
            name = str(machine.get("name", ""))
            return None, [ARGS.token, {"table": "user", "oid": 46, "provider": "machine", "domain": "",
                                       "name": name, "display_name": name, "guid": "machine:" + name}]
        if method == "create_sync_token":
            if self.sync_token_failures_left > 0:
                self.sync_token_failures_left -= 1
                return -32006, ["refused"]
            return None, ["s0"]
        if method == "update_sync_token":
            return None, ["s2"]
        if method == "sync":
            if not self.script:
                return "hold", None
            code, token, events = self.script.pop(0)
            # A refusal carries its token as well: -32000's is the one to refresh.
            return code, [token, events]
        if method in ("create_object", "reserve_object", "update_object", "update_object_2"):
            self.next_oid += 1
            return None, [self.next_oid, self.next_oid - 999]
        return None, []

    async def serve(self, ws, path=None):
        self.connections.add(ws)
        try:
            async for data in ws:
                message = msgpack.unpackb(data, raw=False) if isinstance(data, bytes) else json.loads(data)
                method = message.get("method", "").removeprefix("/conductor/")
                params = message.get("params", [])
                print("call", method, describe(method, params), flush=True)
                if method == "create_sync_token":
                    print("detail", method, json.dumps(params[1:], default=list), flush=True)
                if "id" not in message:
                    continue
                code, result = self.answer(method, params)
                if code == "hold":
                    continue
                reply = {"jsonrpc": "2.0", "id": message["id"]}
                if result is not None:
                    reply["result"] = result
                if code is not None:
                    reply["error"] = {"code": code, "message": "refused"}
                await ws.send(msgpack.packb(reply))
        except websockets.ConnectionClosed:
            pass
        finally:
            if ws not in self.closed_here:
                print("disconnected", flush=True)
            self.connections.discard(ws)

    async def close_all(self):
        self.closed_here.update(self.connections)
        for ws in list(self.connections):
            await ws.close()
        print("closed", flush=True)


async def main():
    state = master()
    with tempfile.TemporaryDirectory() as folder:
        context = make_context(folder)
    loop = asyncio.get_running_loop()
    ended = loop.create_future()

    def on_input():
        line = sys.stdin.readline()
        if not line:
            loop.remove_reader(sys.stdin.fileno())
            if not ended.done():
                ended.set_result(None)
        elif line.strip() == "close":
            asyncio.ensure_future(state.close_all())

    loop.add_reader(sys.stdin.fileno(), on_input)
    async with websockets.serve(state.serve, None, ARGS.port, ssl=context, max_size=1 << 20):
        print("READY", flush=True)
        await ended


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("token")
    parser.add_argument("--refuse", type=int, default=0)
    parser.add_argument("--port", type=int, default=9629)
    parser.add_argument("--sync", action="store_true")
    parser.add_argument("--refuse-machine", action="store_true")
    parser.add_argument("--fail-sync-token", type=int, default=0)
    parser.add_argument("--any-login", action="store_true")
    ARGS = parser.parse_args()
    asyncio.run(main())
