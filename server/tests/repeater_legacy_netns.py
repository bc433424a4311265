"""The "/controller/" methods of older clients through the installed program, in the namespaces
of repeater_netns.py: `olvaned --repeater` in r (first alone, then with `olvaned --master` in m)
and an old client on c speaking JSON text frames on r's "/jsonrpc", msgpack on "/msgpackrpc"
and one request per POST on "/rpcbridge" (curl -k). "alice" is a user tagged "$guest" at the
master, written with a site token the test mints.

    python3 repeater_legacy_netns.py OLVANED STATE

Runs as root inside a network namespace of its own (the test starts it under unshare -n). The
keys come from the environment. Prints one line per finding ("label value ..."); the test
compares them. Replies are compared as parsed values, never as text.

    python3 repeater_legacy_netns.py --client URL

is that client (in c): one JSON request a line on standard input, sent as it stands (a text
frame, or packed for "/msgpackrpc"), and one line "reply " + the reply as JSON for each.
"""
import asyncio
import base64
import hashlib
import json
import os
import re
import ssl
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

WAIT = 180
SALT_FORM = re.compile(r"^[A-Za-z0-9]{26}$")


# --- the client -------------------------------------------------------------------------------

async def client_main(url):
    import msgpack
    import websockets
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    packed = url.endswith("/msgpackrpc")
    loop = asyncio.get_running_loop()
    async with websockets.connect(url, ssl=context, max_size=None, ping_interval=None) as ws:
        while True:
            line = await loop.run_in_executor(None, sys.stdin.readline)
            if not line:
                return
            request = json.loads(line)
            await ws.send(msgpack.packb(request, use_bin_type=True) if packed else line.strip())
            while True:
                frame = await asyncio.wait_for(ws.recv(), WAIT)
                reply = msgpack.unpackb(frame, raw=False) if packed else json.loads(frame)
                if reply.get("id") == request["id"]:
                    break
            print("reply " + json.dumps(reply, default=repr), flush=True)


class Client:
    """The client program in namespace c, connected to `url`; call() answers the whole reply."""

    def __init__(self, stage, url):
        self.ident = 0
        self.process = stage.run.track(subprocess.Popen(
            [*stage.topology.inside("c"), sys.executable, os.path.abspath(__file__), "--client", url],
            env=stage.env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True))

    def call(self, method, params):
        self.ident += 1
        self.process.stdin.write(json.dumps({"jsonrpc": "2.0", "id": self.ident, "method": method,
                                             "params": params}) + "\n")
        self.process.stdin.flush()
        while True:
            line = self.process.stdout.readline()
            if not line:
                raise RuntimeError("the client ended")
            if line.startswith("reply "):
                return json.loads(line[len("reply "):])


class Bridge:
    """One request per POST to r's "/rpcbridge", with curl -k from c."""

    def __init__(self, stage, url):
        self.stage, self.url = stage, url

    def call(self, method, params):
        body = json.dumps({"jsonrpc": "2.0", "id": 1, "method": method, "params": params})
        out = subprocess.run([*self.stage.topology.inside("c"), "curl", "-sk", "--max-time", "120", "-X", "POST", "-H",
                              "Content-Type: application/json", "--data-binary", body, self.url],
                             capture_output=True, timeout=180).stdout
        try:
            return json.loads(out)
        except ValueError:
            return {"unreadable": out.decode(errors="replace")}


# --- values -----------------------------------------------------------------------------------

def sha1(text):
    return hashlib.sha1(text.encode()).hexdigest()


def opened(text):
    """A token text's record (the token key's XOR under base64), None when it is none."""
    key = os.environ.get("OLVANE_TOKEN_KEY", "").encode()
    try:
        data = base64.b64decode(text)
        return json.loads(bytes(b ^ key[i % len(key)] for i, b in enumerate(data)))
    except (TypeError, ValueError):
        return None


def dotted(value):
    return ".".join(str(b) for b in value) if isinstance(value, list) else str(value)


def shape(reply):
    """The reply's members, without the envelope."""
    return sorted(k for k in reply if k not in ("jsonrpc", "id"))


def error_of(reply):
    error = reply.get("error") or {}
    return [error.get("code", 0), error.get("message", "")]


def nif(address, name="eth0", index=2):
    return {"name": name, "address": [int(b) for b in address.split(".")], "netmask": [255, 255, 255, 0],
            "index": index, "flags": 1}


def old_pc(*nifs):
    return {"hostname": "old-pc", "memory": "8 GB", "nifs": list(nifs)}


# --- the scenario -----------------------------------------------------------------------------

def run_scenario(olvaned, state):
    import agent_support
    import repeater_sessions_netns as sessions
    from agent_support import MASTER_PORT, read, show, wait_until
    from repeater_logins_netns import Client as Writer, rest
    from repeater_netns import CLIENT, MASTER, REPEATER_B, REPEATER_PORT, mint

    sessions.MARKERS = "server.legacy,server.repeater"
    stage = sessions.Stage(olvaned, state)
    t = stage.topology
    secrets = os.path.join(state, "R", "olvane", "secrets.json")
    jsonrpc = "wss://%s:%d/jsonrpc" % (REPEATER_B, REPEATER_PORT)

    def legacy_errors():
        return [line for line in stage.log().splitlines() if " ERROR " in line and "repeater_legacy" in line]

    def stored():
        try:
            with open(secrets) as f:
                return json.load(f)
        except (OSError, ValueError):
            return None

    def master_subnets():
        return sorted(dotted(row.get("address")) for row in rest(t, "m", MASTER_PORT, "/subnets"))

    def exchange(client, name, password, machine):
        """login_user, setup_session and start_session with the key made from the answers:
        [login reply, setup reply, start reply, key]."""
        login = client.call("/controller/login_user", [name, password])
        token = (login.get("result") or [""])[0]
        setup = client.call("/controller/setup_session", [name, machine])
        salt = (setup.get("result") or [""])[0]
        key = sha1(token + salt)
        return login, setup, client.call("/controller/start_session", [key]), key

    try:
        # --- before the first finished synchronisation: the methods are unknown ---
        stage.runs, stage.log_path = 1, os.path.join(state, "repeater1.log")
        stage.repeater = t.start(stage.run, "r", ["--repeater", "--log-markers", sessions.MARKERS], "R",
                                 "repeater1.log", env=stage.env)
        up = t.wait_answers("c", REPEATER_B, REPEATER_PORT, stage.repeater)
        # Before readiness an error ends the connection: one each.
        show("before sync", json.dumps([Client(stage, jsonrpc).call(m, p)["error"]["code"] if up else None for m, p in (
            ("/controller/login_user", ["alice", "pw"]), ("/controller/setup_session", ["alice", {}]),
            ("/controller/start_session", ["0" * 40]))]))

        stage.master = t.start(stage.run, "m", ["--master"], "M", "master.log")
        t.wait_answers("r", MASTER, MASTER_PORT, stage.master)
        stage.writer = Writer(stage.run, t, "c", "wss://%s:%d/msgpackrpc" % (MASTER, MASTER_PORT), stage.env)
        stage.site = mint(1, True)
        alice = stage.user("alice")
        show("ready", stage.wait_log("setting up complete bindings...") and stage.wait_at_r("/users", "alice"))

        # --- item 1: the road, in JSON text frames ---
        client = Client(stage, jsonrpc)
        login, setup, start, key = exchange(client, "alice", "pw", old_pc(nif(CLIENT), nif("10.0.9.5", "eth1", 3)))
        token = (login.get("result") or [""])[0]
        record = opened(token) or {}
        show("login_user", shape(login), len(login["result"]), record.get("user") == alice != 0,
             dotted(record.get("address")))
        view = stored() or {}
        mode = oct(os.stat(secrets).st_mode & 0o777) if os.path.exists(secrets) else None
        show("stored", mode, view.get("olvane://" + sha1("alice")) == base64.b64encode(token.encode()).decode())
        salt = (setup.get("result") or [""])[0]
        show("setup_session", shape(setup), len(setup["result"]), bool(SALT_FORM.match(salt)))
        show("subnet at m", wait_until(lambda: "10.0.9.0" in master_subnets()) and True)
        show("start_session", shape(start), start.get("result") == [token, False])
        show("upgrade line", stage.count("legacy machine upgrade from") >= 1)

        # --- item 4: one key for every set-up and start ---
        again = client.call("/controller/setup_session", ["alice", old_pc(nif(CLIENT))])
        show("setup again", again.get("result") == [salt], "error" in again,
             client.call("/controller/start_session", [key]).get("result") == [token, False])

        # --- item 2: answers with "error" beside "result", each with its line ---
        rows = []

        def row(label, method, params, line):
            before = stage.count(line) if line else 0
            errors_before = len(legacy_errors())
            reply = client.call(method, params)
            result = reply.get("result")
            if method.endswith("start_session") or method.endswith("login_user"):
                first = opened(result[0]) if result else None
                user = (first or {}).get("user")
                result = ["alice" if user == alice else user, *result[1:]]
            elif result:
                result = [result[0] == salt]
            rows.append([label, result, *error_of(reply),
                         (stage.count(line) - before) if line else len(legacy_errors()) - errors_before])

        row("unknown key", "/controller/start_session", ["0" * 40], "unable to find legacy session")
        row("empty name", "/controller/setup_session", ["", {}], None)
        status_lines = stage.count("status: not configured")
        row("nobody", "/controller/setup_session", ["nobody", old_pc(nif("10.55.0.2"))],
            "unable to lookup in keychain (")
        with open(secrets) as f:
            kept = f.read()
        view = json.loads(kept)
        view["olvane://" + sha1("mallory")] = base64.b64encode(b"no token at all").decode()
        with open(secrets, "w") as f:
            json.dump(view, f)
        row("no token", "/controller/setup_session", ["mallory", {}], "unable to inflate token: *** (0)")
        row("bad password", "/controller/login_user", ["admin", "wrong"], None)
        with open(secrets, "w") as f:
            f.write("[]")
        row("no store", "/controller/login_user", ["alice", "pw"], "unable to save in keychain (")
        with open(secrets, "w") as f:
            f.write(kept)
        show("answers", json.dumps(rows))
        show("status line", status_lines >= 1)
        show("nobody's subnet", "10.55.0.0" in master_subnets())
        show("admin not stored", "olvane://" + sha1("admin") in (stored() or {}))

        table = []
        errors_before = len(legacy_errors())
        for method, params in (("/controller/login_user", ["alice"]), ("/controller/login_user", ["alice", 5]),
                               ("/controller/login_user", {}), ("/controller/login_user", {"a": "x", "b": "y"}),
                               ("/controller/login_user", "ab"), ("/controller/setup_session", ["alice", "x"]),
                               ("/controller/start_session", [5]), ("/controller/start_session", [key, 1])):
            reply = client.call(method, params)
            table.append([shape(reply), *error_of(reply)])
        show("invalid params", json.dumps(sorted({json.dumps(r) for r in table})), len(table),
             len(legacy_errors()) - errors_before)
        # The connection stayed open: the next call is answered.
        show("still open", client.call("/controller/start_session", [key]).get("result") == [token, False])

        # --- the same road over msgpack and one POST each ---
        for label, carrier in (("msgpack", Client(stage, "wss://%s:%d/msgpackrpc" % (REPEATER_B, REPEATER_PORT))),
                               ("bridge", Bridge(stage, "https://%s:%d/rpcbridge" % (REPEATER_B, REPEATER_PORT)))):
            login, setup, start, _ = exchange(carrier, "alice", "pw", old_pc(nif(CLIENT)))
            theirs = (login.get("result") or [""])[0]
            show(label, shape(login), (opened(theirs) or {}).get("user") == alice, shape(setup),
                 setup.get("result") == [salt], shape(start), start.get("result") == [theirs, False])
            token = theirs

        # --- item 4: after a restart, the stored login and the same key give the same text ---
        key = sha1(token + salt)
        stage.stop_repeater()
        show("restarted", stage.start_repeater())
        client = Client(stage, jsonrpc)
        before_setup = client.call("/controller/start_session", [key])
        setup = client.call("/controller/setup_session", ["alice", old_pc(nif(CLIENT))])
        after = client.call("/controller/start_session", [key])
        show("after restart", error_of(before_setup)[0], setup.get("result") == [salt], "error" in setup,
             after.get("result") == [token, False], "error" in after)

        # --- no secret in a log line ---
        logs = read(os.path.join(state, "repeater1.log")) + stage.log()
        show("no secrets", token in logs, key in logs, '"pw"' in logs)
    except Exception:
        print("".join(stage.log().splitlines(True)[-150:]), flush=True)
        raise
    finally:
        stage.end()


if __name__ == "__main__":
    if sys.argv[1:2] == ["--client"]:
        asyncio.run(client_main(sys.argv[2]))
    else:
        run_scenario(sys.argv[1], sys.argv[2])
