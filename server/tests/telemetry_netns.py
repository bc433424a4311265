"""Telemetry of the installed olvaned, posted to python3 https receivers.

    python3 telemetry_netns.py OLVANED STATE

Runs as root inside a network namespace of its own with its loopback up (the test starts it
under unshare -n). OLVANE_SITE_KEY, OLVANE_TOKEN_KEY and OLVANE_DATABASE_KEY come from the
environment.

A test CA made here with openssl signs the receiver on 127.0.0.1:4312 (OLVANE_OUTSIDE_CA_FILE
names it); another CA signs the one on 127.0.0.2:4312, which no role may trust. Several masters
run at once, each with a data folder, a port and a telemetry password of its own (the
receivers tell them apart by it), most of them beside a stand-in helper program that prints
what STUB_PROBE says: the copy of olvaned is a hard link in a folder of its own. Prints one
line per finding ("label value ..."); the test compares them.
"""
import base64
import http.server
import json
import os
import ssl
import stat
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from agent_support import Scenario, answers, environment, read, show, wait_until  # noqa: E402

OLVANED, STATE = sys.argv[1:3]
WAIT = 240
URL = "https://%s:4312/message"
TWO_VALUES = '{"machine":{"name":"probe-host","os":"Debian GNU/Linux 12"},"printers":[],"n":1}\n{"second":2}\n'


def openssl(*args):
    subprocess.run(["openssl", *args], check=True, capture_output=True, timeout=120)


def make_ca(folder, name):
    key, cert = os.path.join(folder, name + ".key"), os.path.join(folder, name + ".pem")
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-sha256", "-days", "2", "-subj", "/CN=" + name,
            "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign",
            "-keyout", key, "-out", cert)
    return key, cert


def make_leaf(folder, ca, address):
    key, request, cert = (os.path.join(folder, address + suffix) for suffix in (".key", ".csr", ".pem"))
    extensions = os.path.join(folder, address + ".ext")
    with open(extensions, "w") as f:
        f.write("subjectAltName=IP:%s\nextendedKeyUsage=serverAuth\n" % address)
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-sha256", "-subj", "/CN=" + address, "-keyout", key, "-out",
            request)
    openssl("x509", "-req", "-in", request, "-CA", ca[1], "-CAkey", ca[0], "-CAcreateserial", "-days", "2", "-sha256",
            "-extfile", extensions, "-out", cert)
    return key, cert


class Receiver(http.server.BaseHTTPRequestHandler):
    """Records each request by the password of its Basic authorization; "refuse" gets 500."""
    requests = []
    lock = threading.Lock()

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        credentials = self.headers.get("Authorization", "")
        user, password = "", ""
        if credentials.startswith("Basic "):
            user, _, password = base64.b64decode(credentials[6:]).decode().partition(":")
        with Receiver.lock:
            Receiver.requests.append({"at": time.monotonic(), "host": self.server.server_address[0],
                                      "path": self.path, "user": user, "password": password,
                                      "type": self.headers.get("Content-Type"),
                                      "length": self.headers.get("Content-Length"), "body": body})
        status = 500 if password == "refuse" else 200
        self.send_response(status)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def log_message(self, *args):
        pass


def serve(address, leaf):
    server = http.server.ThreadingHTTPServer((address, 4312), Receiver)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(leaf[1], leaf[0])
    server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def of(password):
    with Receiver.lock:
        return [r for r in Receiver.requests if r["password"] == password]


def stub_folder(name):
    """A folder holding olvaned (a hard link) beside a helper that prints STUB_PROBE's values
    and counts its runs in STUB_RECORD."""
    folder = os.path.join(STATE, "programs-" + name)
    os.makedirs(folder)
    os.link(OLVANED, os.path.join(folder, "olvaned"))
    helper = os.path.join(folder, "olvaned_helper")
    with open(helper, "w") as f:
        f.write('#!/bin/sh\necho "$*" >> "$STUB_RECORD"\nprintf "%s" "$STUB_PROBE"\n')
    os.chmod(helper, stat.S_IRWXU)
    return os.path.join(folder, "olvaned")


def next_of(path):
    try:
        with open(path) as f:
            value = json.load(f)
        return value.get("next") if isinstance(value, dict) else None
    except (OSError, ValueError):
        return None


class Role:
    """One master with telemetry as the case sets it up."""

    def __init__(self, scenario, name, port, seed, password, host="127.0.0.1", probe=TWO_VALUES, stub=True,
                 extra=None):
        self.name, self.password = name, password
        self.state = os.path.join(STATE, name)
        self.file = os.path.join(self.state, "olvane", "telemetry.json")
        self.record = os.path.join(STATE, name + ".runs")
        os.makedirs(os.path.join(self.state, "olvane"))
        if seed is not None:
            with open(self.file, "w") as f:
                f.write(seed if isinstance(seed, str) else json.dumps({"next": int(time.time()) + seed}))
        env = dict(scenario.env, STUB_PROBE=probe, STUB_RECORD=self.record, OLVANE_TELEMETRY_PASSWORD=password,
                   **(extra or {}))
        if host is not None:
            env["OLVANE_TELEMETRY_HOST"] = host
        program = stub_folder(name) if stub else OLVANED
        self.log_path = os.path.join(STATE, name + ".log")
        self.started, self.started_wall = time.monotonic(), time.time()
        with open(self.log_path, "w") as log:
            self.process = scenario.track(subprocess.Popen(
                [program, "--master", "--port", str(port), "--log-markers", "server.daemon", "--log-throttle", "0"],
                env=dict(env, STATE_DIRECTORY=self.state), stdout=log, stderr=subprocess.STDOUT))
        self.port = port

    def log(self):
        return read(self.log_path)

    def written(self):
        """Whether the role has rewritten the file to hold a day from the time it wrote it."""
        value = next_of(self.file)
        try:
            at = os.stat(self.file).st_mtime
        except OSError:
            return False
        return isinstance(value, int) and at >= self.started_wall and abs(value - (at + 86400)) <= 5

    def mode(self):
        return oct(stat.S_IMODE(os.stat(self.file).st_mode)) if os.path.exists(self.file) else None


def main():
    ca = make_ca(STATE, "test-ca")
    rogue = make_ca(STATE, "other-ca")
    serve("127.0.0.1", make_leaf(STATE, ca, "127.0.0.1"))
    serve("127.0.0.2", make_leaf(STATE, rogue, "127.0.0.2"))
    scenario = Scenario(OLVANED, STATE, environment(STATE, OLVANE_OUTSIDE_CA_FILE=ca[1]))
    one = '{"machine":{"name":"probe-host","os":"Debian GNU/Linux 12"}}'
    try:
        roles = {
            "report": Role(scenario, "report", 9701, 50, "secret-report"),
            "refused": Role(scenario, "refused", 9702, 50, "refuse", probe=one),
            "past": Role(scenario, "past", 9703, -100, "secret-past", probe=one),
            "garbage": Role(scenario, "garbage", 9704, "not json", "secret-garbage", probe=one),
            # The real helper: its probe finds no scheduler to ask and prints nothing.
            "none": Role(scenario, "none", 9705, 50, "secret-none", stub=False,
                         extra={"CUPS_SERVER": "/nonexistent/cups.sock"}),
            "untrusted": Role(scenario, "untrusted", 9706, 50, "secret-untrusted", host="127.0.0.2", probe=one),
            "unset": Role(scenario, "unset", 9707, None, "secret-unset", host=None),
        }
        show("up", all(wait_until(lambda r=r: answers(r.port) or r.process.poll() is not None, WAIT)
                       and r.process.poll() is None for r in roles.values()))

        report = roles["report"]
        wait_until(lambda: of("secret-report") and report.written(), WAIT)
        sent = of("secret-report")
        first = sent[0] if sent else {}
        show("report", len(sent), first.get("path"), first.get("user"), first.get("type"),
             first.get("length") == str(len(first.get("body", b""))),
             json.loads(first.get("body") or "null") == json.loads(TWO_VALUES.split("\n")[0]))
        show("report log", ("sending telemetry data to " + URL % "127.0.0.1") in report.log())
        show("report file", report.written(), report.mode())

        refused = roles["refused"]
        wait_until(lambda: of("refuse") and refused.written(), WAIT)
        show("refused", len(of("refuse")), refused.written())

        none = roles["none"]
        wait_until(none.written, WAIT)
        show("none", none.written(), len(of("secret-none")), "sending telemetry data" in none.log())

        untrusted = roles["untrusted"]
        wait_until(untrusted.written, WAIT)
        show("untrusted", untrusted.written(), len(of("secret-untrusted")),
             ("sending telemetry data to " + URL % "127.0.0.2") in untrusted.log(),
             "TLS peer certificate for 127.0.0.2 not trusted" in untrusted.log())

        # A due time past or unreadable: a minute from readiness, never sooner.
        for name in ("past", "garbage"):
            role = roles[name]
            wait_until(lambda r=role: of(r.password) and r.written(), WAIT)
            sent = of(role.password)
            show(name, len(sent), bool(sent) and sent[0]["at"] - role.started >= 59, role.written())

        # By now a minute and more has gone: nothing was tried again, and the unset role has
        # neither run its probe nor written a file.
        unset = roles["unset"]
        show("once", len(of("secret-report")), len(of("refuse")), len(of("secret-untrusted")),
             len(read(report.record).splitlines()), read(report.record).strip())
        show("unset", os.path.exists(unset.file), os.path.exists(unset.record), len(of("secret-unset")),
             "sending telemetry data" in unset.log())
    finally:
        scenario.end()


if __name__ == "__main__":
    main()
