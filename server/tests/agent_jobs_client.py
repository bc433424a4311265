"""The outside peers of the agent's job tests: a role client at the master that makes users
and jobs (executor_client's Session), and RPC callers of the agent on "/msgpackrpc" (python3
websockets and msgpack) and "/rpcbridge" (http.client).

    python3 agent_jobs_client.py AGENT_PORT

OLVANE_SITE_KEY comes from the environment. Reads one JSON request a line on standard input
and answers each with one line "reply " + JSON:

    {"op": "create", "record": {...}}           -> {"code", "oid"}      at the master
    {"op": "job", "record": {...}}              -> {"code", "oid"}      reserved, its resource
                                                   ipp://127.0.0.1:AGENT_PORT/jobs/<oid>
    {"op": "revisions", "table", "oid"}         -> {"code", "count"}    the master's revisions
    {"op": "call", "via": "ws" | "bridge", "token": text or null, "method", "params"}
                                                -> {"login", "code", "result"}  at the agent
"""
import asyncio
import json
import os
import ssl
import sys

import msgpack
import websockets

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from agent_support import bridge  # noqa: E402
from executor_client import Session  # noqa: E402

AGENT_PORT = int(sys.argv[1])
MACHINE = {"name": "jobs-caller", "display_name": "jobs-caller"}
CONTEXT = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
CONTEXT.check_hostname = False
CONTEXT.verify_mode = ssl.CERT_NONE


async def ws_call(token, method, params):
    """A connection of its own: the login (when a token is given), then the call."""
    # No keep-alive pings: the agent turns its loop only while the test waits for it.
    async with websockets.connect(f"wss://127.0.0.1:{AGENT_PORT}/msgpackrpc", ssl=CONTEXT, max_size=None,
                                  ping_interval=None) as ws:
        counter = 0

        async def call(m, *p):
            nonlocal counter
            counter += 1
            await ws.send(msgpack.packb({"jsonrpc": "2.0", "method": m, "id": counter, "params": list(p)}))
            reply = msgpack.unpackb(await asyncio.wait_for(ws.recv(), 120), raw=False)
            return (reply["error"]["code"] if "error" in reply else 0), reply.get("result")

        login = None
        if token is not None:
            login = (await call("/conductor/login_token", token, MACHINE))[0]
        code, result = await call(method, *params)
        return {"login": login, "code": code, "result": result}


def bridge_call(token, method, params):
    """Each POST stands alone: a login before the call lends the call nothing."""
    login = bridge("127.0.0.1", AGENT_PORT, "/conductor/login_token", token, MACHINE)[0] if token is not None else None
    code, result = bridge("127.0.0.1", AGENT_PORT, method, *params)
    return {"login": login, "code": code, "result": result}


async def serve(master):
    loop = asyncio.get_running_loop()
    while True:
        line = await loop.run_in_executor(None, sys.stdin.readline)
        if not line:
            return
        request = json.loads(line)
        op = request["op"]
        if op == "create":
            code, result = await master.c.call("create_object", master.token, request["record"])
            answer = {"code": code, "oid": result[0] if code == 0 else 0}
        elif op == "job":
            code, result = await master.c.call("reserve_object", master.token, "job")
            oid = result[0] if code == 0 else 0
            if code == 0:
                record = dict(request["record"], table="job", oid=oid,
                              resource="ipp://127.0.0.1:%d/jobs/%d" % (AGENT_PORT, oid))
                code, result = await master.c.call("create_object", master.token, record)
            answer = {"code": code, "oid": oid}
        elif op == "revisions":
            code, result = await master.c.call("revs", master.token, request["table"], request["oid"], 0)
            answer = {"code": code, "count": len(result[0]) if code == 0 and result else 0}
        elif op == "call":
            if request["via"] == "ws":
                answer = await ws_call(request["token"], request["method"], request["params"])
            else:
                answer = await loop.run_in_executor(None, bridge_call, request["token"], request["method"],
                                                    request["params"])
        else:
            answer = {"error": "unknown op " + op}
        print("reply " + json.dumps(answer), flush=True)


async def main():
    master = await Session().open("127.0.0.1", os.environ["OLVANE_SITE_KEY"], "jobs-client", 7)
    print("ready", flush=True)
    await serve(master)


asyncio.run(main())
