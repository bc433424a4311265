"""Log streams of the installed olvaned, read by python3 websockets clients.

    python3 log_stream_netns.py OLVANED STATE

Runs as root inside a network namespace of its own with its loopback up (the test starts it
under unshare -n); a second namespace joined by a veth pair holds a peer that is not on this
machine. OLVANE_SITE_KEY, OLVANE_TOKEN_KEY and OLVANE_DATABASE_KEY come from the environment.

`olvaned --master --log-markers server.daemon` serves the streams; then a master with
`--log-level 30 --log-markers kavrone` logs every socket step of its own sending.
Prints one line per finding ("label value ..."); the test compares them.
"""
import asyncio
import json
import os
import re
import socket
import ssl
import subprocess
import sys
import time

import msgpack
import websockets

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from agent_support import Scenario, answers, bridge, environment, read, show, wait_until  # noqa: E402
from netns_support import clients_namespace  # noqa: E402

OLVANED, STATE = sys.argv[1:3]
WAIT = 120
CONTEXT = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
CONTEXT.check_hostname = False
CONTEXT.verify_mode = ssl.CERT_NONE
NAME = re.compile(r"^[0-9A-F]{1,8}-[0-9A-F]{1,8}-[0-9A-F]{1,8}-[0-9A-F]{1,8}$")


class Client:
    """One RPC WebSocket; notifications are kept apart from the replies as they arrive."""

    def __init__(self, port=9629, path="jsonrpc", host="127.0.0.1"):
        self.url = "wss://%s:%d/%s" % (host, port, path)
        self.binary = path == "msgpackrpc"
        self.ids = 0
        self.events = []  # (frame was text, the decoded notification)
        self.replies = {}

    async def __aenter__(self):
        self.ws = await websockets.connect(self.url, ssl=CONTEXT, max_size=None)
        return self

    async def __aexit__(self, *_):
        await self.ws.close()

    async def receive(self, timeout=WAIT):
        data = await asyncio.wait_for(self.ws.recv(), timeout)
        message = json.loads(data) if isinstance(data, str) else msgpack.unpackb(data, raw=False)
        if "method" in message:
            self.events.append((isinstance(data, str), message))
        else:
            self.replies[message.get("id")] = message

    async def call(self, method, *params):
        """The whole reply of one request."""
        self.ids += 1
        number = self.ids
        message = {"jsonrpc": "2.0", "method": method, "id": number, "params": list(params)}
        await self.ws.send(msgpack.packb(message) if self.binary else json.dumps(message))
        while number not in self.replies:
            await self.receive()
        return self.replies.pop(number)

    async def event_with(self, text):
        """The first notification whose line holds `text`, waiting for it."""
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            for event in self.events:
                if text in json.dumps(event[1]):
                    return event
            await self.receive(max(deadline - time.monotonic(), 0.1))
        return None


def code_of(reply):
    return reply["error"]["code"] if "error" in reply else 0


async def streams(log_path):
    log = lambda: read(log_path)  # noqa: E731
    async with Client() as a, Client(path="msgpackrpc") as m:
        reply = await a.call("/daemon/start_logging")
        name = reply.get("result", "")
        show("start", bool(NAME.match(name)), wait_until(lambda: ("adding log sink " + name) in log(), WAIT))

        # An INFO line of the daemon's own: the stream carries it as the notification.
        quiet = await a.call("/daemon/stop_logging", "never-given")
        text, event = await a.event_with("removing log sink never-given") or (False, {})
        params = event.get("params", [])
        show("event", text, sorted(event), event.get("jsonrpc"), event.get("method"), len(params),
             params[:1], "removing log sink never-given" in (params[1:] or [""])[0])

        # A msgpack connection answers in msgpack but streams JSON text.
        started = await m.call("/daemon/start_logging")
        await a.call("/daemon/stop_logging", "seen-on-msgpack")
        text, event = await m.event_with("seen-on-msgpack") or (False, {})
        show("msgpack", bool(NAME.match(started.get("result", ""))), text, event.get("method"))

        # The cases of stop_logging: a name never given, a number, nothing.
        number = await a.call("/daemon/stop_logging", 7)
        none = await a.call("/daemon/stop_logging")
        show("stop cases", code_of(quiet), "result" in quiet, code_of(number), code_of(none))

        # One POST is no connection to stream on: refused, no sink added.
        added = log().count("adding log sink")
        code, _ = bridge("127.0.0.1", 9629, "/daemon/start_logging")
        show("bridge", code, log().count("adding log sink") == added)

        # After its stop a stream hears nothing more; the msgpack one still does.
        stopped = await a.call("/daemon/stop_logging", name)
        heard = len(a.events)
        await m.call("/daemon/stop_logging", "after-the-stop")
        await m.event_with("after-the-stop")
        show("stopped", code_of(stopped), "result" in stopped, ("removing log sink " + name) in log(),
             len(a.events) - heard)

        # "application" is the application's own sink, never a stream: still there afterwards.
        await m.call("/daemon/stop_logging", "application")
        show("application", "removing log sink application" in log())

    await bounded(log)

    # Closing the connection ends its stream.
    async with Client() as c:
        closing = (await c.call("/daemon/start_logging")).get("result", "")
    show("close", wait_until(lambda: ("removing log sink " + closing) in log(), WAIT))


async def bounded(log):
    """A client that reads nothing while COUNT long lines are logged, then reads: it gets the
    last of them, but only the newest lines that waited, not all."""
    count, filler = 10000, "x" * 2000
    raw = socket.create_connection(("127.0.0.1", 9629))
    raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
    slow = await websockets.connect("wss://127.0.0.1:9629/jsonrpc", ssl=CONTEXT, sock=raw,
                                    server_hostname="127.0.0.1", max_size=None, max_queue=1)
    await slow.send(json.dumps({"jsonrpc": "2.0", "method": "/daemon/start_logging", "id": 1, "params": []}))
    async with Client() as caller:
        for start in range(0, count, 500):
            for n in range(start, start + 500):
                caller.ids += 1
                await caller.ws.send(json.dumps({"jsonrpc": "2.0", "method": "/daemon/stop_logging",
                                                 "id": caller.ids, "params": ["late-%d-%s" % (n, filler)]}))
            while len(caller.replies) < start + 500:
                await caller.receive()
    seen, last = set(), False
    deadline = time.monotonic() + WAIT
    while not last and time.monotonic() < deadline:
        data = await asyncio.wait_for(slow.recv(), WAIT)
        found = re.search(r"removing log sink late-(\d+)-", data)
        if found:
            seen.add(int(found.group(1)))
            last = int(found.group(1)) == count - 1
    await slow.close()
    show("bounded", last, 0 < len(seen) < count - 2000, log().count("removing log sink late-") == count)


PEER = r"""
import asyncio, json, ssl, websockets
async def main():
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    async with websockets.connect("wss://10.0.9.1:9629/jsonrpc", ssl=context) as ws:
        await ws.send(json.dumps({"jsonrpc": "2.0", "method": "/daemon/start_logging", "id": 1, "params": []}))
        reply = json.loads(await asyncio.wait_for(ws.recv(), 120))
        print(reply.get("error", {}).get("code", 0), flush=True)
asyncio.run(main())
"""


def answers_at(host, port):
    try:
        socket.create_connection((host, port), timeout=1).close()
        return True
    except OSError:
        return False


def remote(inside, log_path):
    """A peer in the other namespace asks for the log."""
    added = read(log_path).count("adding log sink")
    ready = wait_until(lambda: answers_at("10.0.9.1", 9629), WAIT)
    out = subprocess.run([*inside, "/usr/bin/python3", "-c", PEER], capture_output=True, text=True, timeout=300)
    refused = wait_until(lambda: "refusing /daemon/start_logging from 10.0.9.2" in read(log_path), WAIT)
    show("remote", ready, out.stdout.strip() or out.stderr.strip()[-200:], refused,
         read(log_path).count("adding log sink") == added)


async def feedback():
    """Against the master that logs its own sending: once the client stops calling, the
    notifications stop (a stream's writes never bring it new lines)."""
    async with Client() as q:
        reply = await q.call("/daemon/start_logging")
        first = len(q.events)

        async def quiet_for(seconds):
            while True:
                try:
                    await q.receive(seconds)
                except asyncio.TimeoutError:
                    return True

        settled = await asyncio.wait_for(quiet_for(3), WAIT)
        show("feedback", "result" in reply, settled, len(q.events) >= first)


def main():
    scenario = Scenario(OLVANED, STATE, environment(STATE))
    holder, inside = clients_namespace("10.0.9.1", "10.0.9.2")
    try:
        for folder in ("M", "Q"):
            os.makedirs(os.path.join(STATE, folder), exist_ok=True)
        master = scenario.start(["--master", "--log-markers", "server.daemon"], os.path.join(STATE, "M"), "streams.log")
        log_path = os.path.join(STATE, "streams.log")
        wait_until(lambda: answers(9629) or master.poll() is not None, WAIT)
        asyncio.run(streams(log_path))
        remote(inside, log_path)
        master.terminate()
        master.wait(WAIT)

        loud = scenario.start(["--master", "--log-level", "30", "--log-markers", "kavrone"], os.path.join(STATE, "Q"),
                              "loud.log")
        wait_until(lambda: answers(9629) or loud.poll() is not None, WAIT)
        asyncio.run(feedback())
    finally:
        scenario.end()
        holder.kill()
        holder.wait()


if __name__ == "__main__":
    main()
