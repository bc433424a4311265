"""The repeater's discover and beacon methods through the installed program, in the namespaces
of repeater_netns.py: `olvaned --master` in m, `olvaned --repeater` in r, a python3 http.server
in c serving a page titled "Docs", and two olvane_conductor_peer (beacon configurators) in r.

    python3 repeater_discover_netns.py OLVANED STATE CONDUCTOR_PEER

Runs as root inside a network namespace of its own (the test starts it under unshare -n).
OLVANE_SITE_KEY, OLVANE_TOKEN_KEY, OLVANE_DATABASE_KEY and OLVANE_API_KEY come from the
environment; tokens of the site are asked of the test (repeater_netns.mint).

The client is curl in c, one JSON-RPC request per POST to the repeater's "/rpcbridge"; the
master's objects are written by curl in m on the master's. Prints one line per finding
("label value ..."); the test compares them.
"""
import json
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import agent_support  # noqa: E402
from agent_support import Scenario, show, wait_until  # noqa: E402
from repeater_netns import CLIENT, MASTER, REPEATER_B, REPEATER_PORT, Topology, mint  # noqa: E402

META = ["_dns-meta-service", "_udp"]
HTTP = ["_http", "_tcp"]
BEACONS = ["_olvane-beacon-configurator", "_tcp"]
PAGE_PORT = 8080
PEER_PORTS = (9701, 9702)
CLOSED_PORT = 9703


def post(topology, where, host, port, method, params):
    """The whole JSON-RPC reply to one request POSTed by curl from namespace `where`."""
    body = json.dumps({"jsonrpc": "2.0", "id": 1, "method": method, "params": params})
    out = subprocess.run([*topology.inside(where), "curl", "-sk", "--max-time", "120", "-H",
                          "Content-Type: application/json", "--data-binary", body,
                          "https://%s:%d/rpcbridge" % (host, port)], capture_output=True, text=True, timeout=180)
    try:
        return json.loads(out.stdout)
    except ValueError:
        return {"unreadable": out.stdout + out.stderr}


def code_of(reply):
    return reply["error"]["code"] if "error" in reply else 0


def bare(oid, **members):
    return dict(members, table="service", oid=oid, created=0, modified=0, created_logical=0, modified_logical=0,
                tags=[])


class Site:
    def __init__(self, topology, admin):
        self.topology, self.admin = topology, admin

    def master(self, method, *params):
        return post(self.topology, "m", "127.0.0.1", agent_support.MASTER_PORT, method, [self.admin, *params])

    def create(self, **members):
        """A service created at the master: (code, oid)."""
        reserved = self.master("/conductor/reserve_object", "service")
        oid = reserved.get("result", [0])[0]
        return code_of(self.master("/conductor/create_object", bare(oid, **members))), oid

    def listed_oid(self, name, type_labels):
        """The oid of the master's service (name, type), from its REST list; 0 for none."""
        rows = agent_support.jq(subprocess.run(
            [*self.topology.inside("m"), "curl", "-s", "--max-time", "60", "-H",
             "API-Key: " + os.environ["OLVANE_API_KEY"], "-H", "Accept: application/json",
             "http://127.0.0.1:%d/services" % agent_support.MASTER_PORT], capture_output=True, timeout=120).stdout,
            "[.[] | select(.name == %s and .type == %s) | .oid]" % (json.dumps(name), json.dumps(type_labels)))
        try:
            return (json.loads(rows) or [0])[0]
        except ValueError:
            return 0

    def set_status(self, oid, status):
        mutator = {"element": 12, "key": "status", "next": {"element": 1, "value": status}}
        return code_of(self.master("/conductor/update_object_2", {"table": "service", "oid": oid},
                                   {"element": 0, "value": True}, mutator))

    def repeater(self, method, params):
        return post(self.topology, "c", REPEATER_B, REPEATER_PORT, method, params)


def run_scenario(olvaned, state, conductor_peer):
    env = agent_support.environment(state, DBUS_SYSTEM_BUS_ADDRESS="unix:path=/nonexistent")
    scenario = Scenario(olvaned, state, env)
    topology = Topology()
    try:
        master = topology.start(scenario, "m", ["--master", "--log-markers", "server.master"], "M", "master.log")
        topology.wait_answers("r", MASTER, agent_support.MASTER_PORT, master)
        repeater, repeater_log, ready = topology.start_ready(
            scenario, "r", ["--repeater", "--log-markers", "server.repeater"], "R", "repeater.log")
        show("ready", ready)

        site = Site(topology, mint(1, True))
        user = mint(2, False)

        # --- discover --------------------------------------------------------------------------
        pages = os.path.join(state, "pages")
        os.makedirs(pages, exist_ok=True)
        with open(os.path.join(pages, "files"), "w") as f:
            f.write("<html><head><title>Docs</title></head><body>shared files</body></html>\n")
        scenario.track(subprocess.Popen([*topology.inside("c"), sys.executable, "-m", "http.server", str(PAGE_PORT),
                                         "--bind", CLIENT, "--directory", pages], stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL))
        show("page", bool(topology.wait_answers("r", CLIENT, PAGE_PORT)))
        url = "http://%s:%d/files" % (CLIENT, PAGE_PORT)

        # The master may hold the type's meta service already: in service either way.
        created, _ = site.create(name="_http._tcp.", type=META, status=0)
        meta = site.listed_oid("_http._tcp.", META)
        enabled = created in (0, -32800) and site.set_status(meta, 0) == 0
        found = wait_until(lambda: site.repeater("/conductor/discover", [site.admin, url]).get("result"))
        services = (found or [[]])[0]
        status = subprocess.run([*topology.inside("r"), "curl", "-sk", "--max-time", "60", "-H",
                                 "Content-Type: application/json", "-H", "Accept: application/json",
                                 "https://%s:%d/status" % (REPEATER_B, REPEATER_PORT)], capture_output=True, text=True)
        try:
            here = json.loads(status.stdout).get("location")
        except ValueError:
            here = None
        show("discover", enabled, [[s.get("name"), s.get("type"), s.get("port")] for s in services],
             bool(services) and here is not None and all(s.get("location") == here for s in services))
        # Nothing written: the master has no such service.
        show("written", site.listed_oid("Docs", HTTP))

        # Only an administrator may make the repeater contact an address; another scheme is the
        # helper's invalid params.
        refused = site.repeater("/conductor/discover", [user, url])
        ftp = site.repeater("/conductor/discover", [site.admin, "ftp://x"])
        show("refused", code_of(refused), "result" in refused, code_of(ftp), "result" in ftp)

        # The type's meta service offline, then a stored service of the same name in other case.
        def discover_empty():
            reply = site.repeater("/conductor/discover", [site.admin, url])
            return code_of(reply) == 0 and "result" not in reply and reply
        offline = site.set_status(meta, -32019)
        gone = wait_until(discover_empty)
        back = site.set_status(meta, 0)
        again = wait_until(lambda: site.repeater("/conductor/discover", [site.admin, url]).get("result"))
        stored = site.create(name="DOCS", type=HTTP, port=PAGE_PORT)
        known = wait_until(discover_empty)
        show("filtered", offline, bool(gone), back, bool(again), stored[0], bool(known))

        # --- beacons ----------------------------------------------------------------------------
        none = site.repeater("/beacon/discover", [])
        show("no configurators", code_of(none), "result" in none)
        peers = [scenario.track(subprocess.Popen([*topology.inside("r"), conductor_peer, "--port", str(port)],
                                                 stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                                 stderr=subprocess.DEVNULL)) for port in PEER_PORTS]
        show("peers", all(topology.wait_answers("r", "127.0.0.1", port, p) for port, p in zip(PEER_PORTS, peers)))
        made = [site.create(name="beacons-%d" % port, type=BEACONS, port=port, addresses=[[127, 0, 0, 1]])[0]
                for port in PEER_PORTS]
        # Without an address: never asked.
        made.append(site.create(name="beacons-nowhere", type=BEACONS, port=PEER_PORTS[0])[0])

        def devices(reply):
            listed = (reply.get("result") or [[]])[0]
            return [[d.get("name"), d.get("tx_power")] for d in listed]
        two = wait_until(lambda: len(devices(site.repeater("/beacon/discover", []))) == 4)
        reply = site.repeater("/beacon/discover", [])
        show("two configurators", made, bool(two), code_of(reply), json.dumps(devices(reply)))

        closed = site.create(name="beacons-closed", type=BEACONS, port=CLOSED_PORT, addresses=[[127, 0, 0, 1]])
        failing = wait_until(lambda: code_of(site.repeater("/beacon/discover", [])) != 0)
        reply = site.repeater("/beacon/discover", [])
        show("closed configurator", closed[0], bool(failing), code_of(reply), json.dumps(devices(reply)))

        configure = site.repeater("/beacon/configure", [{"name": "lobby"}, bare(1, name="x", type=HTTP)])
        show("configure", code_of(configure), "result" in configure)
        for p in peers:
            p.stdin.close()
    finally:
        scenario.end()
        topology.end()


if __name__ == "__main__":
    run_scenario(sys.argv[1], sys.argv[2], sys.argv[3])
