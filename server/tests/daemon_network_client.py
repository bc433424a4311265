"""The master's network presence as its addresses change, from outside.

    python3 daemon_network_client.py OLVANED STATE

Runs inside a network namespace of its own (the test starts it under unshare -n): brings up
the loopback and a veth pair, starts `olvaned --master`, then adds, changes and
removes an address with ip(8) and asks the front door with curl, the wide-area DNS-SD
server with dig and the object database with a sync client (websockets and msgpack).
Prints one line per finding ("label value ..."); the test compares them.
"""
import asyncio
import os
import re
import socket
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
CONTEXT = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
CONTEXT.check_hostname = False
CONTEXT.verify_mode = ssl.CERT_NONE
URL = "wss://127.0.0.1:9629/msgpackrpc"
FIRST, SECOND = "10.77.0.1", "10.77.0.2"
MARKERS = ["--log-markers", "server.daemon,server.master"]


def show(label, *values):
    print(label, *values, flush=True)


def run(*args):
    return subprocess.run(list(args), capture_output=True, text=True, timeout=60).stdout


def ip(*args):
    subprocess.run(["ip", *args], check=True)


def log_text(name):
    with open(os.path.join(STATE, name), errors="replace") as f:
        return f.read()


def wait_until(check, limit=90):
    """Polls `check` until it holds or `limit` seconds have passed; its last value."""
    deadline = time.time() + limit
    value = check()
    while not value and time.time() < deadline:
        time.sleep(0.2)
        value = check()
    return value


def answers(host):
    try:
        socket.create_connection((host, 9629), timeout=1).close()
        return True
    except OSError:
        return False


def ping(host):
    return run("curl", "-sk", "--max-time", "5", "https://%s:9629/ping" % host) == "pong"


def dig(server, name):
    return run("dig", "@" + server, name, "+short", "+time=2", "+tries=1").split()


async def sync_scope(scope):
    """Every event of `scope` since clock 0, as a sync client logged in as a repeater sees it."""
    async with websockets.connect(URL, ssl=CONTEXT, max_size=None) as ws:
        c = Client(ws)
        proof = login_proof(KEY, server_sha256(ws))
        code, result = await c.call("login_root", 2, proof, [1, 0, 0], machine("py-sync", 3))
        token = result[0]
        code, (text,) = await c.call("create_sync_token", token, [scope], [0, 0, 0, 0], {})
        code, result = await c.call("sync", token, text)
        return [e for e in result[1] if e.get("action") != 2]


def host_nifs():
    """The IPv4 addresses of the stored host of this machine."""
    seen = set()
    for event in asyncio.run(sync_scope("host")):
        value = event.get("value") or {}
        if value.get("name") != socket.gethostname():
            continue
        for nif in value.get("nifs", []):
            address = nif.get("ip_address")
            if isinstance(address, list) and len(address) == 4:
                seen.add(".".join(str(b) for b in address))
    return seen


def master_services():
    return [e["value"] for e in asyncio.run(sync_scope("service"))
            if (e.get("value") or {}).get("type") == ["_olvane-master", "_tcp"]]


def main():
    ip("link", "set", "lo", "up")
    ip("link", "add", "d0", "type", "veth", "peer", "name", "d1")
    ip("link", "set", "d1", "up")
    ip("link", "set", "d0", "up")
    ip("addr", "add", FIRST + "/24", "dev", "d0")

    master = launch_master(OLVANED, STATE, os.path.join(STATE, "first.log"), MARKERS)
    show("first address", wait_until(lambda: ping(FIRST)))
    created = wait_until(lambda: re.search(r"created service .*\._olvane-master\._tcp\. \((\d+)\) on ",
                                           log_text("first.log")))
    show("service created", bool(created))
    show("master name", wait_until(lambda: dig("127.0.0.1", "master.server.olvane.")) != [])
    services = master_services()
    artifact = services[0].get("artifact", {}) if services else {}
    show("master service", len(services), services[0].get("port") if services else None,
         sorted(artifact.keys()), artifact.get("host", 0) > 0, len(services[0].get("text_record", b"")) > 0
         if services else False)

    ip("addr", "add", SECOND + "/24", "dev", "d0")
    show("notified", wait_until(lambda: "received network change notification" in log_text("first.log")))
    show("second address", wait_until(lambda: ping(SECOND)))
    show("second dns", wait_until(lambda: dig(SECOND, "ns1.server.olvane.")) != [])
    show("nifs", wait_until(lambda: SECOND in host_nifs()))

    ip("link", "set", "d0", "mtu", "1400")
    show("mtu", wait_until(lambda: "host update unnecessary, precondition evaluated false" in log_text("first.log")))

    ip("addr", "del", SECOND + "/24", "dev", "d0")
    show("second gone", wait_until(lambda: not answers(SECOND)), answers(FIRST))
    show("nifs after del", wait_until(lambda: SECOND not in host_nifs()))
    master.terminate()
    master.wait(120)

    # A restart on the same data file finds its service again.
    master = launch_master(OLVANED, STATE, os.path.join(STATE, "second.log"), MARKERS)
    found = wait_until(lambda: re.search(r"found .*\._olvane-master\._tcp\. \((\d+)\) on host ",
                                         log_text("second.log")))
    show("restart found", bool(found), bool(found) and bool(created) and found.group(1) == created.group(1))
    show("restart count", len(master_services()))
    master.terminate()
    master.wait(120)


if __name__ == "__main__":
    main()
