"""Self-update through the programs, in a network namespace of the test's own (run under
unshare -n, as root):

    python3 self_update_netns.py OLVANED HELPER STATE

Copies of olvaned and olvaned_helper run from a folder of their own (STATE/bin). A python3 https
stand-in on 127.0.0.1:8443 serves the feed and the bundles with a certificate of a test CA made
here with openssl, which the master trusts through OLVANE_OUTSIDE_CA_FILE. The feed's address,
the package and the download bound come from the master's settings file, which the scenario
rewrites between its cases; each case starts with a check-for-update written by a conductor
client (executor_client.Session), as the start-up stamp writes the first. The states each case
goes through are read from the master's log (the host updates as they come back), the last one
from the REST list /hosts. Then two starts that find an update marker roll back, and --install
writes the unit's ReadWritePaths=, which systemd-analyze verifies.

Prints one "label value ..." line per finding; the test compares them.
"""
import asyncio
import hashlib
import http.server
import json
import os
import re
import shutil
import ssl
import subprocess
import sys
import threading
import urllib.request
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from agent_support import wait_until as wait_for  # noqa: E402
from executor_client import Session, answers  # noqa: E402

OLVANED, HELPER, STATE = sys.argv[1:4]
SITE_KEY = os.environ["OLVANE_SITE_KEY"]
API_KEY = os.environ["OLVANE_API_KEY"]
WAIT = 240
BIN = os.path.join(STATE, "bin")
DATA = os.path.join(STATE, "M")
UPDATES = os.path.join(DATA, "olvane", "updates")
SETTINGS = os.path.join(DATA, "olvane", "settings.json")
TEXTS = ["ok", "check-for-update", "check-for-update-failure", "update-available", "download", "download-failure",
         "ready-to-install", "install-update", "install-update-failure", "updating", "offline"]
TERMINAL = {0, 20, 50, 60, 80}


def show(label, *values):
    print(label, *values, flush=True)


def run(*words):
    subprocess.run(list(words), check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)


def sha256(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for piece in iter(lambda: f.read(1 << 20), b""):
            h.update(piece)
    return h.hexdigest()


def wait_until(condition, limit=WAIT):
    return wait_for(condition, limit)


# --- certificates --------------------------------------------------------------------------

def make_ca(name):
    key, cert = os.path.join(STATE, name + ".key"), os.path.join(STATE, name + ".pem")
    run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-sha256", "-days", "2", "-subj",
        "/CN=Olvane update test " + name, "-keyout", key, "-out", cert)
    return key, cert


def make_server_cert(ca, name):
    key, csr, cert = (os.path.join(STATE, name + ext) for ext in (".key", ".csr", ".pem"))
    ext = os.path.join(STATE, name + ".ext")
    with open(ext, "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n")
    run("openssl", "req", "-newkey", "rsa:2048", "-nodes", "-sha256", "-subj", "/CN=127.0.0.1", "-keyout", key,
        "-out", csr)
    run("openssl", "x509", "-req", "-in", csr, "-CA", ca[1], "-CAkey", ca[0], "-CAcreateserial", "-days", "2",
        "-sha256", "-extfile", ext, "-out", cert)
    return cert, key


# --- the https stand-in --------------------------------------------------------------------

ROUTES = {}  # path -> (status, body, mode): mode "cut" sends half the body and closes
SEEN = []


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        SEEN.append(self.path)
        status, body, mode = ROUTES.get(self.path, (404, b"not here", ""))
        self.send_response(status)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body[:len(body) // 2] if mode == "cut" else body)
        self.wfile.flush()
        self.close_connection = True

    def log_message(self, *args):
        pass


class Stand_in:
    def __init__(self, cert):
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 8443), Handler)
        self.server.daemon_threads = True
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(*cert)
        self.server.socket = context.wrap_socket(self.server.socket, server_side=True)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


# --- the master ----------------------------------------------------------------------------

def settings(**values):
    os.makedirs(os.path.dirname(SETTINGS), exist_ok=True)
    with open(SETTINGS, "w") as f:
        json.dump(values, f)


FEED = dict(update_server="https://127.0.0.1:8443")


class Master:
    def __init__(self, log_name):
        self.log_path = os.path.join(STATE, log_name)
        self.log_file = open(self.log_path, "w")
        env = dict(os.environ, STATE_DIRECTORY=DATA, OLVANE_OUTSIDE_CA_FILE=os.path.join(STATE, "ca.pem"))
        self.process = subprocess.Popen([os.path.join(BIN, "olvaned"), "--master", "--log-markers", "server.daemon",
                                         "--log-throttle", "0"], env=env, stdout=self.log_file,
                                        stderr=subprocess.STDOUT)
        self.mark = 0

    def log(self):
        with open(self.log_path, errors="replace") as f:
            return f.read()

    def count(self, text):
        return self.log().count(text)

    def states(self):
        """The states the own host came back with, since the last mark."""
        found = re.findall(r"changing (\S+) state from (\S+) to (\S+)", self.log()[self.mark:])
        return [TEXTS.index(to) * 10 for _, _, to in found if to in TEXTS]

    def settle(self, limit=WAIT):
        """The states since the mark once the last is a terminal one and REST shows it."""
        def done():
            s = self.states()
            return s and s[-1] in TERMINAL and rest_state() == s[-1] and s
        wait_until(done, limit)
        return self.states()

    def stop(self):
        self.process.terminate()
        try:
            self.process.wait(120)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


def own_host():
    request = urllib.request.Request("http://127.0.0.1:9629/hosts",
                                     headers={"API-Key": API_KEY, "Accept": "application/json"})
    try:
        with urllib.request.urlopen(request, timeout=60) as reply:
            hosts = json.loads(reply.read())
    except (OSError, ValueError):
        return None
    rows = hosts.values() if isinstance(hosts, dict) else hosts
    for h in rows or []:
        if isinstance(h, dict) and h.get("name") != "update-client":
            return h
    return None


def rest_state():
    h = own_host()
    return h.get("state") if h else None


async def write_host(**members):
    """Writes members of the own host through the conductor, as another writer of hosts does."""
    session = await Session().open("127.0.0.1", SITE_KEY, "update-client", 9)
    oid = own_host()["oid"]
    steps = [{"element": 12, "key": k, "next": {"element": 1, "value": v}} for k, v in members.items()]
    code, _ = await session.c.call("update_object_2", session.token, {"table": "host", "oid": oid},
                                   {"element": 0, "value": True}, {"element": 11, "steps": steps})
    await session.ws.close()
    return code


def check_again(master):
    master.mark = len(master.log())
    return asyncio.run(write_host(state=10))


def updates_listing():
    return sorted(os.listdir(UPDATES)) if os.path.isdir(UPDATES) else []


def offer_route(micro, body, installer=None, digest=True, **extra):
    """The feed offering build `micro` of 2.5 whose package is `body` at /bundle-<micro>.zip."""
    url = installer or "https://127.0.0.1:8443/bundle-%d.zip" % micro
    feed = {"version": [2, 5, micro], "installer": {"olvane-linux-amd64": url}}
    if digest:
        feed["sha256"] = {"olvane-linux-amd64": hashlib.sha256(body).hexdigest()}
    ROUTES["/olvane25/files/linux/appcast.json"] = (200, json.dumps(feed).encode(), "")
    ROUTES["/bundle-%d.zip" % micro] = extra.get("served", (200, body, ""))


def make_bundle(path, tag, members=("olvaned", "olvaned_helper")):
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED, compresslevel=1) as z:
        for name in members:
            with open(os.path.join(BIN, name), "rb") as f:
                z.writestr(name, f.read() + tag)
    with open(path, "rb") as f:
        return f.read()


def main():
    os.makedirs(BIN)
    shutil.copy(OLVANED, os.path.join(BIN, "olvaned"))
    shutil.copy(HELPER, os.path.join(BIN, "olvaned_helper"))
    originals = {name: sha256(os.path.join(BIN, name)) for name in ("olvaned", "olvaned_helper")}

    ca = make_ca("ca")
    other_ca = make_ca("other-ca")
    good = make_server_cert(ca, "server")
    foreign = make_server_cert(other_ca, "foreign")
    stand_in = Stand_in(good)

    # The start-up stamp, then the feed of the running build.
    ROUTES["/olvane25/files/linux/appcast.json"] = (200, b'{"version": [2, 5, 3707]}', "")
    settings(**FEED)
    master = Master("master.log")
    wait_until(lambda: answers() or master.process.poll() is not None)
    show("start", *master.settle())
    show("feed request", SEEN.count("/olvane25/files/linux/appcast.json") >= 1)

    feeds = [
        ("higher major", (200, b'{"version": [9, 9, 3707]}', "")),
        ("two numbers", (200, b'{"version": [2, 5]}', "")),
        ("array body", (200, b'[2, 5, 3708]', "")),
        ("404", (404, b"no feed here", "")),
    ]
    for label, route in feeds:
        ROUTES["/olvane25/files/linux/appcast.json"] = route
        check_again(master)
        show(label, *master.settle(), json.dumps(own_host().get("update_version")))

    # A feed whose certificate another CA signed gets no request.
    stand_in.stop()
    stand_in = Stand_in(foreign)
    before = len(SEEN)
    check_again(master)
    show("other CA", *master.settle(), len(SEEN) - before, master.count("not trusted") >= 1)
    stand_in.stop()
    stand_in = Stand_in(good)

    # Unset: nothing is asked.
    settings()
    before = len(SEEN)
    check_again(master)
    show("unset", *master.settle(), len(SEEN) - before)
    settings(**FEED)

    # Download refusals and failures: build 3790 with a body that is no bundle.
    body = os.urandom(300000)
    failures = [
        ("plain http", dict(installer="http://127.0.0.1:8443/bundle-3790.zip"), {}),
        ("no digest", dict(digest=False), {}),
        ("too large", {}, dict(update_max_bytes="100000")),
        ("cut short", dict(served=(200, body, "cut")), {}),
        ("digest mismatch", dict(served=(200, body[:-1] + b"x", "")), {}),
        ("500", dict(served=(500, b"broken", "")), {}),
    ]
    for label, route, extra_settings in failures:
        offer_route(3790, body, **route)
        settings(**FEED, **extra_settings)
        before = SEEN.count("/bundle-3790.zip")
        check_again(master)
        show(label, *master.settle(), SEEN.count("/bundle-3790.zip") - before, updates_listing())
    settings(**FEED)

    # A bundle whose olvaned does not run: nothing is replaced.
    broken = os.path.join(STATE, "broken.zip")
    with zipfile.ZipFile(broken, "w") as z:
        z.writestr("olvaned", b"#!/nonexistent/interpreter\n")
        with open(os.path.join(BIN, "olvaned_helper"), "rb") as f:
            z.writestr("olvaned_helper", f.read())
    with open(broken, "rb") as f:
        offer_route(3791, f.read())
    check_again(master)
    show("broken offer", *master.settle())
    master.mark = len(master.log())
    asyncio.run(write_host(state=70))
    show("broken install", *master.settle(), master.count(BIN + "/.olvaned.new does not run") >= 1,
         sorted(os.listdir(BIN)), sha256(os.path.join(BIN, "olvaned")) == originals["olvaned"])

    # The real bundle: the programs with bytes appended.
    bundle = make_bundle(os.path.join(STATE, "bundle-3708.zip"), b"\n# build 3708\n")
    offer_route(3708, bundle)
    check_again(master)
    show("offer", *master.settle(), master.count("update available (2.5.3708)"))
    kept = os.path.join(UPDATES, "3708.zip")
    show("downloaded", sha256(kept) == hashlib.sha256(bundle).hexdigest(), oct(os.stat(kept).st_mode & 0o777),
         oct(os.stat(os.path.join(UPDATES, "3708.json")).st_mode & 0o777), updates_listing())
    with open(os.path.join(UPDATES, "3708.json")) as f:
        record = json.load(f)
    show("offer record", record["version"], record["url"], record["sha256"] == hashlib.sha256(bundle).hexdigest())

    # A build not above the running one is refused, whatever the host says.
    with open(os.path.join(UPDATES, "3700.zip"), "wb") as f:
        f.write(bundle)
    with open(os.path.join(UPDATES, "3700.json"), "w") as f:
        json.dump({"version": [2, 5, 3700], "url": "https://127.0.0.1:8443/x.zip",
                   "sha256": hashlib.sha256(bundle).hexdigest()}, f)
    master.mark = len(master.log())
    asyncio.run(write_host(state=70, update_version=[2, 5, 3700]))
    show("older build", *master.settle(), master.count("refusing to install 2.5.3700 over 2.5.3707"))
    for name in ("3700.zip", "3700.json"):
        os.unlink(os.path.join(UPDATES, name))

    # A damaged download is found before it is used, and fetched again.
    with open(kept, "r+b") as f:
        f.write(b"damaged")
    check_again(master)
    show("damaged", *master.settle(), master.count("this update has already been downloaded"), os.path.exists(kept))
    check_again(master)
    show("fetched again", *master.settle())

    # The install: the same process runs the new programs.
    master.mark = len(master.log())
    running = master.count("running...")
    asyncio.run(write_host(state=70))
    wait_until(lambda: master.count("running...") > running and 60 in master.states()[2:])
    # Between the two, the master's own start marks hosts offline and its login brings its own back.
    states = master.states()
    show("install", *states[:2], 10 in states[2:], states[-1] if states else None)
    show("install log", master.count("running updater with command swap in " + BIN + "/.olvaned.new") >= 1,
         master.count("running...") - running, master.process.poll() is None,
         master.count("this update has already been downloaded") >= 2)
    with zipfile.ZipFile(os.path.join(STATE, "bundle-3708.zip")) as z:
        shipped = {name: hashlib.sha256(z.read(name)).hexdigest() for name in z.namelist()}
    show("installed", sha256(os.path.join(BIN, "olvaned")) == shipped["olvaned"],
         sha256(os.path.join(BIN, "olvaned_helper")) == shipped["olvaned_helper"],
         sha256(os.path.join(BIN, "olvaned.previous")) == originals["olvaned"],
         sha256(os.path.join(BIN, "olvaned_helper.previous")) == originals["olvaned_helper"],
         oct(os.stat(os.path.join(BIN, "olvaned")).st_mode & 0o777))
    show("confirmed", wait_until(lambda: not os.path.exists(os.path.join(UPDATES, "pending.json"))) is True)
    master.stop()

    # Starts that find an unconfirmed update: a start already counted, a swap left half done.
    for label, swapped, starts in (("counted start", True, 1), ("half swap", False, 0)):
        settings()
        marker = {"from": [2, 5, 3707], "to": [2, 5, 3708], "folder": BIN, "members": ["olvaned", "olvaned_helper"],
                  "swapped": swapped, "starts": starts, "rolled_back": False}
        with open(os.path.join(UPDATES, "pending.json"), "w") as f:
            json.dump(marker, f)
        for name in ("olvaned", "olvaned_helper"):
            shutil.copy(OLVANED if name == "olvaned" else HELPER, os.path.join(BIN, name + ".previous"))
        master = Master(label.replace(" ", "-") + ".log")
        wait_until(lambda: answers() or master.process.poll() is not None)
        final = master.settle()
        show(label, final[-1] if final else None, master.count("update to 2.5.3708 did not start; back on 2.5.3707"),
             master.count("executing " + BIN + "/olvaned"), master.count("running..."),
             master.process.poll() is None,
             sha256(os.path.join(BIN, "olvaned")) == originals["olvaned"],
             sha256(os.path.join(BIN, "olvaned_helper")) == originals["olvaned_helper"],
             os.path.exists(os.path.join(BIN, "olvaned.previous")), os.path.exists(os.path.join(UPDATES, "pending.json")))
        master.stop()
        # The next round starts from the new programs again.
        for name in ("olvaned", "olvaned_helper"):
            with open(os.path.join(BIN, name), "ab") as f:
                f.write(b"\n# build 3708\n")
    stand_in.stop()

    # --install with the feed set lets the role write its programs' folder.
    units = os.path.join(STATE, "units")
    os.makedirs(units)
    for label, feed in (("unit with feed", FEED), ("unit without feed", {})):
        settings(**feed)
        env = dict(os.environ, STATE_DIRECTORY=DATA, OLVANE_UNIT_DIR=units, OLVANE_SYSTEMCTL="/bin/true")
        status = subprocess.run([os.path.join(BIN, "olvaned"), "--install", "--master"], env=env,
                                capture_output=True, timeout=120).returncode
        unit = os.path.join(units, "olvane-master.service")
        with open(unit) as f:
            lines = [line for line in f.read().splitlines() if line.startswith("ReadWritePaths=")]
        verify = subprocess.run(["systemd-analyze", "verify", unit], capture_output=True, text=True, timeout=120)
        complaints = [line for line in verify.stderr.splitlines() if "olvane-master.service" in line]
        show(label, status, lines == ["ReadWritePaths=" + BIN], lines == [], verify.returncode, complaints)


if __name__ == "__main__":
    main()
