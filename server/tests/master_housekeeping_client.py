"""The master's timed checks from outside: python3's websockets, msgpack and ssl on /msgpackrpc.

    python3 master_housekeeping_client.py OLVANED STATE expiry|cancel

Runs inside a network namespace of its own (the test starts it under unshare -n), with the
check and reaper delays from the environment. Prints one line per finding ("label value").
"""
import asyncio
import os
import ssl
import subprocess
import sys
import time

import websockets

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from executor_client import Client, launch_master, test_machine as machine  # noqa: E402
from site_proof import login_proof, server_sha256  # noqa: E402

OLVANED, STATE, PHASE = sys.argv[1:4]
KEY = os.environ["OLVANE_SITE_KEY"]
CONTEXT = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
CONTEXT.check_hostname = False
CONTEXT.verify_mode = ssl.CERT_NONE
URL = "wss://127.0.0.1:9629/msgpackrpc"
LOG = os.path.join(STATE, "master.log")
WAIT = 180


def show(label, *values):
    print(label, *values, flush=True)


def mac(last):
    return bytes([2, 0, 0, 0, 0, last])


def start_master():
    return launch_master(OLVANED, STATE, LOG, ["--log-markers", "server.master"], mode="a")


def log_count(text):
    with open(LOG, errors="replace") as f:
        return f.read().count(text)


async def connect():
    return await websockets.connect(URL, ssl=CONTEXT, max_size=None)


async def login(ws, role, name, last):
    c = Client(ws)
    proof = login_proof(KEY, server_sha256(ws))
    code, result = await c.call("login_root", role, proof, [1, 0, 0], machine(name, last))
    return c, code, (result[0] if result else "")


class Admin:
    def __init__(self, c, token):
        self.c, self.token = c, token

    async def create(self, **fields):
        code, result = await self.c.call("create_object", self.token, dict({"table": "service", "port": 1}, **fields))
        assert code == 0, (code, fields)
        return result[0]

    async def status(self, oid, value):
        record = dict((await self.services())[oid], table="service", oid=oid, status=value)
        code, _ = await self.c.call("update_object", self.token, record)
        assert code == 0, code
        return code

    async def services(self):
        """{oid: record} of every stored service now."""
        code, (text,) = await self.c.call("create_sync_token", self.token, ["service"], [0, 0, 0, 0], {})
        code, result = await self.c.call("sync", self.token, text)
        stored = {}
        for event in result[1]:
            if event["action"] == 2:
                stored.pop(event["oid"], None)
            else:
                stored[event["oid"]] = event["value"]
        return stored

    async def until(self, test):
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            stored = await self.services()
            if test(stored):
                return True, stored
            await asyncio.sleep(0.2)
        return False, await self.services()


async def until_log(text, count=1):
    deadline = time.monotonic() + WAIT
    while log_count(text) < count and time.monotonic() < deadline:
        await asyncio.sleep(0.2)
    return log_count(text) >= count


def agent_type():
    return ["_olvane-agent", "_tcp"]


async def expiry(admin):
    # An agent that stays away: offline at close, its printers after the check, its service
    # gone and its printers disowned after the reaper.
    agent = await admin.create(name="py-agent", type=agent_type(), port=9631, mac_addresses=[mac(5)])
    printers = [await admin.create(name="Printer %d" % i, type=["_ipp", "_tcp"], port=631, agent=agent)
                for i in (1, 2)]
    ws = await connect()
    await login(ws, 3, "py-agent", 5)
    stored = await admin.services()
    show("agent at login", stored[agent]["status"])
    await ws.close()
    ok, stored = await admin.until(lambda s: s.get(agent, {}).get("status") == -32019)
    show("agent at close", stored.get(agent, {}).get("status"))
    ok, stored = await admin.until(lambda s: all(s[p]["status"] == -32019 for p in printers))
    show("printers after check", [stored[p]["status"] for p in printers], agent in stored)
    ok, stored = await admin.until(lambda s: agent not in s)
    show("after reaper", agent in stored, [(stored[p]["status"], stored[p].get("agent", 0)) for p in printers])

    # A repeater that stays away loses its offline "_olvane._tcp" twin of its exact name only.
    repeater = await admin.create(name="rep_1", type=["_olvane-repeater", "_tcp"], port=9630, mac_addresses=[mac(6)])
    twin = await admin.create(name="rep_1", type=["_olvane", "_tcp"], status=-32019)
    lookalike = await admin.create(name="repx1", type=["_olvane", "_tcp"], status=-32019)
    ws = await connect()
    await login(ws, 2, "rep_1", 6)
    await ws.close()
    ok, stored = await admin.until(lambda s: repeater not in s and twin not in s)
    show("repeater reaped", repeater in stored, twin in stored, lookalike in stored)

    # Scheduled twice: one check runs. Back at 0 before it fires: nothing changes.
    agent2 = await admin.create(name="py-agent2", type=agent_type(), port=9631, mac_addresses=[mac(7)])
    printer2 = await admin.create(name="Printer 3", type=["_ipp", "_tcp"], port=631, agent=agent2)
    # One batch, one transaction: its four events are handled in one turn, before any timer.
    code, _ = await admin.c.call("update_objects", admin.token, [
        {"table": "service", "oid": agent2, "patches": [{"op": "replace", "path": "/status", "value": value}]}
        for value in (-32019, 0, -32019, 0)])
    assert code == 0, code
    fired = await until_log(" cancelling agent status check for agent %d" % agent2, 2)
    reaped = await until_log(" cancelling artifact reaper for artifact %d" % agent2, 2)
    started = log_count("starting status check timer for py-agent2,")
    stored = await admin.services()
    show("twice", started, fired and reaped, log_count("(agent %d) to offline" % agent2),
         agent2 in stored, stored[printer2]["status"], stored[printer2].get("agent") == agent2)

    # A repeater that vanished before its reaper: only its offline twin goes.
    rep2 = await admin.create(name="rep2", type=["_olvane-repeater", "_tcp"], port=9630)
    twin2 = await admin.create(name="rep2", type=["_olvane", "_tcp"], status=-32019)
    await admin.status(rep2, -32019)
    code, _ = await admin.c.call("delete_object", admin.token, {"table": "service", "oid": rep2})
    ok, stored = await admin.until(lambda s: twin2 not in s)
    show("vanished", code, twin2 in stored)


async def cancel(admin):
    agent = await admin.create(name="py-agent", type=agent_type(), port=9631, mac_addresses=[mac(5)])
    # Two connections of one machine: closing one leaves the service connected.
    first, second = await connect(), await connect()
    await login(first, 3, "py-agent", 5)
    await login(second, 3, "py-agent", 5)
    await first.close()
    await until_log("others still open")
    stored = await admin.services()
    show("one of two closed", stored[agent]["status"], log_count("starting reaper timer for py-agent."))
    await second.close()
    ok, stored = await admin.until(lambda s: s[agent]["status"] == -32019)
    await until_log("starting status check timer for py-agent,")
    show("last closed", stored[agent]["status"], log_count("starting reaper timer for py-agent."))
    # Back before the delays: both checks are cancelled and the service stays.
    ws = await connect()
    await login(ws, 3, "py-agent", 5)
    stored = await admin.services()
    show("login again", stored[agent]["status"],
         log_count(" cancelling artifact reaper for artifact %d" % agent),
         log_count(" cancelling agent status check for agent %d" % agent))
    await ws.close()


async def main():
    master = start_master()
    try:
        ws = await connect()
        c, code, token = await login(ws, 2, "py-admin", 1)
        admin = Admin(c, token)
        await (expiry(admin) if PHASE == "expiry" else cancel(admin))
        await ws.close()
    finally:
        master.terminate()
        master.wait(120)
    show("errors", log_count("ERROR"))


subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
asyncio.run(main())
