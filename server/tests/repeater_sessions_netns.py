"""The repeater's sync tokens, sync sessions and rendezvous through the installed program, in the
namespaces of repeater_netns.py: `olvaned --master` in m, `olvaned --repeater` in r, and clients
on c (python3 websockets and msgpack, repeater_logins_netns.py's) logged in at r: "alice" and
"bob" (users tagged "$guest" at the master) and "admin" with the factory password.

    python3 repeater_sessions_netns.py OLVANED STATE PART

PART is one of "tokens", "views", "recovery", "rendezvous". Runs as root inside a network
namespace of its own (the test starts it under unshare -n). The keys come from the environment;
the master's objects are written with a site token the test mints. The long waits of the
sessions are settings (OLVANE_SYNC_USER_WAIT_MS, OLVANE_SYNC_SESSION_TIMEOUT_MS,
OLVANE_SYNC_HOLD_MS, OLVANE_RENDEZVOUS_WAIT_MS), short here where a finding waits for one.
Prints one line per finding ("label value ..."); the test compares them.
"""
import json
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import agent_support  # noqa: E402
from agent_support import MASTER_PORT, read, show, wait_until  # noqa: E402
from repeater_logins_netns import Client, location, machine, nif, rest  # noqa: E402
from repeater_netns import CLIENT, MASTER, REPEATER_B, REPEATER_PORT, Topology, mint  # noqa: E402

MARKERS = ("server.repeater,server.sync.session,server.sync.tokens,server.rendezvous,server.repeater.disconnect,"
           "server.sync.transitions")
IPP = ["_ipp", "_tcp"]
HOST = ["a-host", "dnssd", "olvane"]
DEFAULT_TYPES = sorted(["_ipp._tcp.", "_http._tcp.", "_https._tcp.", "_airplay._tcp.", "_googlecast._tcp."])
HERE_AT = location(0, 0, 0)
RECORD = machine([nif(CLIENT, 24)], HERE_AT)
ANY = [0, 0, 0, 0]


def leaf(subject, operator, value):
    return {"class": "condition_spec", "subject": subject, "operator": operator, "parameter_value": value}


def allow(name, pattern, subnet):
    """An advertise rule for printers whose name matches `pattern`, for queries of `subnet`."""
    return {"table": "rule", "name": name, "action": 0, "enabled": True,
            "condition": {"class": "compound_condition_spec", "logical_operator": 0, "operands": [
                leaf(0, 4, "_ipp._tcp."), leaf(1, 6, pattern), leaf(7, 4, "subnet:" + subnet)]}}


def token_of(text):
    try:
        return json.loads(text)
    except (TypeError, ValueError):
        return None


def compact(value):
    return json.dumps(value, separators=(",", ":"), sort_keys=True)


def events_view(events, names):
    """[scope, action, the service's name (or oid), whether the value is null] of each event."""
    return [[e.get("scope"), e.get("action"), names.get(e.get("oid"), e.get("oid")), e.get("value") is None]
            for e in (events or [])]


class Stage:
    def __init__(self, olvaned, state, **settings):
        self.state = state
        settings = dict({"OLVANE_SYNC_USER_WAIT_MS": "2000", "OLVANE_RENDEZVOUS_WAIT_MS": "3000"}, **settings)
        self.env = agent_support.environment(state, DBUS_SYSTEM_BUS_ADDRESS="unix:path=/nonexistent", **settings)
        self.run = agent_support.Scenario(olvaned, state, self.env)
        self.topology = Topology()
        self.repeater = None
        self.runs = 0
        self.names = {}

    # --- programs ---

    def up(self):
        t = self.topology
        self.master = t.start(self.run, "m", ["--master", "--log-markers", "server.master"], "M", "master.log")
        up = t.wait_answers("r", MASTER, MASTER_PORT, self.master)
        self.writer = Client(self.run, t, "c", "wss://%s:%d/msgpackrpc" % (MASTER, MASTER_PORT), self.env)
        self.site = mint(1, True)
        return bool(up) and self.start_repeater()

    def start_repeater(self, **settings):
        self.runs += 1
        log = "repeater%d.log" % self.runs
        self.log_path = os.path.join(self.state, log)
        self.repeater = self.topology.start(self.run, "r", ["--repeater", "--log-markers", MARKERS], "R", log,
                                            env=dict(self.env, **settings))
        return bool(wait_until(lambda: "setting up complete bindings..." in read(self.log_path) or
                               self.repeater.poll() is not None)) and self.repeater.poll() is None

    def stop_repeater(self):
        agent_support.stop(self.repeater)

    def log(self):
        return read(self.log_path)

    def count(self, text):
        return self.log().count(text)

    def wait_log(self, text, at_least=1):
        return bool(wait_until(lambda: self.count(text) >= at_least))

    def client(self):
        return Client(self.run, self.topology, "c", "wss://%s:%d/msgpackrpc" % (REPEATER_B, REPEATER_PORT), self.env)

    def login(self, name, password=""):
        """(client, token, user oid) of `name` logged in at r."""
        client = self.client()
        answers = []

        def logged_in():
            answers.append(client.call("/conductor/login_user", name, password, "", RECORD))
            return answers[-1][0] == 0
        wait_until(logged_in, 120)
        code, result = answers[-1]
        return client, (result[0] if code == 0 else ""), (result[1]["oid"] if code == 0 else 0)

    # --- the master's objects ---

    def create(self, record):
        code, result = self.writer.call("/conductor/create_object", self.site, record)
        oid = result[0] if code == 0 and result else 0
        if record.get("table") == "service":
            self.names[oid] = record["name"]
        return oid

    def delete(self, table, oid):
        return self.writer.call("/conductor/delete_object", self.site, {"table": table, "oid": oid})[0]

    def rows(self, scope):
        """{oid: record} of `scope` at the master, folded from a data sync from clock 0."""
        code, result = self.writer.call("/conductor/sync", self.site, compact({"type": 1, "scopes": [scope],
                                                                                "clock": 0}))
        rows = {}
        for e in (result[1] if code == 0 else []):
            if e["action"] == 2:
                rows.pop(e["oid"], None)
            else:
                rows[e["oid"]] = e["value"]
        return rows

    def at_r(self, path, name):
        return [row.get("oid") for row in rest(self.topology, "r", REPEATER_PORT, path) if row.get("name") == name]

    def wait_at_r(self, path, name, present=True):
        return bool(wait_until(lambda: bool(self.at_r(path, name)) == present))

    def user(self, name):
        return self.create({"table": "user", "provider": "olvane", "domain": "", "name": name,
                            "display_name": name.title(), "guid": "g-" + name, "tags": ["$guest"]})

    def printer(self, name):
        return self.create({"table": "service", "name": name, "type": IPP, "host": HOST, "port": 9631,
                            "addresses": [[10, 0, 1, 2]], "status": 0})

    def setup_views(self):
        """Users, the rules and the services P (allowed on c's subnet), Q (on another one) and an
        _http._tcp. service H (every subnet, by the type's default rule): whether they reached r."""
        self.alice_oid = self.user("alice")
        self.bob_oid = self.user("bob")
        self.create(allow("P on c's link", "^P$", "10.0.2.0"))
        self.create(allow("Q elsewhere", "^Q$", "10.0.9.0"))
        # The printers' default rule would show every printer everywhere.
        for oid, row in self.rows("rule").items():
            if row.get("name") == "Printer Sharing":
                self.delete("rule", oid)
        self.P = self.printer("P")
        self.Q = self.printer("Q")
        self.H = self.create({"table": "service", "name": "H", "type": ["_http", "_tcp"], "host": HOST, "port": 80,
                              "addresses": [[10, 0, 1, 2]], "status": 0})
        return all(self.wait_at_r("/services", n) for n in ("P", "Q", "H")) and self.wait_at_r("/users", "bob")

    def own_oid(self):
        """The repeater's _olvane-repeater._tcp service at r."""
        rows = [r for r in rest(self.topology, "r", REPEATER_PORT, "/services")
                if r.get("type") in (["_olvane-repeater", "_tcp"], "_olvane-repeater._tcp.")]
        return rows[0]["oid"] if rows else 0

    def end(self):
        self.run.end()
        self.topology.end()


def sync_until_events(client, token, text, rounds=4):
    """A sync, again with the returned token while a held sync is answered with nothing (the hold
    time passed): (code, token text, events)."""
    for _ in range(rounds):
        code, result = client.call("/conductor/sync", token, text)
        if code != 0 or result[1]:
            return code, result[0] if result else None, result[1] if result else None
        text = result[0]
    return code, text, None


def received(client):
    """The answer to a request written earlier with send()."""
    while True:
        line = client.process.stdout.readline()
        if not line:
            raise RuntimeError("the client ended")
        if line.startswith("reply "):
            answer = json.loads(line[len("reply "):])
            return answer["code"], answer["result"]


def send(client, method, *params):
    client.process.stdin.write(json.dumps({"method": method, "params": list(params)}) + "\n")
    client.process.stdin.flush()


def close(client):
    client.process.kill()
    client.process.wait()


# --- item 3: creating tokens ----------------------------------------------------------------------

def tokens(stage):
    show("views", stage.setup_views())
    admin, admin_token, _ = stage.login("admin", "qerub")
    alice, alice_token, _ = stage.login("alice")

    code, result = admin.call("/conductor/create_sync_token", admin_token, ["service", "user"], ANY, HERE_AT)
    data = token_of(result[0]) if code == 0 else None
    show("admin token", code, compact(data))
    code, result = admin.call("/conductor/sync", admin_token, result[0])
    synced = {(e["scope"], e["value"].get("name")) for e in (result[1] if code == 0 else []) if e.get("value")}
    show("admin sync", code, ("service", "P") in synced, ("user", "alice") in synced, ("service", "H") in synced)
    code, result = admin.call("/conductor/create_sync_token", admin_token, ["printer"], ANY, HERE_AT)
    show("admin printer", code, json.dumps(result), stage.count("invalid data scope printer in scopes list"))

    code, result = alice.call("/conductor/create_sync_token", alice_token, ["_ipp._tcp.", "_nope._tcp."], ANY, HERE_AT)
    view = token_of(result[0]) if code == 0 else {}
    show("alice token", code, sorted(view), view.get("type"), view.get("oid_of_origin") == stage.own_oid() != 0,
         view.get("session_clock"), view.get("service_types"), view.get("result_set"), view.get("sync_id", 0) > 0)
    show("unknown type", stage.count("_nope._tcp. is not a valid service type name"))
    code, result = alice.call("/conductor/create_sync_token", alice_token, [], ANY, HERE_AT)
    view = token_of(result[0]) if code == 0 else {}
    show("alice defaults", code, sorted(view.get("service_types", [])) == DEFAULT_TYPES)

    # A data token reads every user and the configuration: administrators only.
    code, result = admin.call("/conductor/create_sync_token", admin_token, ["user"], ANY, HERE_AT)
    users_token = result[0]
    show("alice data sync", alice.call("/conductor/sync", alice_token, users_token)[0],
         alice.call("/conductor/update_sync_token", alice_token, users_token, True, "tag", ANY, HERE_AT)[0],
         admin.call("/conductor/update_sync_token", admin_token, users_token, True, "tag", ANY, HERE_AT)[0])


# --- item 4: what a session shows -----------------------------------------------------------------

def views(stage):
    show("views", stage.setup_views())
    alice, alice_token, _ = stage.login("alice")
    bob, bob_token, _ = stage.login("bob")
    seen = set()

    code, result = alice.call("/conductor/create_sync_token", alice_token, ["_ipp._tcp."], ANY, HERE_AT)
    t0 = result[0]
    code, t1, events = sync_until_events(alice, alice_token, t0)
    seen |= {e["oid"] for e in events or []}
    value = (events or [{}])[0].get("value") or {}
    show("first sync", code, json.dumps(events_view(events, stage.names)), value.get("name"),
         value.get("oid") == stage.P,
         token_of(t1)["session_clock"], token_of(t1)["result_set"] == [stage.P])

    # Another user's token drives nobody's session; alice's goes on as before.
    show("bob's sync", bob.call("/conductor/sync", bob_token, t1)[0],
         bob.call("/conductor/update_sync_token", bob_token, t1, True, "_http._tcp.", ANY, HERE_AT)[0])

    send(alice, "/conductor/sync", alice_token, t1)
    show("deleted at m", stage.delete("service", stage.P))
    code, result = received(alice)
    t2, events = (result[0], result[1]) if code == 0 else (t1, None)
    if code == 0 and not events:
        code, t2, events = sync_until_events(alice, alice_token, t2)
    seen |= {e["oid"] for e in events or []}
    show("removal", code, json.dumps(events_view(events, stage.names)), token_of(t2)["session_clock"],
         token_of(t2)["result_set"])

    # A held sync is answered by the change of types (its own token, no events).
    held_before = stage.count("to pending_sync on sync event")
    send(alice, "/conductor/sync", alice_token, t2)
    wait_until(lambda: stage.count("to pending_sync on sync event") > held_before)
    second, _, _ = stage.login("alice")
    code, result = second.call("/conductor/update_sync_token", alice_token, t2, True, "_http._tcp.", ANY, HERE_AT)
    updated = result[0] if code == 0 else ""
    held_code, held = received(alice)
    show("add http", code, sorted(token_of(updated)["service_types"]), held_code, held[0] == t2, held[1])
    code, t3, events = sync_until_events(alice, alice_token, updated)
    seen |= {e["oid"] for e in events or []}
    show("http", code, json.dumps(events_view(events, stage.names)))
    code, _ = alice.call("/conductor/update_sync_token", alice_token, t3, True, "_nope._tcp.", ANY, HERE_AT)
    show("add nope", code)
    show("never", stage.Q in seen, stage.P in seen, stage.H in seen)


# --- item 5: tokens that do not fit, restarts, time-outs, users that do not come --------------------

def recovery(stage):
    show("views", stage.setup_views())
    alice, alice_token, _ = stage.login("alice")
    bob, bob_token, bob_oid = stage.login("bob")

    alien = compact({"type": 2, "oid_of_origin": 987654321, "sync_id": 1, "session_clock": 0,
                     "service_types": ["_ipp._tcp."], "result_set": []})
    code, result = alice.call("/conductor/sync", alice_token, alien)
    show("alien", code, result[0] == alien if result else None, result[1] if result else None)
    table = []
    for text in ("x", compact({"type": 5})):
        code, result = alice.call("/conductor/sync", alice_token, text)
        table.append([code, result])
    show("bad tokens", json.dumps(table), stage.count("invalid sync token type 0"))
    code, result = alice.call("/conductor/update_sync_token", alice_token, "", True, "_ipp._tcp.", ANY, HERE_AT)
    show("update empty", code, json.dumps(result), stage.count("invalid sync token\n"))

    # The repeater's own services, once, after its first synchronisation.
    def own_services():
        return sorted(r.get("name", "") + " " + ".".join(r.get("type") or []) for r in stage.rows("service").values()
                      if (r.get("type") or [""])[0] in ("_olvane", "_olvane-repeater"))
    wait_until(lambda: len(own_services()) >= 2)
    show("own services", len(own_services()), stage.count("count is 1\n"))

    # A client silent for the session time-out (short in this run) loses its session.
    code, result = alice.call("/conductor/create_sync_token", alice_token, ["_ipp._tcp."], ANY, HERE_AT)
    code, t1, events = sync_until_events(alice, alice_token, result[0])
    show("before restart", code, json.dumps(events_view(events, stage.names)))
    show("timeout", stage.wait_log("on timeout event"),
         stage.count("terminating from waiting_lingering on timeout event"))
    show("after timeout", alice.call("/conductor/sync", alice_token, t1)[0])

    # bob is deleted at the master after his login: his session waits for him in vain.
    stage.delete("user", bob_oid)
    stage.wait_at_r("/users", "bob", present=False)
    code, result = bob.call("/conductor/create_sync_token", bob_token, ["_ipp._tcp."], ANY, HERE_AT)
    show("bob", code, json.dumps(result), stage.count("unable to find user oid=%d" % bob_oid))

    # A restart: what alice holds is adopted by a new session that sends only the difference.
    stage.stop_repeater()
    stage.create(allow("P2 on c's link", "^P2$", "10.0.2.0"))
    stage.printer("P2")
    show("restarted", stage.start_repeater(OLVANE_SYNC_SESSION_TIMEOUT_MS="600000") and
         stage.wait_at_r("/services", "P2"))
    alice, alice_token, _ = stage.login("alice")
    code, result = alice.call("/conductor/sync", alice_token, t1)
    show("sync after restart", code, result[0] == t1 if result else None, result[1] if result else None)
    code, result = alice.call("/conductor/update_sync_token", alice_token, t1, True, "_http._tcp.", ANY, HERE_AT)
    adopted = token_of(result[0]) if code == 0 else {}
    show("adopted", code, adopted.get("sync_id") != token_of(t1)["sync_id"], adopted.get("result_set") == [stage.P],
         adopted.get("service_types"), adopted.get("session_clock"))
    code, _, events = sync_until_events(alice, alice_token, result[0])
    show("difference", code, json.dumps(events_view(events, stage.names)))
    wait_until(lambda: stage.count("count is") >= 1)
    show("own services again", len(own_services()), stage.count("count is 1\n"))


# --- item 6: rendezvous ---------------------------------------------------------------------------

def rendezvous(stage):
    show("views", stage.setup_views())
    admin, admin_token, _ = stage.login("admin", "qerub")
    alice, alice_token, _ = stage.login("alice")
    bob, bob_token, bob_oid = stage.login("bob")
    P, Q, H = stage.P, stage.Q, stage.H

    def meet(client, token, rtoken, path):
        code, result = client.call("/conductor/rendezvous", token, rtoken, path)
        text, service = (result[0], result[1]) if result else (None, None)
        return code, text, (service or {}).get("name"), (service or {}).get("oid")

    code, rtoken, name, oid = meet(alice, alice_token, "", "/services/%d" % P)
    show("first", code, name, oid == P, bool(token_of(rtoken)), stage.count("creating disconnect event, key=1\n"))
    second, _, _ = stage.login("alice")
    code, rtoken2, name, _ = meet(second, alice_token, "", "services/%d" % P)
    show("no leading slash", code, name, stage.count("creating disconnect event, key=2\n"))

    table = []
    for path in ("/services/%d/x" % P, "/printers/%d" % P, "/services/abc", "/services/99999"):
        code, result = alice.call("/conductor/rendezvous", alice_token, "", path)
        table.append([path.replace(str(P), "P"), code, result[0], result[1].get("oid") if result else None])
    show("paths", json.dumps(table))
    show("path lines", stage.count("component path (/services/%d/x) must be of size 2" % P),
         stage.count("must be service path (/printers/%d)" % P), stage.count("must be service path (/services/abc)"),
         stage.count("no service at path (/services/99999)"))
    code, text, _, oid = meet(admin, admin_token, "", "/services/%d" % P)
    show("admin", code, json.dumps(text), oid, stage.count("create_sync_token() failed (invalid params)"))

    # Another user's token resumes nobody's rendezvous.
    code, text, _, oid = meet(bob, bob_token, rtoken, "/services/%d" % P)
    show("bob resumes", code, text == rtoken, oid)

    # Q is not visible: the first step brings P only, the next waits until the rendezvous is
    # undecided for too long; resumed after a rule allows Q, it answers Q.
    steps = stage.count("rendezvous sync with service oid=%d," % Q)
    code, qtoken, _, oid = meet(alice, alice_token, "", "/services/%d" % Q)
    show("q undecided", code, oid, bool(token_of(qtoken)),
         stage.count("rendezvous sync with service oid=%d," % Q) - steps >= 2)
    stage.create(allow("Q on c's link", "^Q$", "10.0.2.0"))
    for _ in range(60):
        code, text, name, oid = meet(alice, alice_token, qtoken, "/services/%d" % Q)
        if code != -32018:
            break
        qtoken = text
    show("q allowed", code, name, oid == Q)

    code, result = alice.call("/conductor/rendezvous", alice_token, compact({
        "type": 2, "oid_of_origin": stage.own_oid(), "sync_id": 12345, "session_clock": 0,
        "service_types": ["_http._tcp."], "result_set": []}), "/services/%d" % H)
    show("unknown rtoken", code, bool(token_of(result[0])), result[1].get("oid"),
         stage.count("sync() failed (expired)"))

    # bob's user is gone: his first rendezvous logs in as the guest of his address.
    stage.delete("user", bob_oid)
    stage.wait_at_r("/users", "bob", present=False)
    code, _, name, _ = meet(bob, bob_token, "", "/services/%d" % P)
    show("bob deleted", code, name, stage.wait_at_r("/users", "Guest (%s)" % CLIENT))

    # P goes while the resumed rendezvous waits: permission denied with the newest token.
    steps = stage.count("rendezvous sync with service oid=%d," % P)
    send(alice, "/conductor/rendezvous", alice_token, rtoken, "/services/%d" % P)
    wait_until(lambda: stage.count("rendezvous sync with service oid=%d," % P) > steps)
    stage.delete("service", P)
    code, result = received(alice)
    show("p deleted", code, result[1].get("oid"), bool(token_of(result[0])) and result[0] != rtoken)

    # A session that ends first cancels its event: the connection's close finds no listener.
    second_id = token_of(rtoken2)["sync_id"]
    ended = dict(token_of(rtoken2), session_clock=99)
    second.call("/conductor/sync", alice_token, compact(ended))
    show("session ended", stage.wait_log("cancelling disconnect event, key=2\n"))
    close(second)
    close(alice)
    show("closed", stage.wait_log("disconnect listener invoked, key=1, session"),
         stage.wait_log("handling disconnect event, key=1\n"))
    # Closing the connection of key 1 is what the listener of key 2 would have heard: by now a
    # second close notification would have come too.
    show("listeners", stage.count("disconnect listener invoked, key=1, session"),
         stage.count("disconnect listener invoked, key=2, session %d" % second_id))
    show("no token in logs", alice_token in stage.log(), stage.count("token: ***") > 0)


PARTS = {
    "tokens": (tokens, {}),
    "views": (views, {"OLVANE_SYNC_HOLD_MS": "120000", "OLVANE_SYNC_SESSION_TIMEOUT_MS": "600000"}),
    "recovery": (recovery, {"OLVANE_SYNC_SESSION_TIMEOUT_MS": "8000"}),
    "rendezvous": (rendezvous, {"OLVANE_SYNC_SESSION_TIMEOUT_MS": "600000", "OLVANE_RENDEZVOUS_WAIT_MS": "15000"}),
}


def main(olvaned, state, part):
    scenario, settings = PARTS[part]
    stage = Stage(olvaned, state, **settings)
    try:
        ready = stage.up()
        show("ready", ready)
        if ready:
            scenario(stage)
        # The repeater's ERROR lines, for whoever reads a failure (no finding of the test's).
        for line in stage.log().splitlines():
            if " ERROR " in line and ("repeater" in line or "sync_session" in line):
                print("log", line.split(" ", 7)[-1], flush=True)
    except Exception:
        # What the repeater said last, for whoever reads the failure.
        print("".join(stage.log().splitlines(True)[-150:]), flush=True)
        raise
    finally:
        stage.end()


if __name__ == "__main__":
    main(*sys.argv[1:4])
