"""DNS rebinding against a master: curl sending another site's name in Host (and its Origin),
and a headless browser whose page was loaded from http://rebind.test:9629/ with rebind.test
resolved to 127.0.0.1, so that the role is same-origin with it as far as the browser knows.

    python3 web_rebinding.py OLVANED STATE PAGES

Runs inside network and host-name namespaces of its own (the test starts it under unshare -n
-u): it names the machine itself, so that its host name is known. The role serves a copy of
PAGES, beside which lies the rebinding page. Prints one line per finding ("label value ...");
the test compares them. Without a headless browser it prints "browser missing" instead of the
browser's lines.
"""
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

OLVANED, STATE, PAGES = sys.argv[1:4]
PORT = 9629
HOST_NAME = "olvane-rebind"
HOSTS = os.path.join(STATE, "olvane", "hosts.json")
LOG = os.path.join(STATE, "olvaned.log")
WAIT = 180

# The page an attacker would serve under its own name before pointing that name at this
# machine: once it has, the page's requests go to the role, same-origin, with the attacker's
# name in Host and Origin. The title tells what they were answered.
REBIND_PAGE = """<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>pending</title></head><body><script>
(async () => {
  const seen = [];
  try {
    const set = await fetch('/mothership?address=ADDRESS', { method: 'POST', cache: 'no-store' });
    seen.push('mothership ' + set.status);
    const console = await fetch('/console', { cache: 'no-store' });
    seen.push('console ' + console.status);
    const status = await fetch('/status/index.html', { cache: 'no-store' });
    seen.push('status ' + status.status);
    const landing = await fetch('/index.html', { cache: 'no-store' });
    seen.push('landing ' + landing.status);
  } catch (failure) {
    seen.push('failed ' + failure.message);
  }
  document.title = seen.join(' ');
})();
</script></body></html>
"""


def show(label, *values):
    print(label, *values, flush=True)


def answers():
    try:
        socket.create_connection(("127.0.0.1", PORT), timeout=1).close()
        return True
    except OSError:
        return False


def hosts_file():
    try:
        with open(HOSTS) as f:
            return f.read()
    except OSError:
        return None


def log_text():
    with open(LOG, errors="replace") as f:
        return f.read()


def curl(*args):
    r = subprocess.run(["curl", "-s", "--max-time", "60", "-o", "/dev/null", "-w", "%{http_code}", *args],
                       capture_output=True, text=True, timeout=WAIT)
    return r.stdout


def post(host, *extra):
    url = f"http://127.0.0.1:{PORT}/mothership?address=10.66.0.7"
    r = subprocess.run(["curl", "-s", "--max-time", "60", "-X", "POST", "-H", "Host: " + host, *extra, "-w",
                        " %{http_code}", url], capture_output=True, text=True, timeout=WAIT)
    return r.stdout


def browser():
    for name in ("chromium-headless-shell", "chromium"):
        path = shutil.which(name)
        if path:
            return [path] if name == "chromium-headless-shell" else [path, "--headless"]
    return None


def load(command, url):
    """The page's DOM once its script has run, in a browser with a profile of its own."""
    profile = tempfile.mkdtemp(prefix="olvane-rebind-profile-")
    try:
        r = subprocess.run(command + ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                                      "--disable-background-networking", "--disable-component-update",
                                      "--disable-sync", "--user-data-dir=" + profile,
                                      "--host-resolver-rules=MAP rebind.test 127.0.0.1",
                                      "--virtual-time-budget=10000", "--dump-dom", url],
                           capture_output=True, text=True, timeout=WAIT)
        return r.stdout
    finally:
        shutil.rmtree(profile, ignore_errors=True)


def title(dom):
    start = dom.find("<title>")
    end = dom.find("</title>")
    return dom[start + 7:end] if start >= 0 and end > start else "none"


def until(predicate):
    deadline = time.monotonic() + WAIT
    while not predicate() and time.monotonic() < deadline:
        time.sleep(0.1)
    return predicate()


subprocess.run(["ip", "link", "set", "lo", "up"], check=True, timeout=WAIT)
subprocess.run(["hostname", HOST_NAME], check=True, timeout=WAIT)

root = tempfile.mkdtemp(prefix="olvane-rebind-root-")
shutil.copytree(PAGES, root, dirs_exist_ok=True)
with open(os.path.join(root, "rebind.html"), "w") as f:
    f.write(REBIND_PAGE.replace("ADDRESS", "10.66.0.9"))

log = open(LOG, "w")
role = subprocess.Popen([OLVANED, "--master", "--log-throttle", "0", "--document-root", root],
                        env=dict(os.environ, STATE_DIRECTORY=STATE), stdout=log, stderr=subprocess.STDOUT)
try:
    # The master names the loopback address in the hosts file as it starts.
    show("up", until(lambda: role.poll() is not None or (answers() and hosts_file() is not None)),
         role.poll() is None, repr(hosts_file()))
    first = hosts_file()

    # curl as the rebinding page would send it: refused, and the file stays as it was.
    show("evil post", post(f"evil.example:{PORT}", "-H", f"Origin: http://evil.example:{PORT}"),
         hosts_file() == first)
    show("evil post no origin", post(f"evil.example:{PORT}"), hosts_file() == first)
    show("evil refused logged", until(lambda: f"(host evil.example:{PORT})" in log_text()))
    show("evil console", curl("-H", f"Host: evil.example:{PORT}", f"http://127.0.0.1:{PORT}/console"))
    show("evil landing", curl("-H", f"Host: evil.example:{PORT}", f"http://127.0.0.1:{PORT}/"))
    show("own name console", curl("-H", f"Host: {HOST_NAME.upper()}.:{PORT}", f"http://127.0.0.1:{PORT}/console"))

    command = browser()
    if command is None:
        show("browser missing")
    else:
        # The page from rebind.test, now the role's address: what its script was answered.
        dom = load(command, f"http://rebind.test:{PORT}/rebind.html")
        show("rebind", title(dom), hosts_file() == first)
        show("rebind refused logged", until(lambda: f"(host rebind.test:{PORT})" in log_text()),
             f"refusing /console/index.html to the host rebind.test:{PORT}" in log_text())

    # Under this machine's own names it works as before.
    show("own post", post(f"127.0.0.1:{PORT}"), repr(hosts_file()))
    show("localhost post", post(f"localhost:{PORT}", "-H", f"Origin: http://localhost:{PORT}"), repr(hosts_file()))
    if command is not None:
        # The same page under a name of this machine: the script itself was never the fault.
        dom = load(command, f"http://localhost:{PORT}/rebind.html")
        show("own page", title(dom), repr(hosts_file()))
finally:
    role.terminate()
    role.wait(120)
    log.close()
    shutil.rmtree(root, ignore_errors=True)
