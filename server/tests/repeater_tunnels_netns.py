"""The repeater's tunnels through the installed program, in the namespaces of repeater_netns.py:
`olvaned --master` in m, `olvaned --repeater` in r, and in c a provider and a caller, each a
WebSocket to r's "/jsonrpc" (JSON-RPC in text frames, python3 websockets), and curl on r's
"/rpcbridge".

    python3 repeater_tunnels_netns.py OLVANED STATE

Runs as root inside a network namespace of its own (the test starts it under unshare -n).
OLVANE_SITE_KEY, OLVANE_TOKEN_KEY and OLVANE_DATABASE_KEY come from the environment; the site's
tokens are asked of the test (repeater_netns.mint). Prints one line per finding ("label value
..."); the test compares them.

    python3 repeater_tunnels_netns.py --client URL

is the two clients, in c: the tokens as one JSON object on standard input, the findings on
standard output. Each connection is read only when the client says so, so that what one side
has heard before the other reads is known.
"""
import asyncio
import json
import os
import ssl
import subprocess
import sys

import websockets

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import agent_support  # noqa: E402
from agent_support import WAIT, Scenario, read, show  # noqa: E402
from repeater_netns import MASTER, REPEATER_B, REPEATER_PORT, Topology, mint  # noqa: E402


def unverified():
    """r's certificate is one it made itself: there is nothing to check it against here."""
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    return context


# --- the clients, in c ------------------------------------------------------------------------

class Peer:
    """One WebSocket; messages read in order, responses kept by id until asked for."""

    def __init__(self, ws):
        self.ws, self.counter, self.responses, self.incoming = ws, 0, {}, []

    @classmethod
    async def open(cls, url):
        return cls(await websockets.connect(url, ssl=unverified(), max_size=None, ping_interval=None))

    async def send(self, method, params):
        self.counter += 1
        await self.ws.send(json.dumps({"jsonrpc": "2.0", "method": method, "params": params, "id": self.counter}))
        return self.counter

    async def next(self):
        """The next message that is no response to us (a request or notification from r)."""
        while not self.incoming:
            await self.read_one()
        return self.incoming.pop(0)

    async def read_one(self):
        message = json.loads(await asyncio.wait_for(self.ws.recv(), WAIT))
        if "method" in message:
            self.incoming.append(message)
        else:
            self.responses[message["id"]] = message

    async def answer(self, ident):
        """(code, result) of our request `ident`."""
        while ident not in self.responses:
            await self.read_one()
        reply = self.responses.pop(ident)
        return (reply["error"]["code"] if "error" in reply else 0), reply.get("result")

    async def call(self, method, *params):
        return await self.answer(await self.send(method, list(params)))

    async def reply(self, request, **body):
        await self.ws.send(json.dumps(dict(body, jsonrpc="2.0", id=request["id"])))


def code_of(answer):
    return answer[0]


async def clients(url, tokens):
    provider_token, caller_token, expired = tokens["provider"], tokens["caller"], tokens["expired"]
    provider, caller = await Peer.open(url), await Peer.open(url)
    show("register", code_of(await provider.call("/conductor/register_tunnel_provider", provider_token, "station-1")))

    # The caller's 0 comes before the provider has read anything.
    code = code_of(await caller.call("/conductor/tunnel_notification", caller_token, "station-1", {"a": 1}))
    unread = len(provider.incoming)
    note = await provider.next()
    show("notification", code, unread, json.dumps(note, sort_keys=True))

    # A request, its result unchanged as the caller's element 0.
    sent = await caller.send("/conductor/tunnel_request", [caller_token, "station-1", {"q": 1}])
    request = await provider.next()
    await provider.reply(request, result=[{"ok": True}])
    code, result = await caller.answer(sent)
    show("request", request["method"], isinstance(request.get("id"), int), json.dumps(request["params"]), code,
         json.dumps(result[0]) if result else None)

    # 50 in flight, answered in reverse order: each caller request hears its own.
    sent = [await caller.send("/conductor/tunnel_request", [caller_token, "station-1", {"n": n}]) for n in range(50)]
    requests = [await provider.next() for _ in range(50)]
    for r in reversed(requests):
        await provider.reply(r, result=[{"twice": 2 * r["params"][0]["n"]}])
    answers = [await caller.answer(ident) for ident in sent]
    show("in flight", len({r["id"] for r in requests}),
         sum(1 for n, (c, res) in enumerate(answers) if c == 0 and res == [[{"twice": 2 * n}]]))

    # The provider's error codes pass.
    codes = []
    for failure in (-32008, -31000):
        sent = await caller.send("/conductor/tunnel_request", [caller_token, "station-1", {}])
        await provider.reply(await provider.next(), error={"code": failure, "message": "refused here"})
        codes.append(code_of(await caller.answer(sent)))
    show("provider errors", *codes)

    # Another user's token may neither take the name nor drop it; the binding's checks hold.
    show("other user", code_of(await caller.call("/conductor/register_tunnel_provider", caller_token, "station-1")),
         code_of(await caller.call("/conductor/unregister_tunnel_provider", caller_token, "station-1")))
    show("tokens", code_of(await caller.call("/conductor/register_tunnel_provider", "", "station-9")),
         code_of(await caller.call("/conductor/tunnel_notification", "forged", "station-1", {"a": 1})),
         code_of(await caller.call("/conductor/tunnel_request", expired, "station-1", {"a": 1})))
    show("string message", code_of(await caller.call("/conductor/tunnel_notification", caller_token, "station-1",
                                                     "text")),
         code_of(await caller.call("/conductor/tunnel_request", caller_token, "station-1", "text")))

    # The provider goes with two requests of the caller's unanswered; then the name is gone.
    pending = [await caller.send("/conductor/tunnel_request", [caller_token, "station-1", {"p": p}]) for p in (1, 2)]
    for _ in pending:
        await provider.next()
    await provider.ws.close()
    show("pending at close", *[code_of(await caller.answer(ident)) for ident in pending])
    gone_request = await caller.call("/conductor/tunnel_request", caller_token, "station-1", {"a": 1})
    show("after close", code_of(await caller.call("/conductor/tunnel_notification", caller_token, "station-1",
                                                  {"a": 1})),
         gone_request[0], json.dumps(gone_request[1]),
         code_of(await caller.call("/conductor/unregister_tunnel_provider", provider_token, "station-1")))

    # Unregistered twice: 0, then not exist.
    steps = ["/conductor/register_tunnel_provider", "/conductor/unregister_tunnel_provider",
             "/conductor/unregister_tunnel_provider"]
    show("unregister twice", *[code_of(await caller.call(method, caller_token, "station-2")) for method in steps])
    await caller.ws.close()


# --- the scenario -----------------------------------------------------------------------------

def bridge_code(topology, token):
    """The error code of a registration POSTed to r's "/rpcbridge" by curl in c (0 for none)."""
    body = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "/conductor/register_tunnel_provider",
                       "params": [token, "station-3"]})
    out = subprocess.run([*topology.inside("c"), "curl", "-k", "-s", "--max-time", str(WAIT), "-H",
                          "Content-Type: application/json", "--data-binary", body,
                          "https://%s:%d/rpcbridge" % (REPEATER_B, REPEATER_PORT)], capture_output=True, text=True)
    try:
        reply = json.loads(out.stdout)
    except ValueError:
        return "unreadable: " + out.stdout + out.stderr
    return reply["error"]["code"] if "error" in reply else 0


def run_scenario(olvaned, state):
    env = agent_support.environment(state, DBUS_SYSTEM_BUS_ADDRESS="unix:path=/nonexistent")
    scenario = Scenario(olvaned, state, env)
    topology = Topology()
    try:
        master = topology.start(scenario, "m", ["--master"], "M", "master.log")
        topology.wait_answers("r", MASTER, agent_support.MASTER_PORT, master)
        repeater, repeater_log, ready = topology.start_ready(
            scenario, "r", ["--repeater", "--log-markers", "server.repeater"], "R", "repeater.log")
        show("ready", ready)

        tokens = {"provider": mint(7), "caller": mint(8), "expired": mint(8, False, -60)}
        client = subprocess.run(
            [*topology.inside("c"), sys.executable, os.path.abspath(__file__), "--client",
             "wss://%s:%d/jsonrpc" % (REPEATER_B, REPEATER_PORT)],
            input=json.dumps(tokens) + "\n", capture_output=True, text=True, env=env, timeout=WAIT * 4)
        sys.stdout.write(client.stdout)
        sys.stdout.flush()
        if client.returncode != 0:
            show("client failed", client.returncode, client.stderr)

        show("rpcbridge", bridge_code(topology, tokens["provider"]))
        log = read(repeater_log)
        show("not found warnings", sum(1 for line in log.splitlines()
                                       if "WARNING" in line and "tunnel provider 'station-1' not found" in line))
        show("tokens in log", sum(log.count(t) for t in tokens.values()))
    finally:
        scenario.end()
        topology.end()


if __name__ == "__main__":
    if sys.argv[1:2] == ["--client"]:
        asyncio.run(clients(sys.argv[2], json.loads(sys.stdin.readline())))
    else:
        run_scenario(sys.argv[1], sys.argv[2])
