"""The repeater role through the installed program, in the namespaces of repeater_netns.py.

    python3 repeater_role_netns.py OLVANED STATE ROLE_TOKEN

Runs as root inside a network namespace of its own (the test starts it under unshare -n),
which plays the switch. OLVANE_SITE_KEY, OLVANE_TOKEN_KEY, OLVANE_DATABASE_KEY and
OLVANE_API_KEY come from the environment; ROLE_TOKEN is a token signed with that site key,
which the fake master hands out at the repeater's login.

In order: the repeater against a fake master in m (agent_master.py's, whose first
create_sync_token fails and which refuses any sync token but its own with -32017); then the
repeater started alone, a client on link B calling it, the master in m and an agent in a
started, and the client calling again. Prints one line per finding ("label value ..."); the
test compares them.

Two more forms run inside a namespace for the scenario:

    python3 repeater_role_netns.py --fake-master ROLE_TOKEN
    python3 repeater_role_netns.py --client HOST CALLS_JSON

The fake master prints agent_master.py's lines; the client makes the calls ([method, params]
each, in order, each on a wss connection of its own to HOST:9630/msgpackrpc) and prints the
list of their error codes (0 for a result).
"""
import argparse
import asyncio
import base64
import json
import os
import ssl
import subprocess
import sys
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
LIBOLVANE_TESTS = os.path.join(HERE, "..", "..", "libolvane", "tests")
sys.path.insert(0, HERE)


# --- the fake master (in m) ---------------------------------------------------------------

def fake_master(token):
    """agent_master.py with one failing create_sync_token (an empty text), refusing any sync token but its own
    "s0" as a bad token (what the master answers an empty one) and holding that one."""
    sys.path.insert(0, LIBOLVANE_TESTS)
    import agent_master

    agent_master.ARGS = argparse.Namespace(token=token, refuse=0, port=9629, sync=False, refuse_machine=False,
                                           fail_sync_token=1, any_login=False)

    class master(agent_master.master):
        def answer(self, method, params):
            if method == "create_sync_token" and self.sync_token_failures_left > 0:
                self.sync_token_failures_left -= 1
                return -32006, [""]
            if method == "sync" and (len(params) < 2 or params[1] != "s0"):
                return -32017, ["", None]
            return super().answer(method, params)

    agent_master.master = master
    asyncio.run(agent_master.main())


# --- the client (in c) --------------------------------------------------------------------

async def client_calls(host, calls):
    """The error code of each call ([method, params]; 0 for a result), each on a connection of
    its own; "closed" when the repeater closed the connection instead of answering."""
    import msgpack
    import websockets

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    codes = []
    for method, params in calls:
        code = "closed"
        try:
            async with websockets.connect("wss://%s:9630/msgpackrpc" % host, ssl=context, max_size=None,
                                          ping_interval=None) as ws:
                # {"blob": TEXT} stands for the bytes of TEXT, which JSON cannot carry here.
                params = [p["blob"].encode() if isinstance(p, dict) and set(p) == {"blob"} else p for p in params]
                await ws.send(msgpack.packb({"jsonrpc": "2.0", "method": method, "id": 1, "params": params}))
                while True:
                    reply = msgpack.unpackb(await asyncio.wait_for(ws.recv(), 180), raw=False)
                    if reply.get("id") == 1:
                        break
                code = reply["error"]["code"] if reply.get("error") else 0
        except websockets.ConnectionClosed:
            # Once the reply is in, the close handshake is no concern of these calls: the
            # repeater may drop the socket without its closing frame.
            pass
        codes.append(code)
    return codes


def client(host, calls):
    print(json.dumps(asyncio.run(client_calls(host, json.loads(calls)))), flush=True)


# --- the scenario -------------------------------------------------------------------------

def decoded(shown):
    """The record of a token as agent_master.py shows it ("token=other:TEXT"), without its seal
    and expiry; the text itself when it does not decode."""
    text = shown.split(":", 1)[1] if shown.startswith("token=other:") else shown
    key = (os.environ.get("OLVANE_TOKEN_KEY") or "").encode()
    if not key:
        return shown
    try:
        data = base64.b64decode(text)
        record = json.loads(bytes(b ^ key[i % len(key)] for i, b in enumerate(data)))
    except ValueError:
        return shown
    return {k: v for k, v in record.items() if k not in ("mac", "expiration_date")}


def scenario(olvaned, state, role_token):
    import agent_support
    import repeater_netns
    from agent_support import show, stop, wait_until

    env = agent_support.environment(state, DBUS_SYSTEM_BUS_ADDRESS="unix:path=/nonexistent")
    run = agent_support.Scenario(olvaned, state, env)
    topology = repeater_netns.Topology()
    markers = "server.repeater,server.daemon,server.sync.data,libolvane.application,libolvane.sync"

    def start_repeater(folder, log_name):
        return topology.start(run, "r", ["--repeater", "--log-markers", markers], folder, log_name)

    def log_of(name):
        return agent_support.read(os.path.join(state, name))

    def in_order(text, *steps):
        at = 0
        for step in steps:
            found = text.find(step, at)
            if found < 0:
                return False
            at = found + len(step)
        return True

    def from_client(*calls):
        out = subprocess.run([*topology.inside("c"), sys.executable, __file__, "--client", repeater_netns.REPEATER_B,
                              json.dumps(calls)], capture_output=True, text=True, timeout=600)
        try:
            return json.loads(out.stdout)
        except ValueError:
            return out.stdout + out.stderr

    def admin(method):
        """(status, body) of `method` /admin at the repeater's B address, from c, by curl -k."""
        body = os.path.join(state, "admin-body")
        out = subprocess.run([*topology.inside("c"), "curl", "-sk", "--max-time", "60", "-X", method, "-o", body,
                              "-w", "%{http_code}", "https://%s:9630/admin" % repeater_netns.REPEATER_B],
                             capture_output=True, text=True, timeout=120)
        return out.stdout, agent_support.read(body)

    def listed(where, port, path):
        """The (oid, modified_logical) of every row of a REST list, read on that namespace's loopback."""
        words = ["curl", "-s", "--max-time", "60", "-H", "API-Key: " + os.environ["OLVANE_API_KEY"], "-H",
                 "Accept: application/json", "http://127.0.0.1:%d%s" % (port, path)]
        out = subprocess.run([*topology.inside(where), *words], capture_output=True, timeout=120).stdout
        try:
            rows = json.loads(out)
        except ValueError:
            return None
        return sorted((r.get("oid"), r.get("modified_logical"), r.get("type")) for r in rows) if isinstance(
            rows, list) else None

    try:
        # --- against the fake master: the failed token's text goes on, -32017 starts again ---
        fake = run.track(subprocess.Popen([*topology.inside("m"), sys.executable, __file__, "--fake-master",
                                           role_token], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                          stderr=subprocess.STDOUT, text=True, env=env))
        lines = []

        def read_fake():
            for line in fake.stdout:
                lines.append(line.rstrip("\n"))

        threading.Thread(target=read_fake, daemon=True).start()
        wait_until(lambda: "READY" in lines)
        repeater = start_repeater("F", "repeater-fake.log")
        synced = wait_until(lambda: any(l.startswith("call sync ") and l.endswith(" arg=s0") for l in list(lines)))
        # Up to the first sync on the token that came: a sync held that long may be sent again.
        calls = [l for l in list(lines) if l.startswith("call ") and not l.startswith("call noop ")]
        calls = calls[:next((n + 1 for n, l in enumerate(calls) if l.startswith("call sync ") and l.endswith(
            " arg=s0")), len(calls))]
        show("fake master", bool(synced), [l.split(" ")[1] for l in calls])
        # The role's type and its proof of the site key, never the key.
        logins = [json.loads(l[len("call login_root "):l.rindex(" machine=")]) for l in calls
                  if l.startswith("call login_root ")]
        show("fake logins", json.dumps([p[:2] for p in logins]))
        # The token of every request is the one the login gave (its user and flag, no address).
        tokens = []
        for l in calls:
            if l.startswith(("call create_sync_token ", "call sync ")) and decoded(l.split(" ")[2]) not in tokens:
                tokens.append(decoded(l.split(" ")[2]))
        show("fake tokens", json.dumps(tokens, sort_keys=True))
        # No scopes, the any address, a location all zero.
        details = [json.loads(l.split(" ", 2)[2]) for l in list(lines) if l.startswith("detail create_sync_token ")]
        show("fake token details", json.dumps([[d[0], list(d[1]) if isinstance(d[1], (list, str)) else d[1],
                                                isinstance(d[2], dict) and bool(d[2]) and not any(d[2].values())]
                                               for d in details]))
        show("fake syncs", json.dumps([l.split(" ", 3)[3] for l in calls if l.startswith("call sync ")]))
        text = log_of("repeater-fake.log")
        # -32017 as log lines write it.
        show("fake order", in_order(text, "got token: \n", "sync failed with status bad token...logging in again in 5 "
                                    "seconds", "starting the synchronisation again", "got token: s0\n"))
        stop(repeater)
        fake.stdin.close()
        fake.wait(120)

        # --- the repeater before its master ---
        repeater = start_repeater("R", "repeater.log")
        up = topology.wait_answers("c", repeater_netns.REPEATER_B, 9630, repeater)
        show("repeater answers", bool(up) and repeater.poll() is None)
        job = "ipps://%s:9631/jobs/abc" % repeater_netns.AGENT
        printer = "ipps://%s:9631/services/abc" % repeater_netns.AGENT
        ipp_calls = [["/ipp/get_printer_attributes", [printer]], ["/ipp/validate_job", [printer, "", ""]],
                     ["/ipp/create_job", [printer, "", {}]], ["/ipp/send_document", [job, {"blob": "%PDF"}, True]],
                     ["/ipp/release_job", [job, printer, {}]], ["/ipp/get_document", [job, 0, 0]],
                     ["/ipp/get_job_attributes", [job]], ["/ipp/cancel_job", [job]]]
        codes = from_client(["/conductor/noop", []], *ipp_calls)
        show("before readiness", codes[0] if isinstance(codes, list) else codes,
             isinstance(codes, list) and all(isinstance(c, int) and c != -32601 for c in codes[1:]))
        show("early codes", codes)  # what each answered (not compared: the methods' own tests judge them)
        show("early admin get", admin("GET")[0])

        # --- the master in m and an agent in a: the repeater gets ready ---
        master = topology.start(run, "m", ["--master", "--log-markers", "server.master"], "M", "master.log")
        agent = topology.start(run, "a", ["--agent", "--print-provider"], "A", "agent.log")
        ready = wait_until(lambda: "set up database change subscription for sync" in log_of("repeater.log"), 600)
        text = log_of("repeater.log")
        show("ready", bool(ready), in_order(text, "got token: ", "setting up complete bindings...",
                                             "set up database change subscription for sync"),
             "got token: \n" not in text)
        # The master's sync token for it: a data token of every scope.
        token = text[text.find("got token: "):].split("\n")[0][len("got token: "):]
        try:
            token = json.dumps(json.loads(token), sort_keys=True)
        except ValueError:
            pass
        show("master's token", token)
        show("after readiness", from_client(["/conductor/noop", []]))

        # Everything the master keeps reaches the repeater's copy: the agent's services too.
        def same(path):
            return lambda: (lambda ours, theirs: ours if ours and ours == theirs else None)(
                listed("r", 9630, path), listed("m", 9629, path))

        services = wait_until(lambda: (lambda rows: rows if rows and any(
            r[2] == ["_olvane-agent", "_tcp"] for r in rows) else None)(same("/services")()), 600)
        show("synced", bool(services), bool(wait_until(same("/users"))), bool(wait_until(same("/hosts"))))

        status, body = admin("GET")
        page = agent_support.read(os.path.join(HERE, "..", "web", "admin", "index.html"))
        show("admin get", status, bool(page) and body == page)
        show("admin post", admin("POST")[0])

        # The wide-area DNS-SD server's listeners: port 5352 on the repeater's addresses, asked
        # from the client's link, and the private multicast group.
        dug = subprocess.run([*topology.inside("c"), "dig", "-p", "5352", "@" + repeater_netns.REPEATER_B, "SOA",
                              "olvane.", "+tries=1", "+time=30"], capture_output=True, text=True, timeout=120)
        sockets = subprocess.run([*topology.inside("r"), "ss", "-Huln"], capture_output=True, text=True, timeout=60)
        groups = subprocess.run([*topology.inside("r"), "ip", "maddr", "show"], capture_output=True, text=True,
                                timeout=60)
        show("wide area", "status: NOERROR" in dug.stdout, repeater_netns.REPEATER_B + ":5352 " in sockets.stdout,
             "224.0.0.251" in groups.stdout)
        for p in (agent, repeater, master):
            stop(p)
    finally:
        topology.end()
        run.end()


if __name__ == "__main__":
    if sys.argv[1] == "--fake-master":
        fake_master(sys.argv[2])
    elif sys.argv[1] == "--client":
        client(sys.argv[2], sys.argv[3])
    else:
        scenario(*sys.argv[1:4])
