"""The master's start-up tidies on a keyed data file written from outside.

    python3 master_housekeeping_startup.py OLVANED SQLCIPHER STATE

Runs inside a network namespace of its own (the test starts it under unshare -n) as root. A
first master run creates the rows through its own RPC interface (python3's websockets,
msgpack and ssl on /msgpackrpc) and stops; SQLCipher's shell then sets what a client cannot:
hosts online, the agent service at 0, a master service of another machine, job and trash
ages. A second run starts on that file. Prints one line per finding ("label value ...").
"""
import asyncio
import os
import socket
import ssl
import subprocess
import sys
import time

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
OFFLINE = -32019
MASTER = ["_olvane-master", "_tcp"]


def show(label, *values):
    print(label, *values, flush=True)


KEYED = KeyedFile(SHELL, DATA, DB_KEY)
sql, records, rewrite = KEYED.sql, KEYED.records, KEYED.rewrite


def start_master(log_name):
    return launch_master(OLVANED, STATE, os.path.join(STATE, log_name),
                         ["--log-markers", "server.master,server.garbage"])


def stop(process):
    process.terminate()
    process.wait(120)


def log_text(name):
    with open(os.path.join(STATE, name), errors="replace") as f:
        return f.read()


class Session:
    async def open(self, role, name, last):
        self.ws = await websockets.connect(URL, ssl=CONTEXT, max_size=None)
        self.c = Client(self.ws)
        proof = login_proof(KEY, server_sha256(self.ws))
        code, result = await self.c.call("login_root", role, proof, [1, 0, 0], machine(name, last))
        assert code == 0, code
        self.token = result[0]
        return self

    async def create(self, record):
        code, result = await self.c.call("create_object", self.token, record)
        assert code == 0, (code, record)
        return result[0]

    async def sync(self, scopes, clock=0):
        text = '{"type":1,"scopes":%s,"clock":%d}' % (str(sorted(scopes)).replace("'", '"'), clock)
        code, result = await self.c.call("sync", self.token, text)
        assert code == 0, code
        return result[1]


async def first_run():
    """The rows a running master makes; oids of each."""
    admin = await Session().open(2, "py-admin", 1)
    # Another machine logs in once: the master makes its host.
    other = await Session().open(3, "other-pc", 5)
    await other.ws.close()
    made = {}
    made["agent"] = await admin.create({"table": "service", "name": "other-pc", "type": ["_olvane-agent", "_tcp"],
                                        "port": 9631, "mac_addresses": [bytes([2, 0, 0, 0, 0, 5])]})
    # This machine's master service, which the master makes once it is ready: found through
    # its host name (the namespace has no MAC).
    own = [e["oid"] for e in await admin.sync(["service"])
           if e["value"].get("type") == MASTER and e["value"].get("host") == [socket.gethostname(), "dnssd", "olvane"]]
    assert len(own) == 1, own
    made["own master"] = own[0]
    # Made as a printer, turned into another machine's master service by the shell: the
    # running master removes a master service of another machine as soon as it is created.
    made["other master"] = await admin.create({"table": "service", "name": "far-master", "type": ["_ipp", "_tcp"],
                                               "port": 9629, "host": ["far-master", "dnssd", "olvane"]})
    made["printer"] = await admin.create({"table": "service", "name": "Front Desk", "type": ["_ipp", "_tcp"],
                                          "port": 631})
    made["user"] = await admin.create({"table": "user", "provider": "System", "domain": "", "name": "ann",
                                       "display_name": "Ann", "guid": "g-ann"})
    for age in (23, 25):
        made["job %d" % age] = await admin.create({
            "table": "job", "provider": "System", "name": "job %d" % age,
            "source": {"oid": made["user"], "address": [10, 9, 9, 1]}, "dest": made["printer"]})
    # Two removals leave the trash entries whose ages the shell sets.
    for n in (1439, 1441):
        oid = await admin.create({"table": "service", "name": "gone %d" % n, "type": ["_ipp", "_tcp"], "port": 631})
        code, _ = await admin.c.call("delete_object", admin.token, {"table": "service", "oid": oid})
        assert code == 0, code
        made["trash %d" % n] = oid
    await admin.ws.close()
    return made


def prepare_file(made):
    """What a client cannot write, written by the shell; the file's last clock."""
    now = int(time.time())
    for oid, record in records("host").items():
        record["state"] = 0
        rewrite("host", oid, record)
    services = records("service")
    agent = services[made["agent"]]
    agent["status"] = 0
    rewrite("service", made["agent"], agent, status=0)
    far = services[made["other master"]]
    far["type"] = MASTER
    rewrite("service", made["other master"], far, type="_olvane-master._tcp.")
    jobs = records("job")
    for age in (23, 25):
        oid = made["job %d" % age]
        jobs[oid]["modified"] = now - age * 3600
        rewrite("job", oid, jobs[oid])
    trash = {r["ooid"]: (oid, r) for oid, r in records("trash").items()}
    for minutes in (1439, 1441):
        oid, record = trash[made["trash %d" % minutes]]
        record["created"] = now - minutes * 60
        rewrite("trash", oid, record)
        made["trash row %d" % minutes] = oid
    clocks = []
    for table in ("host", "service", "job", "user", "trash"):
        line = sql(f'SELECT max(max(created_logical), max(modified_logical)) FROM "{table}";')
        clocks.append(int(line[0]) if line and line[0] else 0)
    clocks.append(max((r.get("deleted_logical", 0) for r in records("trash").values()), default=0))
    return max(clocks)


async def second_run(made, clock):
    master = start_master("master-2.log")
    try:
        admin = await Session().open(2, "py-admin", 1)
        log = log_text("master-2.log")
        hosts = records("host")
        # py-admin is online again: it has just logged in.
        show("hosts", [h["state"] for h in hosts.values() if h.get("name") == "other-pc"])
        deadline = time.monotonic() + WAIT
        while True:
            services = {e["oid"]: e for e in await admin.sync(["service"]) if e["action"] != 2}
            agent = services.get(made["agent"], {}).get("value", {})
            if agent.get("status") == OFFLINE or time.monotonic() > deadline:
                break
            await asyncio.sleep(0.2)
        show("agent", agent.get("status"), "starting reaper timer for other-pc." in log_text("master-2.log"),
             "starting status check timer for other-pc," in log_text("master-2.log"))
        show("masters", made["own master"] in services, made["other master"] in services)
        jobs = records("job")
        show("jobs", made["job 23"] in jobs, made["job 25"] in jobs)
        trash = records("trash")
        # The younger entry stays unless the master itself saw it past a day old.
        younger_seen_old = "age 24 hours, 0 minutes" in log
        show("trash", (made["trash row 1439"] in trash) != younger_seen_old, made["trash row 1441"] in trash)
        events = await admin.sync(["service", "job"], clock)
        removed = {(e["scope"], e["oid"]) for e in events if e["action"] == 2}
        show("removals", ("service", made["other master"]) in removed, ("job", made["job 25"]) in removed,
             ("service", made["own master"]) in removed, ("job", made["job 23"]) in removed)
        # A master service of another machine created now is removed right after its insert.
        late = await admin.create({"table": "service", "name": "late-master", "type": MASTER, "port": 9629,
                                   "host": ["late-master", "dnssd", "olvane"]})
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            events = await admin.sync(["service"], clock)
            if any(e["action"] == 2 and e["oid"] == late for e in events):
                break
            await asyncio.sleep(0.2)
        show("late master", any(e["action"] == 2 and e["oid"] == late for e in events),
             "removing spurious master artifact in services" in log_text("master-2.log"))
        await admin.ws.close()
    finally:
        stop(master)


async def main():
    master = start_master("master-1.log")
    try:
        made = await first_run()
    finally:
        stop(master)
    clock = prepare_file(made)
    await second_run(made, clock)
    show("errors", log_text("master-2.log").count("ERROR") - log_text("master-2.log").count(
        "removing spurious master artifact"))


subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
asyncio.run(main())
