"""The repeater's client logins and the subnets they make, through the installed program in the
namespaces of repeater_netns.py: `olvaned --master` in m, `olvaned --repeater` in r, and a client
on c (python3 websockets and msgpack) that logs in at r.

    python3 repeater_logins_netns.py OLVANED STATE

Runs as root inside a network namespace of its own (the test starts it under unshare -n).
OLVANE_SITE_KEY, OLVANE_TOKEN_KEY, OLVANE_DATABASE_KEY and OLVANE_API_KEY come from the
environment. Tokens of the site are asked of the test (repeater_netns.mint). Prints one line per finding ("label value ..."); the test compares them.

    python3 repeater_logins_netns.py --client URL

is that client (in c, or in r for a caller on r's loopback): one JSON request a line on standard
input, {"method", "params"}, and one line "reply " + JSON {"code", "result"} for each.
"""
import asyncio
import base64
import json
import os
import ssl
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

WAIT = 180
TOKEN_KEY = os.environ.get("OLVANE_TOKEN_KEY", "")


# --- the client -------------------------------------------------------------------------------

async def client_main(url):
    import msgpack
    import websockets
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    loop = asyncio.get_running_loop()
    async with websockets.connect(url, ssl=context, max_size=None, ping_interval=None) as ws:
        ident = 0
        while True:
            line = await loop.run_in_executor(None, sys.stdin.readline)
            if not line:
                return
            request = json.loads(line)
            ident += 1
            params = decode_blobs(request["params"])
            await ws.send(msgpack.packb({"jsonrpc": "2.0", "method": request["method"], "params": params,
                                         "id": ident}, use_bin_type=True))
            while True:
                reply = msgpack.unpackb(await asyncio.wait_for(ws.recv(), WAIT), raw=False)
                if reply.get("id") == ident:
                    break
            code = reply["error"]["code"] if "error" in reply else 0
            print("reply " + json.dumps({"code": code, "result": reply.get("result")}, default=repr), flush=True)


def decode_blobs(value):
    """JSON carries no bytes: {"bytes": base64} stands for a msgpack bin (a MAC address)."""
    if isinstance(value, dict):
        if list(value) == ["bytes"]:
            return base64.b64decode(value["bytes"])
        return {k: decode_blobs(v) for k, v in value.items()}
    if isinstance(value, list):
        return [decode_blobs(v) for v in value]
    return value


# --- tokens -----------------------------------------------------------------------------------

def scramble(data):
    """The token text's scrambling (XOR with the token key, then base64), both ways."""
    key = TOKEN_KEY.encode()
    return bytes(b ^ key[i % len(key)] for i, b in enumerate(data))


def opened(text):
    """A token text's record."""
    return json.loads(scramble(base64.b64decode(text)))


def sealed(record):
    return base64.b64encode(scramble(json.dumps(record, separators=(",", ":")).encode())).decode()


def mac_flipped(text):
    """The same token with one hex digit of its "mac" changed."""
    record = opened(text)
    mac = record["mac"]
    record["mac"] = mac[:20] + ("0" if mac[20] != "0" else "1") + mac[21:]
    return sealed(record)


def mac_removed(text):
    record = opened(text)
    del record["mac"]
    return sealed(record)


# --- the scenario -----------------------------------------------------------------------------

def nif(address, prefix, flags=1, index=2, mac=b"\x02\x00\x00\x00\x02\x05"):
    """An interface of the client's record in the wire form of kavrone::machine."""
    if ":" in address:
        import ipaddress
        packed = list(ipaddress.IPv6Address(address).packed)
        mask = list(ipaddress.IPv6Network("::/%d" % prefix).netmask.packed)
    else:
        packed = [int(b) for b in address.split(".")]
        bits = (0xffffffff << (32 - prefix)) & 0xffffffff
        mask = [(bits >> s) & 0xff for s in (24, 16, 8, 0)]
    return {"name": "eth%d" % index, "display_name": "eth%d" % index, "index": index, "flags": flags,
            "ip_address": packed, "ip_netmask": mask, "mac_address": {"bytes": base64.b64encode(mac).decode()}}


def location(latitude, longitude, altitude):
    return {"latitude": float(latitude), "longitude": float(longitude), "altitude": float(altitude), "size": 0.0,
            "horizontal_accuracy": 0.0, "vertical_accuracy": 0.0}


def machine(nifs, where):
    return {"name": "c-host", "display_name": "c-host", "mdnsname": "c-host.local", "description": "",
            "location": where, "memory": 0, "cores": 1, "nifs": nifs}


class Client:
    """The client program in namespace `name`, connected to `url`."""

    def __init__(self, scenario, topology, name, url, env):
        self.process = scenario.track(subprocess.Popen(
            [*topology.inside(name), sys.executable, os.path.abspath(__file__), "--client", url], env=env,
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True))

    def call(self, method, *params):
        self.process.stdin.write(json.dumps({"method": method, "params": list(params)}) + "\n")
        self.process.stdin.flush()
        while True:
            line = self.process.stdout.readline()
            if not line:
                raise RuntimeError("the client ended")
            if line.startswith("reply "):
                answer = json.loads(line[len("reply "):])
                return answer["code"], answer["result"]



def rest(topology, name, port, path):
    """The rows a role lists at `path`, asked on its own loopback."""
    words = [*topology.inside(name), "curl", "-sk", "--max-time", "60", "-H",
             "API-Key: " + os.environ["OLVANE_API_KEY"], "-H", "Accept: application/json",
             "http://127.0.0.1:%d%s" % (port, path)]
    out = subprocess.run(words, capture_output=True, timeout=120).stdout
    try:
        rows = json.loads(out)
    except ValueError:
        return []
    return list(rows.values()) if isinstance(rows, dict) else rows


def dotted(value):
    return ".".join(str(b) for b in value) if isinstance(value, list) else str(value)


def subnets(topology, name, port):
    """(address, (latitude, longitude, altitude)) of each subnet listed, in order of address."""
    found = []
    for row in rest(topology, name, port, "/subnets"):
        where = row.get("location") or {}
        found.append((dotted(row.get("address")),
                      (where.get("latitude"), where.get("longitude"), where.get("altitude"))))
    return sorted(found)


def token_view(text):
    """user, administrator, address, subnet and expiry of a token text; None when there is none."""
    if not isinstance(text, str) or not text:
        return None
    record = opened(text)
    return [record.get("user"), record.get("administrator"), dotted(record.get("address")),
            dotted(record.get("subnet")), record.get("expiration_date")]


def run_scenario(olvaned, state):
    import agent_support
    from agent_support import Scenario, read, show, wait_until
    from repeater_netns import CLIENT, MASTER, REPEATER_B, REPEATER_PORT, Topology, mint

    env = agent_support.environment(state, DBUS_SYSTEM_BUS_ADDRESS="unix:path=/nonexistent")
    scenario = Scenario(olvaned, state, env)
    topology = Topology()
    try:
        master = topology.start(scenario, "m", ["--master", "--log-markers", "server.master"], "M", "master.log")
        topology.wait_answers("r", MASTER, agent_support.MASTER_PORT, master)
        repeater, repeater_log, ready = topology.start_ready(
            scenario, "r", ["--repeater", "--log-markers", "server.repeater,server.daemon"], "R", "repeater.log")
        show("ready", ready)

        def logged(text):
            return read(repeater_log).count(text)

        client = Client(scenario, topology, "c", "wss://%s:%d/msgpackrpc" % (REPEATER_B, REPEATER_PORT), env)
        here = location(12.5, 45.25, 3.0)
        record = machine([nif(CLIENT, 24), nif("10.0.9.5", 24, index=3), nif("fd00::5", 64, index=2),
                          nif("169.254.3.4", 16, index=4), nif("10.0.7.5", 24, flags=0, index=5)], here)

        # The standing queries of r's mDNS reflectors make the subnets of r's own links first; a
        # login then makes only what is still missing.
        show("reflector subnets", bool(wait_until(
            lambda: {"10.0.1.0", "10.0.2.0"} <= {a for a, _ in subnets(topology, "r", REPEATER_PORT)})))

        # A guest's login: c's subnets made first, each once, and in r's copy when it answers.
        code, result = client.call("/conductor/login_user", "", "", "", record)
        guest = token_view(result[0]) if code == 0 else None
        at_r = subnets(topology, "r", REPEATER_PORT)
        show("login_user", code, result[1]["name"] if code == 0 else None, guest[1:4] if guest else None)
        show("subnets at r", json.dumps([a for a, _ in at_r]))
        at_m = subnets(topology, "m", agent_support.MASTER_PORT)
        show("subnets at m", json.dumps(at_m))
        show("creating", logged("creating subnet 10.0.2.0..."), logged("creating subnet 10.0.9.0..."),
             logged("creating subnet"))
        guests = [u for u in rest(topology, "m", agent_support.MASTER_PORT, "/users")
                  if u.get("name") == "Guest (%s)" % CLIENT]
        show("guest at m", len(guests), guests[0]["oid"] == guest[0] if guests and guest else None)

        again = client.call("/conductor/login_user", "", "", "", record)
        show("again", again[0], logged("creating subnet"))

        # The other logins of a client on c.
        show("login_machine", client.call("/conductor/login_machine", record)[0])
        show("login_pin", client.call("/conductor/login_pin", "", record)[0], logged("can't specify an empty pin"))
        code, result = client.call("/conductor/login_root", 2, "proof", [2, 5, 3707], record)
        show("login_root", code, token_view(result[0])[0] if result else None,
             result[1].get("oid", 0) if result else None)

        # A peer that its own record does not list: the ERROR line, subnet 0.0.0.0, logged in.
        elsewhere = machine([nif("10.0.9.5", 24, index=3)], here)
        code, result = client.call("/conductor/login_user", "", "", "", elsewhere)
        show("outside the record", code, token_view(result[0])[3] if code == 0 else None,
             logged("unable to find subnet address for address %s using machine" % CLIENT))

        # A caller on r's own loopback is its administrator.
        local = Client(scenario, topology, "r", "wss://127.0.0.1:%d/msgpackrpc" % REPEATER_PORT, env)
        code, result = local.call("/conductor/login_machine", machine([], location(0, 0, 0)))
        show("login_machine on r", code, result[1]["name"] if code == 0 else None,
             token_view(result[0])[1] if code == 0 else None)

        # Presented tokens: the signature first, then user, expiry and the user's row.
        user = guest[0] if guest else 0
        issued = mint(user, True, 3600)
        rows = [("master's", issued), ("flipped", mac_flipped(issued)), ("no mac", mac_removed(issued)),
                ("no user", mint(0, False, 3600)), ("expired", mint(user, False, -3600)),
                ("unknown user", mint(999999, False, 3600))]
        table = []
        for what, text in rows:
            code, result = client.call("/conductor/login_token", text, record)
            view = token_view(result[0]) if code == 0 else None
            table.append([what, code, view == [user, True, CLIENT, "10.0.2.0", opened(issued)["expiration_date"]]
                          if view else None])
        show("login_token", json.dumps(table))
        show("token lines", logged("no user in token"), logged("expired token"), logged("unknown user 999999"))
    finally:
        scenario.end()
        topology.end()


if __name__ == "__main__":
    if sys.argv[1:2] == ["--client"]:
        asyncio.run(client_main(sys.argv[2]))
    else:
        run_scenario(sys.argv[1], sys.argv[2])
