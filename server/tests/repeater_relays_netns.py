"""The repeater's relayed conductor calls and its subscriptions through the installed program,
in the namespaces of repeater_netns.py: `olvaned --master` in m, `olvaned --repeater` in r and a
client on c (python3 websockets and msgpack) that reaches the master only through r.

    python3 repeater_relays_netns.py OLVANED STATE

Runs as root inside a network namespace of its own (the test starts it under unshare -n).
OLVANE_SITE_KEY, OLVANE_TOKEN_KEY and OLVANE_DATABASE_KEY come from the environment. Tokens of
the site are asked of the test as the users' oids become known (repeater_netns.mint).

The client compares what r answers with what the master answers to the same call (its
connection to the master is routed through r); subscribes as a user and sees the jobs written
at the master for that user, and a published event; restarts the master with a relayed call
waiting. Prints one line per finding ("label value ..."); the test compares them.

    python3 repeater_relays_netns.py --client

is that client, in c: one JSON request a line on standard input, one line "reply " + JSON for
each (see Client below).
"""
import asyncio
import collections
import http.client
import json
import os
import re
import ssl
import subprocess
import sys

import msgpack
import websockets

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import agent_support  # noqa: E402
from agent_support import Scenario, read, show, stop, wait_until  # noqa: E402
from repeater_netns import MASTER, REPEATER_B, REPEATER_PORT, Topology, mint  # noqa: E402

CONTEXT = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
CONTEXT.check_hostname = False
CONTEXT.verify_mode = ssl.CERT_NONE
WAIT = 180


# --- the client, in c -------------------------------------------------------------------------

class Connection:
    """One WebSocket to a role's "/msgpackrpc": responses by id, notifications in order."""

    def __init__(self, ws):
        self.ws, self.counter, self.waiting, self.notes = ws, 0, {}, []
        self.responses = collections.Counter()
        self.reader = asyncio.create_task(self.read())

    async def read(self):
        try:
            async for raw in self.ws:
                message = msgpack.unpackb(raw, raw=False)
                if "method" in message:
                    self.notes.append(message)
                elif "id" in message:
                    self.responses[message["id"]] += 1
                    waiter = self.waiting.get(message["id"])
                    if waiter is not None and not waiter.done():
                        waiter.set_result(message)
        except websockets.ConnectionClosed:
            pass

    async def send(self, method, params, notification=False):
        message = {"jsonrpc": "2.0", "method": method, "params": params}
        if notification:
            await self.ws.send(msgpack.packb(message, use_bin_type=True))
            return None
        self.counter += 1
        message["id"] = self.counter
        self.waiting[self.counter] = asyncio.get_running_loop().create_future()
        await self.ws.send(msgpack.packb(message, use_bin_type=True))
        return self.counter

    async def answer(self, ident):
        reply = await asyncio.wait_for(asyncio.shield(self.waiting[ident]), WAIT)
        return (reply["error"]["code"] if "error" in reply else 0), reply.get("result")


async def client_main():
    """Requests: {"op": "open", "name", "url"}; {"op": "call", "name", "method", "params"} ->
    {"code", "result"}; {"op": "send", ...} -> {"id"} and {"op": "await", "name", "id"} ->
    {"code", "result"} for a call answered later; {"op": "notify", "name", "method", "params"};
    {"op": "notes", "name", "method", "count"} -> {"notes"}: the first param of each
    notification of `method` once there are `count` (or what came in WAIT seconds);
    {"op": "responses", "name", "id"} -> {"count"}: responses seen for the id;
    {"op": "close", "name"}; {"op": "bridge", "host", "port", "method", "params"} -> {"code"}:
    one request POSTed to "/rpcbridge"."""
    connections = {}
    loop = asyncio.get_running_loop()
    while True:
        line = await loop.run_in_executor(None, sys.stdin.readline)
        if not line:
            return
        request = json.loads(line)
        op = request["op"]
        c = connections.get(request.get("name"))
        answer = {}
        if op == "open":
            ws = await websockets.connect(request["url"], ssl=CONTEXT, max_size=None, ping_interval=None)
            connections[request["name"]] = Connection(ws)
        elif op in ("call", "send"):
            ident = await c.send(request["method"], request["params"])
            if op == "send":
                answer = {"id": ident}
            else:
                code, result = await c.answer(ident)
                answer = {"code": code, "result": result}
        elif op == "await":
            code, result = await c.answer(request["id"])
            answer = {"code": code, "result": result}
        elif op == "notify":
            await c.send(request["method"], request["params"], notification=True)
        elif op == "notes":
            def of_method():
                return [n["params"][0] for n in c.notes if n["method"] == request["method"]]
            for _ in range(WAIT * 10):
                if len(of_method()) >= request["count"]:
                    break
                await asyncio.sleep(0.1)
            answer = {"notes": of_method()}
        elif op == "responses":
            answer = {"count": c.responses[request["id"]]}
        elif op == "close":
            await c.ws.close()
        elif op == "bridge":
            conn = http.client.HTTPSConnection(request["host"], request["port"], timeout=WAIT, context=CONTEXT)
            body = json.dumps({"jsonrpc": "2.0", "method": request["method"], "id": 1, "params": request["params"]})
            conn.request("POST", "/rpcbridge", body, {"Content-Type": "application/json"})
            reply = json.loads(conn.getresponse().read())
            conn.close()
            answer = {"code": reply["error"]["code"] if "error" in reply else 0}
        print("reply " + json.dumps(answer, default=repr), flush=True)


# --- the scenario -----------------------------------------------------------------------------

class Client:
    """The client program in namespace c."""

    def __init__(self, scenario, topology, env):
        self.process = scenario.track(subprocess.Popen(
            [*topology.inside("c"), sys.executable, os.path.abspath(__file__), "--client"], env=env,
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True))

    def ask(self, **request):
        self.process.stdin.write(json.dumps(request) + "\n")
        self.process.stdin.flush()
        while True:
            line = self.process.stdout.readline()
            if not line:
                raise RuntimeError("the client ended")
            if line.startswith("reply "):
                return json.loads(line[len("reply "):])

    def call(self, name, method, *params):
        answer = self.ask(op="call", name=name, method=method, params=list(params))
        return answer["code"], answer["result"]



def bare(table, oid, **members):
    return dict(members, table=table, oid=oid, created=0, modified=0, created_logical=0, modified_logical=0, tags=[])


def make(client, token, table, **members):
    """Reserves and creates one object through r: (reserve code, create code, oid)."""
    code, result = client.call("r", "/conductor/reserve_object", token, table)
    oid = result[0] if code == 0 else 0
    created, _ = client.call("r", "/conductor/create_object", token, bare(table, oid, **members))
    return code, created, oid


def user_members(name):
    return {"provider": "olvane", "domain": "", "name": name, "display_name": name.title(), "guid": "guid-" + name}


def job_members(name, sender):
    return {"name": name, "provider": "system", "source": {"oid": sender, "address": [10, 0, 2, 5]}, "dest": 33}


def run_scenario(olvaned, state):
    env = agent_support.environment(state, DBUS_SYSTEM_BUS_ADDRESS="unix:path=/nonexistent")
    scenario = Scenario(olvaned, state, env)
    topology = Topology()
    try:
        def start_master(log_name):
            process = topology.start(scenario, "m", ["--master", "--log-markers", "server.master"], "M", log_name)
            topology.wait_answers("r", MASTER, agent_support.MASTER_PORT, process)
            return process

        master = start_master("master.log")
        # r's resolver asks the master's wide-area DNS server: its own resolv.conf, mounted in a
        # mount namespace of its own.
        resolv = os.path.join(state, "resolv.conf")
        with open(resolv, "w") as f:
            f.write("nameserver %s\n" % MASTER)
        wrapper = os.path.join(state, "olvaned-own-resolv")
        with open(wrapper, "w") as f:
            f.write("#!/bin/sh\nexec unshare -m sh -c 'mount --bind \"$1\" /etc/resolv.conf && shift && exec \"$@\"' "
                    "sh %s %s \"$@\"\n" % (resolv, olvaned))
        os.chmod(wrapper, 0o755)
        repeater = topology.start(Scenario(wrapper, state, env), "r",
                                  ["--repeater", "--log-markers", "server.repeater,libolvane.application.peer"], "R",
                                  "repeater.log")
        scenario.track(repeater)
        repeater_log = os.path.join(state, "repeater.log")
        ready = wait_until(lambda: "setting up complete bindings..." in read(repeater_log) or
                           repeater.poll() is not None)
        show("ready", bool(ready) and repeater.poll() is None)

        client = Client(scenario, topology, env)
        client.ask(op="open", name="r", url="wss://%s:%d/msgpackrpc" % (REPEATER_B, REPEATER_PORT))
        client.ask(op="open", name="m", url="wss://%s:%d/msgpackrpc" % (MASTER, agent_support.MASTER_PORT))
        admin = mint(1, True)

        # Answered at r, alike.
        here, there = client.call("r", "/conductor/four11"), client.call("m", "/conductor/four11")
        show("four11", here[0], here == there, json.dumps(here[1][4]))
        show("noop", client.call("r", "/conductor/noop")[0])
        location = {"latitude": 1.0, "longitude": 2.0, "altitude": 0.0, "size": 1.0, "horizontal_accuracy": 0.0,
                    "vertical_accuracy": 0.0}
        show("update_location", client.call("r", "/conductor/update_location", admin, location)[0],
             client.call("m", "/conductor/update_location", admin, location)[0])
        kdig = wait_until(lambda: subprocess.run(
            [*topology.inside("r"), "kdig", "@" + MASTER, "+short", "+timeout=5", "+retry=2", "master.server.olvane.",
             "A"], capture_output=True, text=True).stdout.split())
        code, found = client.call("r", "/conductor/nslookup", admin, "master.server.olvane.")
        ours = [".".join(str(b) for b in a) for a in (found[0] if code == 0 else [])]
        show("nslookup", code, len(ours) > 0 and sorted(ours) == sorted(kdig), " ".join(ours))
        # A name the server does not know: its refusal as -32016, no addresses; kdig's status beside.
        status = re.search(r"status: (\w+)", subprocess.run(
            [*topology.inside("r"), "kdig", "@" + MASTER, "+timeout=5", "+retry=2", "nowhere.invalid.", "A"],
            capture_output=True, text=True).stdout)
        show("nslookup unknown", *client.call("r", "/conductor/nslookup", admin, "nowhere.invalid."),
             status.group(1) if status else None)

        # Relayed writes: created at the master, refusals come back as the master gives them.
        alice = make(client, admin, "user", **user_members("alice"))
        bob = make(client, admin, "user", **user_members("bob"))
        show("users", alice[0], alice[1], bob[0], bob[1])
        precondition = {"element": 12, "key": "name", "next": {"element": 1, "value": "nobody"}}
        mutator = {"element": 12, "key": "display_name", "next": {"element": 1, "value": "X"}}
        key = {"table": "user", "oid": alice[2]}
        conflict = [client.call(name, "/conductor/update_object_2", admin, key, precondition, mutator)
                    for name in ("r", "m")]
        invalid = [client.call(name, "/conductor/create_object", admin, bare("user", 0, name="nameless"))
                   for name in ("r", "m")]
        show("refusals", conflict[0][0], conflict[0] == conflict[1], invalid[0][0], invalid[0] == invalid[1])

        # A user's subscription: its own jobs written at the master, and a published event.
        alice_token = mint(alice[2])
        for name in ("s1", "s2"):
            client.ask(op="open", name=name, url="wss://%s:%d/msgpackrpc" % (REPEATER_B, REPEATER_PORT))
        show("subscribe", *client.call("s1", "/conductor/subscribe", alice_token,
                                       ["job", "a/notification/b", "bogus"], "/notifications/7"))
        show("only unknown names", *client.call("s2", "/conductor/subscribe", alice_token, ["bogus"], "/n/2"))
        theirs = make(client, admin, "job", **job_members("theirs", bob[2]))
        mine = make(client, admin, "job", **job_members("report", alice[2]))
        renamed = client.call("r", "/conductor/update_object_2", admin, {"table": "job", "oid": mine[2]},
                              {"element": 0, "value": True},
                              {"element": 12, "key": "name", "next": {"element": 1, "value": "report-2"}})
        deleted = client.call("r", "/conductor/delete_object", admin, {"table": "job", "oid": mine[2]})
        show("jobs", theirs[1], mine[1], renamed[0], deleted[0])
        notes = client.ask(op="notes", name="s1", method="/notifications/7", count=3)["notes"]
        show("job notes", json.dumps([[n["scope"], n["action"], n["oid"] == mine[2],
                                       n["value"]["name"] if n["value"] else None] for n in notes]))
        client.ask(op="notify", name="s2", method="/notification/publish", params=[0, 0, "a/notification/b", {"x": 1}])
        notes = client.ask(op="notes", name="s1", method="/notifications/7", count=4)["notes"]
        show("event note", json.dumps(notes[3:], sort_keys=True))

        # Ids are their connection's; an unknown one is no failure.
        show("unsubscribe other", client.call("s2", "/conductor/unsubscribe", alice_token, 1)[0],
             client.call("s2", "/conductor/cancel_changes", alice_token, 1)[0],
             client.call("s1", "/conductor/unsubscribe", alice_token, 99)[0])
        later = make(client, admin, "job", **job_members("later", alice[2]))
        notes = client.ask(op="notes", name="s1", method="/notifications/7", count=5)["notes"]
        show("still subscribed", later[1], len(notes), notes[-1]["oid"] == later[2] if notes else None)
        client.ask(op="close", name="s1")
        show("closed", bool(wait_until(lambda: "subscription 1 ended" in read(repeater_log))))

        # changes: an administrator's, on an object table, over a connection.
        show("changes", client.call("s2", "/conductor/changes", alice_token, "job", "/c", {})[0],
             client.call("s2", "/conductor/changes", admin, "bogus", "/c", {})[0],
             client.ask(op="bridge", host=REPEATER_B, port=REPEATER_PORT, method="/conductor/changes",
                        params=[admin, "job", "/c", {}])["code"],
             client.ask(op="bridge", host=REPEATER_B, port=REPEATER_PORT, method="/conductor/subscribe",
                        params=[alice_token, ["job"], "/c"])["code"],
             *client.call("s2", "/conductor/changes", admin, "service", "/c", {}))

        # A call made once r has seen the master go is sent after r has found it again and
        # logged in; it is answered once, by the master started after it.
        stop(master)
        away = wait_until(lambda: "changing state from ok to disconnected" in read(repeater_log))
        sent = client.ask(op="send", name="r", method="/conductor/reserve_object", params=[admin, "job"])["id"]
        master = start_master("master-again.log")
        late = client.ask(op="await", name="r", id=sent)
        client.call("r", "/conductor/noop")
        show("after restart", bool(away), late["code"], client.ask(op="responses", name="r", id=sent)["count"])
    finally:
        scenario.end()
        topology.end()


if __name__ == "__main__":
    if sys.argv[1:2] == ["--client"]:
        asyncio.run(client_main())
    else:
        run_scenario(sys.argv[1], sys.argv[2])
