"""The master's site set-up from outside: python3's websockets, msgpack and ssl on /msgpackrpc,
curl on /four11, and the options that end a start early.

    python3 master_site_client.py OLVANED STATE

Runs inside a network namespace of its own (the test starts it under unshare -n), with
OLVANE_SITE_KEY from the environment. Starts `olvaned --master` several times on the same
data folder. Prints one line per finding ("label value ..."); the test compares them.
"""
import asyncio
import json
import os
import re
import ssl
import subprocess
import sys
import time

import websockets

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from executor_client import Client, launch_master, test_machine as machine  # noqa: E402
from site_proof import login_proof, server_sha256  # noqa: E402

OLVANED, STATE = sys.argv[1:3]
KEY = os.environ["OLVANE_SITE_KEY"]
FACTORY = "qerub"
CONTEXT = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
CONTEXT.check_hostname = False
CONTEXT.verify_mode = ssl.CERT_NONE
URL = "wss://127.0.0.1:9629/msgpackrpc"
DATA = os.path.join(STATE, "olvane")
LOG = os.path.join(STATE, "master.log")
META_TYPE = ["_dns-meta-service", "_udp"]
META_NAMES = sorted(["_olvane-master._tcp.", "_olvane._tcp.", "_olvane-repeater._tcp.", "_olvane-agent._tcp.",
                     "_olvane-directory-provider._tcp.", "_olvane-print-provider._tcp.",
                     "_olvane-dns-configurator._tcp.", "_olvane-beacon-configurator._tcp.", "_ipp._tcp.",
                     "_airplay._tcp.", "_raop._tcp.", "_googlecast._tcp.", "_http._tcp.", "_https._tcp."])
# The runtime's uuid text: four groups of upper-case hexadecimal without leading zeros.
UUID = re.compile(r"^[0-9A-F]{1,8}(-[0-9A-F]{1,8}){3}$")
WAIT = 180


def show(label, *values):
    print(label, *values, flush=True)


def start(*extra):
    return launch_master(OLVANED, STATE, LOG, ["--log-markers", "server.master", *extra], mode="a")


def stop(process):
    process.terminate()
    return process.wait(120)


def log_text():
    with open(LOG, errors="replace") as f:
        return f.read()


async def until_log(text, count):
    deadline = time.monotonic() + WAIT
    while log_text().count(text) < count and time.monotonic() < deadline:
        await asyncio.sleep(0.2)
    return log_text().count(text)


def run_once(*extra):
    """olvaned --master with options that end it before it serves: (exit code, stdout)."""
    done = subprocess.run([OLVANED, "--master", *extra], env=dict(os.environ, STATE_DIRECTORY=STATE),
                          stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, timeout=300)
    return done.returncode, done.stdout


def hosts_file():
    with open(os.path.join(DATA, "hosts.json"), "rb") as f:
        return f.read()


class Session:
    def __init__(self, ws):
        self.c = Client(ws)
        self.token = ""

    async def login(self, name="py-site", last=1):
        proof = login_proof(KEY, server_sha256(self.c.ws))
        code, result = await self.c.call("login_root", 2, proof, [1, 0, 0], machine(name, last))
        assert code == 0, code
        self.token = result[0]

    async def call(self, method, *params):
        return await self.c.call(method, self.token, *params)

    async def records(self, table):
        """{oid: record} of every stored row of `table` now."""
        code, (text,) = await self.call("create_sync_token", [table], [0, 0, 0, 0], {})
        code, result = await self.call("sync", text)
        stored = {}
        for event in result[1]:
            if event["action"] == 2:
                stored.pop(event["oid"], None)
            else:
                stored[event["oid"]] = event["value"]
        return stored

    async def until(self, table, test):
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            stored = await self.records(table)
            if test(stored):
                return stored
            await asyncio.sleep(0.2)
        return await self.records(table)

    async def meta_services(self):
        return {oid: r for oid, r in (await self.records("service")).items() if r["type"] == META_TYPE}

    async def password(self, current, new):
        return (await self.call("set_admin_password2", current, new))[0]

    async def update(self, record):
        code, _ = await self.call("update_object", record)
        return code


async def session():
    ws = await websockets.connect(URL, ssl=CONTEXT, max_size=None)
    s = Session(ws)
    await s.login()
    return ws, s


def curl_four11():
    out = subprocess.run(["curl", "-sk", "--max-time", "60", "https://127.0.0.1:9629/four11"], stdout=subprocess.PIPE,
                         text=True, check=True).stdout
    return json.loads(out)


def bridge(source, token, current, new):
    """set_admin_password2 over HTTP POST /rpcbridge (curl, from `source`): its error code or 0."""
    body = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "/conductor/set_admin_password2",
                       "params": [token, current, new]})
    out = subprocess.run(["curl", "-sk", "--max-time", "60", "--interface", source, "-H",
                          "Content-Type: application/json", "--data-binary", body,
                          "https://127.0.0.1:9629/rpcbridge"], stdout=subprocess.PIPE, text=True, check=True).stdout
    reply = json.loads(out)
    return reply["error"]["code"] if "error" in reply else 0


async def guessing():
    """Ten wrong current passwords from 127.0.0.2 close it for a minute: the eleventh check,
    with the right password, is refused unchecked, over the socket and over /rpcbridge; one
    WARNING names the address. 127.0.0.3 is still checked."""
    sessions = {}
    for source in ("127.0.0.2", "127.0.0.3"):
        ws = await websockets.connect(URL, ssl=CONTEXT, max_size=None, local_addr=(source, 0))
        sessions[source] = Session(ws)
        await sessions[source].login()
    guesser, other = sessions["127.0.0.2"], sessions["127.0.0.3"]
    wrong = [await guesser.password(f"guess-{i}", "taken") for i in range(10)]
    show("guesses", set(wrong), await guesser.password("newer", "taken"), await guesser.password("newer", "taken"),
         bridge("127.0.0.2", guesser.token, "newer", "taken"))
    show("other address", await other.password("guess", "taken"), await other.password("newer", "newer"),
         bridge("127.0.0.3", other.token, "newer", "newer"))
    show("guess warnings", log_text().count("refusing password checks from 127.0.0.2:"),
         log_text().count("refusing password checks from 127.0.0.3:"))
    for session in sessions.values():
        await session.c.ws.close()


async def first_start():
    ws, s = await session()
    code, (site_id, site_name, site_url, location, version) = await s.c.call("four11")
    show("four11", code, bool(UUID.match(site_id)), version)
    show("four11 members", type(site_name).__name__, type(site_url).__name__, sorted(location))
    web = curl_four11()
    show("curl agrees", [web["site_id"], web["site_name"], web["site_url"], web["version"]]
         == [site_id, site_name, site_url, version])
    show("configurations", len(await s.records("configuration")))

    # The checked change: the factory password, then the old one is refused, the new one holds.
    show("password2", [await s.password(FACTORY, "new-one"), await s.password(FACTORY, "other"),
                       await s.password("new-one", "newer")])
    # No password a client sends empties the digest (which a start would take for none) or
    # stores one it could not type back; "newer" still holds after them.
    invalid = ["", "a\x00b", "p" * 1025]
    show("invalid passwords", [(await s.call("set_admin_password", p))[0] for p in invalid],
         [await s.password("newer", p) for p in invalid], await s.password("newer", "newer"))
    await guessing()

    refusals = [
        await s.call("nslookup", "host.example."),
        await s.call("subscribe", ["a"], "m"),
        await s.call("unsubscribe", 1),
        await s.call("changes", "service", "m", {}),
        await s.call("cancel_changes", 1),
        await s.call("rendezvous", "t", "/p"),
    ]
    show("refusals", [code for code, _ in refusals])
    show("discover", (await s.call("discover", "http://printer.example/"))[0])
    unserved = [
        await s.call("register_tunnel_provider", "p"),
        await s.call("unregister_tunnel_provider", "p"),
        await s.call("tunnel_notification", "p", {}),
        await s.call("tunnel_request", "p", {}),
        await s.call("update_location", {"latitude": 1.0, "longitude": 2.0, "altitude": 0.0, "size": 0.0,
                                         "horizontal_accuracy": 0.0, "vertical_accuracy": 0.0}),
    ]
    show("unserved", [code for code, _ in unserved])

    metas = await s.meta_services()
    show("meta services", sorted(r["name"] for r in metas.values()) == META_NAMES,
         {(r.get("port", 0), r.get("status", 0)) for r in metas.values()})
    show("hosts file", hosts_file())

    # Old programs asking for an update are told that one is available.
    hosts = await s.records("host")
    oid, record = next((o, r) for o, r in hosts.items() if r["name"] == "py-site")
    outcomes = []
    for state, build in ((0, 2495), (10, 2496), (10, 2495)):
        code = await s.update(dict(hosts[oid], table="host", oid=oid, state=state, version=[2, 5, build]))
        assert code == 0, code
        stored = await s.until("host", lambda h: h[oid]["state"] != 10 or build != 2495)
        hosts[oid] = stored[oid]
        outcomes.append(stored[oid]["state"])
    show("old version", outcomes, log_text().count("detected old version of component (2495)"),
         "detected old version of component (2496)" in log_text())

    # Creating and deleting a printer: the master's own line for each.
    code, (printer, _) = await s.call("create_object", {"table": "service", "name": "Site Printer",
                                                        "type": ["_ipp", "_tcp"], "port": 631})
    code, _ = await s.call("delete_object", {"table": "service", "oid": printer})
    show("service lines", await until_log("Site Printer._ipp._tcp.", 2))

    # A new site name reaches the TXT record of the role services, not a printer's.
    agent = (await s.call("create_object", {"table": "service", "name": "py-agent", "port": 9631,
                                            "type": ["_olvane-agent", "_tcp"]}))[1][0]
    printer = (await s.call("create_object", {"table": "service", "name": "Front Desk", "port": 631,
                                              "type": ["_ipp", "_tcp"], "text_record": b"\x06sn=old"}))[1][0]
    configuration = next(iter((await s.records("configuration")).items()))
    record = dict(configuration[1], table="configuration", oid=configuration[0], site_name="Renamed Site")
    show("rename", await s.update(record))
    stored = await s.until("service", lambda v: b"sn=Renamed Site" in v[agent].get("text_record", b""))
    show("txt", b"sn=Renamed Site" in stored[agent].get("text_record", b""), stored[printer].get("text_record"))

    # Left for the next start: one meta service deleted, another that a LIKE pattern would
    # have taken for "_ipp._tcp.", and a hosts file of someone else's.
    by_name = {r["name"]: o for o, r in metas.items()}
    for name in ("_raop._tcp.", "_ipp._tcp."):
        code, _ = await s.call("delete_object", {"table": "service", "oid": by_name[name]})
        assert code == 0, code
    code, _ = await s.call("create_object", {"table": "service", "name": "Xipp._tcp.", "type": META_TYPE, "port": 0})
    assert code == 0, code
    await ws.close()
    return site_id


async def second_start(site_id):
    ws, s = await session()
    code, (again, *_) = await s.c.call("four11")
    show("site id kept", again == site_id)
    show("configurations again", len(await s.records("configuration")))
    show("password kept", await s.password(FACTORY, "third"), await s.password("newer", "third"))
    names = sorted(r["name"] for r in (await s.meta_services()).values())
    show("meta again", names == sorted(META_NAMES + ["Xipp._tcp."]), len(names))
    show("hosts again", hosts_file())
    await ws.close()


async def change_password(label, current, new):
    ws, s = await session()
    show(label, await s.password(current, new))
    await ws.close()


async def main():
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    master = start()
    try:
        site_id = await first_start()
    finally:
        show("stopped", stop(master))

    with open(os.path.join(DATA, "hosts.json"), "w") as f:
        f.write('["10.1.2.3"]')
    master = start()
    try:
        await second_start(site_id)
    finally:
        stop(master)

    # The reset ends the start first, whatever follows it.
    code, out = run_once("--reset-admin-password", "--set-proxy", "x", "--no-run")
    show("reset with no-run", code, out.strip())
    code, out = run_once("--set-proxy", "x", "--no-run")
    show("no-run", code, repr(out))
    master = start("--set-proxy", "x", "--advertise-wan-address")
    try:
        await change_password("after reset", FACTORY, "fourth")
    finally:
        stop(master)

    code, out = run_once("--reset-admin-password")
    show("plain reset", code, out.strip())
    master = start()
    try:
        await change_password("after plain reset", FACTORY, FACTORY)
    finally:
        stop(master)
    # The rule engine names each meta service deleted above.
    show("errors", [line for line in log_text().splitlines() if "ERROR" in line and "being removed" not in line])


asyncio.run(main())
