"""Measured by master_sync_bench: run inside a network namespace of its own.

    python3 master_sync_bench.py OLVANED STATE HELD WRITES

Starts olvaned --master (OLVANE_SITE_KEY from the environment), opens HELD msgpackrpc+wss
connections that each hold a sync of scope "service", and one writer. For every create_object
the time from its reply to the insert's arrival at each held sync is one sample; each sync is
then held again with its new token. The reference: noop requests sent on all those
connections at once, in the same run. Prints "p50 X p99 Y noop_p99 Z ratio R" (milliseconds).
"""
import asyncio
import os
import ssl
import subprocess
import sys
import time

import msgpack
import websockets

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "server", "tests"))
from executor_client import answers  # noqa: E402
from site_proof import login_proof, server_sha256  # noqa: E402

OLVANED, STATE, HELD, WRITES = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
KEY = os.environ["OLVANE_SITE_KEY"]
URL = "wss://127.0.0.1:9629/msgpackrpc"
CONTEXT = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
CONTEXT.check_hostname = False
CONTEXT.verify_mode = ssl.CERT_NONE


class Connection:
    def __init__(self, ws):
        self.ws = ws
        self.counter = 0

    async def send(self, method, *params):
        self.counter += 1
        await self.ws.send(msgpack.packb({"jsonrpc": "2.0", "method": "/conductor/" + method, "id": self.counter,
                                          "params": list(params)}))

    async def receive(self):
        return msgpack.unpackb(await asyncio.wait_for(self.ws.recv(), 120), raw=False)

    async def call(self, method, *params):
        await self.send(method, *params)
        return (await self.receive()).get("result", [])


def percentile(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * p))]


async def main():
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    master = subprocess.Popen([OLVANED, "--master", "--demo"], env=dict(os.environ, STATE_DIRECTORY=STATE),
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        while not answers():
            time.sleep(0.1)
        sockets = [await websockets.connect(URL, ssl=CONTEXT, max_size=None) for _ in range(HELD + 1)]
        conns = [Connection(ws) for ws in sockets]
        writer, held = conns[0], conns[1:]
        machine = {"name": "bench", "display_name": "bench",
                   "nifs": [{"name": "eth0", "display_name": "eth0", "mac_address": bytes([2, 0, 0, 0, 0, 1]),
                             "ip_address": [10, 0, 0, 1], "flags": 1}]}
        proof = login_proof(KEY, server_sha256(sockets[0]))
        token = (await writer.call("login_root", 2, proof, [1, 0, 0], machine))[0]
        text = (await writer.call("create_sync_token", token, ["service"], [0, 0, 0, 0], {}))[0]
        # Bring every sync to the newest clock: the first write answers them all.
        await writer.call("create_object", token, {"table": "service", "name": "warm", "type": ["_ipp", "_tcp"],
                                                   "port": 631})
        tokens = [(await c.call("sync", token, text))[0] for c in held]

        # The reference: the same fan-out without the master's work, a noop sent on every held
        # connection at once, timed from the last send to each reply.
        async def fan_out_noops():
            for c in held:
                await c.send("noop")
            started = time.perf_counter()

            async def arrival(c):
                await c.receive()
                return time.perf_counter() - started

            return await asyncio.gather(*(arrival(c) for c in held))

        noop = []
        for _ in range(20):
            noop.extend(await fan_out_noops())

        samples = []
        for i in range(WRITES):
            for c, t in zip(held, tokens):
                await c.send("sync", token, t)
            await asyncio.sleep(0.01)  # let every sync be held before the write
            await writer.call("create_object", token, {"table": "service", "name": "svc %d" % i,
                                                       "type": ["_ipp", "_tcp"], "port": 631})
            replied = time.perf_counter()

            async def arrival(c):
                reply = await c.receive()
                return time.perf_counter(), reply["result"][0]

            results = await asyncio.gather(*(arrival(c) for c in held))
            tokens = [t for _, t in results]
            samples.extend(at - replied for at, _ in results)
        p50, p99, noop99 = percentile(samples, 0.5), percentile(samples, 0.99), percentile(noop, 0.99)
        print("p50 %.3f p99 %.3f noop_p99 %.3f ratio %.2f" % (p50 * 1e3, p99 * 1e3, noop99 * 1e3, p99 / noop99),
              flush=True)
        for ws in sockets:
            await ws.close()
    finally:
        master.terminate()
        master.wait(60)


asyncio.run(main())
