"""The installed olvaned as the agent scenarios (agent_role_netns.py,
agent_discovery_cups_netns.py) run it: a master and agents on state folders under the
scenario's own, each with a log of its own read as it grows, and the master's or an agent's
REST lists read through curl and jq. Every wait is for an event, with a generous deadline."""
import base64
import http.client
import json
import os
import signal
import socket
import subprocess
import time

WAIT = 180
MASTER_PORT = 9629


def show(label, *values):
    """One finding, as the test compares them: "label value ..."."""
    print(label, *values, flush=True)


def bridge(host, port, method, *params):
    """(error code or 0, result) of one request POSTed to "/rpcbridge"."""
    conn = http.client.HTTPConnection(host, port, timeout=120)
    body = json.dumps({"jsonrpc": "2.0", "method": method, "id": 1, "params": list(params)})
    conn.request("POST", "/rpcbridge", body, {"Content-Type": "application/json"})
    reply = json.loads(conn.getresponse().read())
    conn.close()
    return (reply["error"]["code"] if "error" in reply else 0), reply.get("result")


def forged_token(token_key):
    """A token as anyone who read the README could seal it: no site key behind it."""
    record = {"user": 1, "administrator": True, "address": [0, 0, 0, 0], "subnet": [0, 0, 0, 0],
              "expiration_date": 4102444800}
    data = json.dumps(record, separators=(",", ":")).encode()
    key = token_key.encode()
    return base64.b64encode(bytes(b ^ key[i % len(key)] for i, b in enumerate(data))).decode()


def private_bus(config=None):
    """A D-Bus of our own (a session bus, or one of the configuration file given); (address, pid)."""
    words = ["dbus-daemon", *(["--config-file=" + config] if config else ["--session"]), "--fork",
             "--print-address=1", "--print-pid=1", "--nopidfile"]
    out = subprocess.run(words, capture_output=True, text=True, timeout=60).stdout.split("\n")
    return out[0], int(out[1])


def write_page_pdf(path, text):
    """A one-page PDF with a line of `text` (bytes), its cross-reference table counted here."""
    objects = [b"<< /Type /Catalog /Pages 2 0 R >>", b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
               b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R "
               b"/Resources << /Font << /F1 5 0 R >> >> >>", None,
               b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"]
    line = b"BT /F1 24 Tf 72 700 Td (%s) Tj ET" % text
    objects[3] = b"<< /Length %d >>\nstream\n%s\nendstream" % (len(line), line)
    out = bytearray(b"%PDF-1.4\n")
    offsets = []
    for number, body in enumerate(objects, 1):
        offsets.append(len(out))
        out += b"%d 0 obj\n%s\nendobj\n" % (number, body)
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)
    out += b"".join(b"%010d 00000 n \n" % o for o in offsets)
    out += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objects) + 1, xref)
    with open(path, "wb") as f:
        f.write(out)


def start_cupsd(scenario, folder, socket_path, env, conf="", preexec_fn=None):
    """cupsd in the foreground on folders of its own under `folder` (whose parent it must reach as
    root and its jobs as lp), listening on `socket_path` and whatever `conf` adds, once it
    answers there; None when it does not come up."""
    for sub in ("root", "spool", "cache", "state", "log"):
        os.makedirs(os.path.join(folder, sub), exist_ok=True)
    os.makedirs(os.path.join(folder, "tmp"), exist_ok=True)
    for where, mode in ((os.path.dirname(folder), 0o755), (folder, 0o755), (os.path.join(folder, "tmp"), 0o1777)):
        os.chmod(where, mode)
    with open(os.path.join(folder, "root", "cupsd.conf"), "w") as f:
        f.write("Listen %s\n%sBrowsing No\nDefaultAuthType None\nDirtyCleanInterval 0\nLogLevel warn\n"
                "<Location />\n  Order allow,deny\n  Allow all\n</Location>\n" % (socket_path, conf))
    with open(os.path.join(folder, "root", "cups-files.conf"), "w") as f:
        f.write("".join("%s %s/%s\n" % (key, folder, where) for key, where in (
            ("ServerRoot", "root"), ("RequestRoot", "spool"), ("CacheDir", "cache"), ("StateDir", "state"),
            ("TempDir", "tmp"), ("ErrorLog", "log/error_log"), ("AccessLog", "log/access_log"),
            ("PageLog", "log/page_log"), ("Printcap", "state/printcap"))) + "FileDevice Yes\n")
    cupsd = scenario.track(subprocess.Popen(["cupsd", "-f", "-c", os.path.join(folder, "root", "cupsd.conf"), "-s",
                                             os.path.join(folder, "root", "cups-files.conf")], env=env,
                                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                            preexec_fn=preexec_fn))

    def answering():
        return subprocess.run(["lpstat", "-h", socket_path, "-r"], stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL, env=env, timeout=120).returncode == 0

    up = wait_until(lambda: answering() or cupsd.poll() is not None)
    return cupsd if up and cupsd.poll() is None else None


def answers(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return True
    except OSError:
        return False


def wait_until(condition, limit=WAIT):
    """The condition's first true value, or its last value once `limit` seconds have gone."""
    deadline = time.monotonic() + limit
    while True:
        value = condition()
        if value or time.monotonic() > deadline:
            return value
        time.sleep(0.1)


def read(path):
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except OSError:
        return ""


def stop(process):
    # A process the scenario stopped with SIGSTOP hears SIGTERM only once it runs again.
    process.send_signal(signal.SIGCONT)
    process.terminate()
    try:
        process.wait(120)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


def environment(state, **more):
    """os.environ with what keeps the scenario's programs to themselves, and `more`."""
    return dict(os.environ,
                # No beacon tool: the beacon configurator stays disabled whatever this machine has.
                OLVANE_BEACON_TOOL=os.path.join(state, "no-beacon-tool"),
                # No timed check of the master's may change a row while the scenario compares them.
                OLVANE_AGENT_STATUS_CHECK_DELAY_MS="36000000", OLVANE_ARTIFACT_REAPER_DELAY_MS="36000000", **more)


class Scenario:
    """The programs one scenario starts: its olvaned, its state folder STATE (logs at its top),
    the environment they get, and every process, so that none outlives the scenario."""

    def __init__(self, olvaned, state, env):
        self.olvaned, self.state, self.env, self.processes = olvaned, state, env, []

    def track(self, process):
        self.processes.append(process)
        return process

    def start(self, args, state, log_name, env=None):
        with open(os.path.join(self.state, log_name), "w") as log:
            return self.track(subprocess.Popen([self.olvaned, *args, "--log-throttle", "0"],
                                               env=dict(env or self.env, STATE_DIRECTORY=state), stdout=log,
                                               stderr=subprocess.STDOUT))

    def start_master(self, log_name="master.log", env=None):
        """`olvaned --master` on STATE/M, once it answers (or has ended)."""
        state = os.path.join(self.state, "M")
        os.makedirs(state, exist_ok=True)
        master = self.start(["--master", "--log-markers", "server.master"], state, log_name, env)
        wait_until(lambda: answers(MASTER_PORT) or master.poll() is not None)
        return master

    def end(self):
        for p in self.processes:
            if p.poll() is None:
                p.send_signal(signal.SIGCONT)
                p.kill()
                p.wait()


class Agent:
    """`olvaned --agent OPTIONS` on STATE/`state`, and its log."""

    def __init__(self, scenario, options, log_name, state="A", env=None):
        folder = os.path.join(scenario.state, state)
        os.makedirs(os.path.join(folder, "olvane"), exist_ok=True)
        # The master is looked for on this machine only.
        with open(os.path.join(folder, "olvane", "hosts.json"), "w") as f:
            f.write('["127.0.0.1"]')
        self.log_path = os.path.join(scenario.state, log_name)
        self.process = scenario.start(["--agent", *options], folder, log_name, env)

    def log(self):
        return read(self.log_path)

    def count(self, text):
        return self.log().count(text)

    def wait_for(self, text, at_least=1):
        return wait_until(lambda: self.count(text) >= at_least)


# --- REST ---------------------------------------------------------------------------------

def curl(port, path, *headers):
    """The body of a GET of `path` at `port` with the site's API key (OLVANE_API_KEY)."""
    words = ["curl", "-s", "--max-time", "60", "-H", "API-Key: " + os.environ["OLVANE_API_KEY"],
             "-H", "Accept: application/json"]
    for h in headers:
        words += ["-H", h]
    r = subprocess.run(words + ["http://127.0.0.1:%d%s" % (port, path)], capture_output=True, timeout=120)
    return r.stdout


def jq(data, program):
    return subprocess.run(["jq", "-c", program], input=data, capture_output=True, timeout=60).stdout.decode().strip()


def listing(port=MASTER_PORT, path="/services"):
    """Every row listed at `port` (jq keeps the list well formed or empty)."""
    text = jq(curl(port, path), "[.[]]")
    try:
        return json.loads(text) if text else []
    except ValueError:
        return []
