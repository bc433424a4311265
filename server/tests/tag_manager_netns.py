"""The master's tags and rules from outside: the tag manager while the master runs, and what
a start on a keyed data file sets right.

    python3 tag_manager_netns.py OLVANED SQLCIPHER STATE

Runs inside a network namespace of its own (the test starts it under unshare -n) as root.
Clients are python3's websockets, msgpack and ssl on /msgpackrpc; a sync client holds its
data token across restarts. SQLCipher's shell writes into the keyed file what no client can
between the runs: duplicate and empty tags, wrong flags, a condition template by hand, a
renamed rule. Prints one line per finding ("label value ..."); the test compares them.
"""
import asyncio
import json
import os
import ssl
import subprocess
import sys
import time

import msgpack
import websockets

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from executor_client import Client, launch_master, test_machine as machine  # noqa: E402
from site_proof import login_proof, server_sha256  # noqa: E402
from keyed_file import KeyedFile  # noqa: E402

OLVANED, SHELL, STATE = sys.argv[1:4]
KEY = os.environ["OLVANE_SITE_KEY"]
DB_KEY = os.environ["OLVANE_DATABASE_KEY"]
DATA = os.path.join(STATE, "olvane", "data")
CONTEXT = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
CONTEXT.check_hostname = False
CONTEXT.verify_mode = ssl.CERT_NONE
URL = "wss://127.0.0.1:9629/msgpackrpc"
WAIT = 180
PREDEFINED = ["do not advertise", "group:olvane:administrators", "$guest", "subnet:224.0.0.251"]
IPP = "_ipp._tcp."
MDNS_TAG = "subnet:224.0.0.251"
MDNS_RULE = "Printer Sharing (mDNS)"
# Expected ERROR lines: the empty tag the shell wrote; the rule engine, which loads the rules
# at readiness, hearing afterwards of the old multicast-DNS rule removed before.
EXPECTED_ERRORS = ("deleting empty tag value", "could not find state for rule %s" % "Printer Sharing (mDNS)")
KEYED = KeyedFile(SHELL, DATA, DB_KEY)
sql, records, rewrite = KEYED.sql, KEYED.records, KEYED.rewrite


def show(label, *values):
    print(label, *values, flush=True)


def log_text(name):
    with open(os.path.join(STATE, name), errors="replace") as f:
        return f.read()


def unexpected_errors(name):
    return sum(1 for line in log_text(name).splitlines()
               if "ERROR" in line and not any(e in line for e in EXPECTED_ERRORS))


def start_master(log_name):
    return launch_master(OLVANED, STATE, os.path.join(STATE, log_name),
                         ["--log-markers", "server.master,server.tag_manager"])


def stop(process):
    process.terminate()
    process.wait(120)


def leaf(subject, value):
    return {"class": "condition_spec", "subject": subject, "operator": 4, "parameter_value": value}


def rule(name, *leaves):
    return {"table": "rule", "name": name, "action": 0, "enabled": True,
            "condition": {"class": "compound_condition_spec", "logical_operator": 0, "operands": list(leaves)}}


def service(name, tags):
    return {"table": "service", "name": name, "type": ["_ipp", "_tcp"], "port": 631, "tags": tags}


LOCATION = {k: 0.0 for k in ("latitude", "longitude", "altitude", "size", "horizontal_accuracy",
                              "vertical_accuracy")}


class Session:
    async def open(self):
        self.ws = await websockets.connect(URL, ssl=CONTEXT, max_size=None)
        self.c = Client(self.ws)
        proof = login_proof(KEY, server_sha256(self.ws))
        code, result = await self.c.call("login_root", 2, proof, [1, 0, 0], machine("py-admin", 1))
        assert code == 0, code
        self.token = result[0]
        return self

    async def create(self, record):
        code, result = await self.c.call("create_object", self.token, record)
        assert code == 0, (code, record)
        return result[0]

    async def delete(self, table, oid):
        code, _ = await self.c.call("delete_object", self.token, {"table": table, "oid": oid})
        assert code == 0, (code, table, oid)

    async def patch(self, table, oid, path, value):
        code, _ = await self.c.call("update_objects", self.token, [
            {"table": table, "oid": oid, "patches": [{"op": "replace", "path": path, "value": value}]}])
        assert code == 0, code

    async def sync(self, text):
        code, result = await self.c.call("sync", self.token, text)
        assert code == 0, code
        return result[0], result[1]

    async def table(self, scope):
        """{oid: record} of the live rows of `scope`, folded from a sync from clock 0."""
        _, events = await self.sync(json.dumps({"type": 1, "scopes": [scope], "clock": 0}, separators=(",", ":")))
        rows = {}
        for e in events:
            if e["action"] == 2:
                rows.pop(e["oid"], None)
            else:
                rows[e["oid"]] = e["value"]
        return rows

    async def tags(self):
        """value -> [(oid, destructible, visible)] of every stored tag."""
        out = {}
        for oid, r in (await self.table("tag")).items():
            out.setdefault(r.get("value"), []).append((oid, r.get("destructible"), r.get("visible")))
        return out

    async def wait_tags(self, test):
        deadline = time.monotonic() + WAIT
        while True:
            state = await self.tags()
            if test(state) or time.monotonic() > deadline:
                return state
            await asyncio.sleep(0.05)

    async def barrier(self, n):
        """Every change made before is counted once a tag made after it is stored: the master
        handles change events in order."""
        name = "barrier %d" % n
        oid = await self.create(service(name, [name]))
        await self.wait_tags(lambda s: name in s)
        await self.delete("service", oid)
        await self.wait_tags(lambda s: name not in s)


class SyncClient:
    """A client that keeps its data token and long-polls for what changed since."""

    async def open(self, scopes, clock=0):
        self.session = await Session().open()
        self.token = json.dumps({"type": 1, "scopes": scopes, "clock": clock}, separators=(",", ":"))
        self.removed = set()
        self.seen = set()
        return self

    async def wait_for(self, scope, oid, removal):
        deadline = time.monotonic() + WAIT
        while (scope, oid) not in (self.removed if removal else self.seen) and time.monotonic() < deadline:
            self.token, events = await self.session.sync(self.token)
            self.removed |= {(e["scope"], e["oid"]) for e in events if e["action"] == 2}
            self.seen |= {(e["scope"], e["oid"]) for e in events if e["action"] != 2}
        return (scope, oid) in (self.removed if removal else self.seen)

    async def wait_removal(self, scope, oid):
        return await self.wait_for(scope, oid, True)

    async def wait_seen(self, scope, oid):
        return await self.wait_for(scope, oid, False)


def flags(state, value):
    rows = state.get(value, [])
    return [len(rows)] + ([rows[0][1], rows[0][2]] if rows else [])


async def first_run():
    """The tag manager at work; leaves what the second run starts from."""
    admin = await Session().open()
    watcher = await SyncClient().open(["rule", "tag"])
    kept = {}
    state = await admin.tags()
    show("predefined 1", *[x for value in PREDEFINED for x in flags(state, value)])
    kept["templates"] = await admin.table("condition_template")

    # One tag per name, however many hold it; gone with the last holder.
    s1 = await admin.create(service("S1", ["blue"]))
    s2 = await admin.create(service("S2", ["blue"]))
    await admin.barrier(1)
    state = await admin.tags()
    show("blue rows", *flags(state, "blue"))
    blue = state["blue"][0][0]
    await admin.delete("service", s1)
    await admin.barrier(2)
    show("blue held", "blue" in await admin.tags())
    await admin.delete("service", s2)
    state = await admin.wait_tags(lambda s: "blue" not in s)
    show("blue removed", "blue" not in state, await watcher.wait_removal("tag", blue))

    # Names that are not destructible: counted once, never removed.
    for n in (3, 4):
        oid = await admin.create(service("S%d" % n, ["$x", "a:b"]))
        await admin.barrier(n * 10)
        await admin.delete("service", oid)
    await admin.barrier(5)
    state = await admin.tags()
    show("nondestructible", *flags(state, "$x"), *flags(state, "a:b"))

    # One update that replaces a name by another.
    s5 = await admin.create(service("S5", ["alpha"]))
    await admin.wait_tags(lambda s: "alpha" in s)
    await admin.patch("service", s5, "/tags", ["beta"])
    state = await admin.wait_tags(lambda s: "beta" in s and "alpha" not in s)
    log = log_text("master-1.log")
    added, expunged = log.find("tag 'beta' added to database"), log.find("tag 'alpha' expunged")
    show("replace", "beta" in state, "alpha" not in state, 0 <= added < expunged)

    # Rules count their tag conditions, users and subnets their tag sets.
    r1 = await admin.create(rule("Floor rule", leaf(0, IPP), leaf(6, "r-six"), leaf(7, "r-seven")))
    u1 = await admin.create({"table": "user", "provider": "System", "domain": "", "name": "ann",
                             "display_name": "Ann", "guid": "g-ann", "tags": ["u-tag"]})
    n1 = await admin.create({"table": "subnet", "address": [10, 1, 0, 0], "location": LOCATION,
                             "tags": ["n-tag"]})
    names = ("r-six", "r-seven", "u-tag", "n-tag")
    state = await admin.wait_tags(lambda s: all(n in s for n in names))
    made = all(n in state for n in names)
    await admin.delete("rule", r1)
    await admin.delete("user", u1)
    await admin.delete("subnet", n1)
    state = await admin.wait_tags(lambda s: not any(n in s for n in names))
    show("rule user subnet", made, not any(n in state for n in names))

    # A name matches only itself: releasing "a_b" keeps "axb" and "A_B".
    for name in ("axb", "A_B"):
        await admin.create(service("keep " + name, [name]))
    held = await admin.create(service("S6", ["a_b"]))
    await admin.wait_tags(lambda s: "a_b" in s)
    await admin.delete("service", held)
    state = await admin.wait_tags(lambda s: "a_b" not in s)
    show("exact", "a_b" not in state, "axb" in state, "A_B" in state)

    # What the next start sets right: the generated multicast-DNS rule, one changed by hand
    # (renamed to the generated name by the shell later), and tags the shell spoils.
    kept["mdns rule"] = await admin.create(rule(MDNS_RULE, leaf(0, IPP), leaf(7, MDNS_TAG)))
    kept["changed rule"] = await admin.create(rule("Changed (mDNS)", leaf(0, IPP), leaf(7, MDNS_TAG),
                                                   leaf(6, "lobby")))
    await admin.create(service("S7", ["dup", "flagme"]))
    state = await admin.wait_tags(lambda s: all(n in s for n in ("dup", "flagme", "lobby")))
    kept["dup"] = state["dup"][0][0]
    kept["flagme"] = state["flagme"][0][0]
    kept["guest"] = state["$guest"][0][0]
    # The watcher's token once it has the rule: a client from before the restart.
    await watcher.wait_seen("rule", kept["mdns rule"])
    kept["token"] = watcher.token
    await admin.ws.close()
    await watcher.session.ws.close()
    return kept


def spoil_file(kept):
    columns = "deflated, created_logical, modified_logical, tags, value, visible, destructible"
    for _ in range(2):
        sql(f'INSERT INTO tag ({columns}) SELECT {columns} FROM tag WHERE oid = {kept["dup"]};')
    tags = records("tag")
    guest = tags[kept["guest"]]
    guest["visible"] = True
    rewrite("tag", kept["guest"], guest, visible=1)
    flagme = tags[kept["flagme"]]
    flagme["visible"] = False
    flagme["destructible"] = False
    rewrite("tag", kept["flagme"], flagme, visible=0, destructible=0)
    empty = dict(flagme, value="")
    sql(f"INSERT INTO tag ({columns}) VALUES (X'{msgpack.packb(empty).hex()}', "
        f"{empty['created_logical']}, {empty['modified_logical']}, '', '', 1, 1);")
    kept["empty"] = int(sql("SELECT max(oid) FROM tag;")[0])
    template = next(iter(records("condition_template").values()))
    by_hand = dict(template, subject=999, subject_label="by hand")
    sql(f"INSERT INTO condition_template (deflated, created_logical, modified_logical, tags) VALUES "
        f"(X'{msgpack.packb(by_hand).hex()}', {template['created_logical']}, {template['modified_logical']}, '');")


def rename_changed_rule(kept):
    record = records("rule")[kept["changed rule"]]
    record["name"] = MDNS_RULE
    rewrite("rule", kept["changed rule"], record, name=MDNS_RULE)


def templates_line(label, before, after):
    subjects = sorted(r.get("subject") for r in after.values())
    show(label, subjects == sorted(r.get("subject") for r in before.values()),
         len(subjects) == len(set(subjects)), 999 not in subjects, not (set(before) & set(after)))


async def second_run(kept):
    log = "master-2.log"
    master = start_master(log)
    try:
        admin = await Session().open()
        state = await admin.tags()
        text = log_text(log)
        show("duplicates", [oid for oid, _, _ in state.get("dup", [])] == [kept["dup"]],
             text.count("duplicate tag 'dup'("), "duplicate tag 'dup'(%d)" % kept["dup"] in text)
        show("predefined 2", *[x for value in PREDEFINED for x in flags(state, value)])
        show("empty", "" not in state, "deleting empty tag value, oid %d" % kept["empty"] in text)
        revisions = []
        for oid in (kept["guest"], kept["flagme"]):
            code, result = await admin.c.call("revs", admin.token, "tag", oid, 0)
            revisions.append(code == 0 and len(result[0]) > 0)
        show("flags", *flags(state, "$guest")[1:], *flags(state, "flagme")[1:], *revisions)
        rules = await admin.table("rule")
        show("mdns rule", kept["mdns rule"] not in rules, kept["changed rule"] in rules,
             "found rule '%s' (oid %d), deleting" % (MDNS_RULE, kept["mdns rule"]) in text)
        # A client from before the restart hears of the removal.
        watcher = await SyncClient().open(["rule"])
        watcher.token = kept["token"]
        show("mdns removal", await watcher.wait_removal("rule", kept["mdns rule"]))
        kept["templates 2"] = await admin.table("condition_template")
        templates_line("templates 2", kept["templates"], kept["templates 2"])
        await admin.ws.close()
        await watcher.session.ws.close()
    finally:
        stop(master)
    show("errors 2", unexpected_errors(log))


async def third_run(kept):
    log = "master-3.log"
    master = start_master(log)
    try:
        admin = await Session().open()
        rules = await admin.table("rule")
        show("changed rule", kept["changed rule"] in rules,
             "found rule named '%s' (oid %d), but not recognized as original" % (MDNS_RULE, kept["changed rule"])
             in log_text(log))
        templates_line("templates 3", kept["templates 2"], await admin.table("condition_template"))
        await admin.ws.close()
    finally:
        stop(master)
    show("errors 3", unexpected_errors(log))


async def main():
    master = start_master("master-1.log")
    try:
        kept = await first_run()
    finally:
        stop(master)
    show("errors 1", unexpected_errors("master-1.log"))
    spoil_file(kept)
    await second_run(kept)
    rename_changed_rule(kept)
    await third_run(kept)


subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
asyncio.run(main())
