"""The site's own records seen from another network namespace: who may write them, who reads
the secrets.

    python3 master_access_netns.py OLVANED STATE ADMIN_TOKEN USER_TOKEN

Runs as root inside a network namespace of its own (the test starts it under unshare -n): the
master's side. A second namespace (held by `unshare -n sleep`) is the client's side, joined by
a veth pair: 10.95.0.1 (master) and 10.95.0.2 (client). The client (`client` mode of this
script, run there with nsenter; python3's websockets, msgpack and ssl over wss) holds two
tokens signed with the site key: an administrator's and a user's, as an agent issues them.
Prints one line per finding ("label value ..."); the test compares them.
"""
import asyncio
import hashlib
import os
import re
import ssl
import subprocess
import sys

import msgpack
import websockets

MASTER_ADDRESS, CLIENT_ADDRESS = "10.95.0.1", "10.95.0.2"
WAIT = 180
DENIED = -32008
META_TYPE = ["_dns-meta-service", "_udp"]
ADMINISTRATORS = "group:olvane:administrators"


def show(label, *values):
    print(label, *values, flush=True)


def walk(key, step):
    return {"element": 12, "key": key, "next": step}


def assign(value):
    return {"element": 1, "value": value}


ALWAYS = {"element": 0, "value": True}


class Peer:
    """One wss connection that calls with one token; replies are read by id, so that a held
    sync can wait while other calls go on."""

    def __init__(self, ws, token):
        self.ws, self.token, self.counter, self.replies = ws, token, 0, {}

    async def send(self, method, *params):
        self.counter += 1
        message = {"jsonrpc": "2.0", "method": "/conductor/" + method, "id": self.counter,
                   "params": [self.token, *params]}
        await self.ws.send(msgpack.packb(message))
        return self.counter

    async def receive(self, ident):
        """(code, message, result) of request `ident`."""
        while ident not in self.replies:
            reply = msgpack.unpackb(await asyncio.wait_for(self.ws.recv(), WAIT), raw=False)
            self.replies[reply.get("id")] = reply
        reply = self.replies.pop(ident)
        error = reply.get("error") or {}
        return error.get("code", 0), error.get("message", ""), reply.get("result", [])

    async def call(self, method, *params):
        code, _, result = await self.receive(await self.send(method, *params))
        return code, result

    async def sync(self, scopes, clock=0):
        text = '{"type":1,"scopes":%s,"clock":%d}' % (str(sorted(scopes)).replace("'", '"'), clock)
        code, result = await self.call("sync", text)
        assert code == 0, code
        return result[0], result[1]

    async def records(self, table):
        """{oid: record} of every stored row of `table` now."""
        stored = {}
        for event in (await self.sync([table]))[1]:
            if event["action"] == 2:
                stored.pop(event["oid"], None)
            else:
                stored[event["oid"]] = event["value"]
        return stored


async def connect(token):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    ws = await websockets.connect(f"wss://{MASTER_ADDRESS}:9629/msgpackrpc", ssl=context, max_size=None)
    return Peer(ws, token)


def digest_ops(revisions, path):
    """The values of every operation on `path` in the revisions' diffs."""
    return [op.get("value") for r in revisions for op in (r.get("diffs") or []) if op.get("path") == path]


async def client_side(admin_token, user_token):
    admin, user = await connect(admin_token), await connect(user_token)
    (config_oid, config), = (await admin.records("configuration")).items()
    real = config["admin_password_hash"]
    show("admin reads", bool(re.fullmatch("[0-9a-f]{40}", real)))
    seen = (await user.records("configuration"))[config_oid]
    show("user reads", seen["admin_password_hash"], seen["site_name"] == config["site_name"])

    meta_oid = next(o for o, r in (await admin.records("service")).items() if r["type"] == META_TYPE)
    meta = (await admin.records("service"))[meta_oid]
    code, (printer, _) = await admin.call("create_object", {"table": "service", "name": "Front Desk",
                                                            "type": ["_ipp", "_tcp"], "port": 631})
    code, (ann, _) = await admin.call("create_object", {"table": "user", "provider": "olvane", "domain": "",
                                                        "name": "ann", "display_name": "Ann", "guid": "g-ann"})
    rules = sorted(await admin.records("rule"))

    # What a user's token asked the master to do before: rename the site and set the digest.
    owned = hashlib.sha1(b"owned").hexdigest()
    renamed = dict(config, table="configuration", oid=config_oid, site_name="Owned", admin_password_hash=owned)
    key = {"table": "configuration", "oid": config_oid}
    patch = [{"op": "replace", "path": "/site_name", "value": "Owned"},
             {"op": "replace", "path": "/admin_password_hash", "value": owned}]
    harmless = {"table": "service", "oid": printer, "patches": [{"op": "replace", "path": "/port", "value": 632}]}
    site = [
        await user.call("create_object", dict(renamed, oid=0)),
        await user.call("reserve_object", "configuration"),
        await user.call("update_object", renamed),
        await user.call("update_object_2", key, ALWAYS, walk("site_name", assign("Owned"))),
        await user.call("update_object_2", key, ALWAYS, assign(renamed)),
        await user.call("update_objects", [dict(key, patches=patch)]),
        # one refused update refuses its whole batch
        await user.call("update_objects", [harmless, dict(key, patches=patch)]),
        await user.call("delete_object", key),
    ]
    show("site refused", [code for code, _ in site])

    meta_key = {"table": "service", "oid": meta_oid}
    others = [
        await user.call("create_object", {"table": "rule", "name": "Owned", "text": "(defrule owned =>)"}),
        await user.call("reserve_object", "rule"),
        await user.call("create_object", {"table": "service", "name": "_owned._tcp.", "type": META_TYPE, "port": 0}),
        await user.call("update_object", dict(meta, table="service", oid=meta_oid, name="_owned._tcp.")),
        await user.call("update_object_2", meta_key, ALWAYS, walk("name", assign("_owned._tcp."))),
        # an ordinary service turned into a meta service
        await user.call("update_objects", [{"table": "service", "oid": printer, "patches": [
            {"op": "replace", "path": "/type", "value": META_TYPE}]}]),
        await user.call("delete_object", meta_key),
    ]
    show("rules and meta refused", [code for code, _ in others])

    ann_key = {"table": "user", "oid": ann}
    users = [
        await user.call("create_object", {"table": "user", "provider": "olvane", "domain": "", "name": "bob",
                                          "display_name": "Bob", "guid": "g-bob", "password": "pw"}),
        await user.call("update_object_2", ann_key, ALWAYS, walk("pin", assign("1234"))),
        await user.call("update_objects", [dict(ann_key, patches=[{"op": "add", "path": "/password",
                                                                   "value": "pw"}])]),
        await user.call("create_object", {"table": "user", "provider": "olvane", "domain": "", "name": "eve",
                                          "display_name": "Eve", "guid": "g-eve", "tags": [ADMINISTRATORS]}),
        await user.call("update_objects", [dict(ann_key, patches=[{"op": "replace", "path": "/tags",
                                                                   "value": [ADMINISTRATORS]}])]),
    ]
    show("user secrets refused", [code for code, _ in users])

    after = (await admin.records("configuration"))
    services = await admin.records("service")
    users_now = await admin.records("user")
    show("unchanged", list(after) == [config_oid], after[config_oid]["site_name"] == config["site_name"],
         after[config_oid]["admin_password_hash"] == real, services[meta_oid] == meta,
         services[printer]["type"], services[printer]["port"], sorted(await admin.records("rule")) == rules,
         sorted(u["name"] for u in users_now.values()), users_now[ann].get("tags"))

    # Ordinary objects stay a user's to write.
    allowed = [
        (await user.call("create_object", {"table": "service", "name": "Back Office", "type": ["_ipp", "_tcp"],
                                           "port": 631}))[0],
        (await user.call("update_objects", [harmless]))[0],
        (await user.call("update_object_2", ann_key, ALWAYS, walk("display_name", assign("Ann B."))))[0],
    ]
    show("user writes", allowed)

    # Nobody deletes the configuration; an administrator's second one is the first.
    show("admin delete", *(await admin.receive(await admin.send("delete_object", key)))[:2])
    code, (existing, _) = await admin.call("create_object", dict(config, table="configuration", oid=0,
                                                                 site_name="Second"))
    show("second configuration", code, existing == config_oid)
    code, (existing, _) = await admin.call("reserve_object", "configuration")
    show("second reservation", code, existing == config_oid)
    show("configurations", list(await admin.records("configuration")) == [config_oid])

    # The old digest stays in the history: only an administrator reads it. A held sync of the
    # user's is answered with the change, masked.
    clock_text, _ = await user.sync(["configuration"])
    held = await user.send("sync", clock_text)
    code, _ = await admin.call("set_admin_password", "changed-pw")
    code, _, (next_text, events) = await user.receive(held)
    show("held sync", code, sorted({e["value"].get("admin_password_hash") for e in events
                                    if e["scope"] == "configuration"}))
    code, _ = await admin.call("update_objects", [dict(key, patches=[{"op": "replace", "path": "/site_name",
                                                                      "value": "Renamed"}])])
    code, (as_user,) = await user.call("revs", "configuration", 0, 0)
    code, (as_admin,) = await admin.call("revs", "configuration", 0, 0)
    show("revs user", sorted(set(digest_ops(as_user, "/admin_password_hash"))),
         digest_ops(as_user, "/site_name") == digest_ops(as_admin, "/site_name") != [])
    show("revs admin", real in digest_ops(as_admin, "/admin_password_hash"), "***" in str(as_admin))
    current = (await admin.records("configuration"))[config_oid]["admin_password_hash"]
    show("admin digest", current == hashlib.sha1(b"changed-pw").hexdigest())
    await admin.ws.close()
    await user.ws.close()


if len(sys.argv) > 1 and sys.argv[1] == "client":
    asyncio.run(client_side(sys.argv[2], sys.argv[3]))
    sys.exit(0)

# --- the master's side ------------------------------------------------------------------

OLVANED, STATE, ADMIN_TOKEN, USER_TOKEN = sys.argv[1:5]
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from executor_client import launch_master  # noqa: E402
from netns_support import clients_namespace  # noqa: E402


def main():
    holder, inside = clients_namespace(MASTER_ADDRESS, CLIENT_ADDRESS)
    log_path = os.path.join(STATE, "master.log")
    try:
        master = launch_master(OLVANED, STATE, log_path)
        try:
            client = subprocess.run(inside + [sys.executable, os.path.abspath(__file__), "client", ADMIN_TOKEN,
                                              USER_TOKEN], capture_output=True, text=True, timeout=WAIT * 3)
            sys.stdout.write(client.stdout)
            if client.returncode != 0:
                show("client failed", client.returncode, client.stderr[-3000:])
        finally:
            master.terminate()
            show("stopped", master.wait(120))
        with open(log_path, errors="replace") as f:
            log = f.read()
        # The refusals are logged; no digest of the passwords the test set is.
        show("log", "is no administrator" in log, hashlib.sha1(b"owned").hexdigest() in log,
             hashlib.sha1(b"changed-pw").hexdigest() in log)
    finally:
        holder.kill()
        holder.wait()


main()
