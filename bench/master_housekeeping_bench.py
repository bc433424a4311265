"""Driven by master_housekeeping_bench: run inside a network namespace of its own.

    python3 master_housekeeping_bench.py OLVANED SQLCIPHER STATE prepare COUNT
    python3 master_housekeeping_bench.py OLVANED SQLCIPHER STATE ours COUNT RESULT

"prepare" lets a master make a keyed data file, then adds COUNT agent services at status 0
and COUNT trash entries two days old with SQLCipher's shell; the file is STATE/filled.

"ours" starts olvaned --master on a copy of it (reaper delay 1 ms, status check delay an
hour) and writes to RESULT the seconds from the end of its integrity pass (the line that
precedes the host tidy) to the deletion event of the last agent service: the start-up tidies,
the service tidy's writes and the reaper pass. The deletion events come after their commit,
so the last one means every reap is in the file. Once the master has stopped, the shell
checks that no agent service and none of the old trash entries are left.

The master's log reaches this script through a pipe, unthrottled, and is read as it comes:
nothing else touches the data file while the master runs (an outside reader holding a
lock would fail the master's commits).
"""
import os
import re
import selectors
import shutil
import subprocess
import sys
import time

import msgpack

OLVANED, SHELL, STATE, MODE, COUNT = sys.argv[1:6]
COUNT = int(COUNT)
KEY = os.environ["OLVANE_DATABASE_KEY"]
DATA = os.path.join(STATE, "run", "olvane")
# A reaper pass that reads the service table once per agent takes minutes at 10,000.
DEADLINE = 4 * 3600
TRASH_BASE = 500000

INTEGRITY_DONE = "finished database integrity checking"
READY = "running..."
AGENT_DELETED = re.compile(r"server::daemon::service_was_deleted .*\._olvane-agent\._tcp\.$")
FAILED = re.compile(r" ERROR .*(failed|database is locked)")


def shell(script):
    r = subprocess.run([SHELL, "-batch", os.path.join(DATA, "data")], input=f"PRAGMA key='{KEY}';\n{script}",
                       capture_output=True, text=True, timeout=600)
    if r.returncode != 0:
        sys.exit("sqlcipher: " + r.stderr)
    return [line for line in r.stdout.splitlines() if line != "ok"]


class Master:
    """olvaned --master on the data folder, its log read line by line as it arrives."""

    def __init__(self, **env):
        self.process = subprocess.Popen(
            [OLVANED, "--master", "--log-markers", "server.master,server.daemon", "--log-throttle", "0"],
            env=dict(os.environ, STATE_DIRECTORY=os.path.join(STATE, "run"), **env), stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT)
        self.selector = selectors.DefaultSelector()
        self.selector.register(self.process.stdout, selectors.EVENT_READ)
        self.pending = b""
        self.tail = []

    def lines(self, deadline):
        """Yields (arrival time, line) until the master ends or the deadline passes."""
        fd = self.process.stdout.fileno()
        while True:
            left = deadline - time.perf_counter()
            if left <= 0:
                self.fail("no end before the deadline")
            if not self.selector.select(timeout=min(left, 60)):
                continue
            chunk = os.read(fd, 1 << 16)
            arrived = time.perf_counter()
            if not chunk:
                self.fail("the master stopped, status %s" % self.process.wait(60))
            self.pending += chunk
            *complete, self.pending = self.pending.split(b"\n")
            for raw in complete:
                line = raw.decode(errors="replace")
                self.tail = (self.tail + [line])[-20:]
                yield arrived, line

    def fail(self, reason):
        self.stop()
        sys.exit("master_housekeeping_bench.py: %s; its last lines:\n%s" % (reason, "\n".join(self.tail)))

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
        # Whatever it still writes while stopping must not fill the pipe and block it.
        self.process.communicate(timeout=300)


def fresh_run(source):
    shutil.rmtree(os.path.join(STATE, "run"), ignore_errors=True)
    os.makedirs(DATA)
    if source:
        shutil.copy(source, os.path.join(DATA, "data"))


def prepare():
    fresh_run(None)
    master = Master()
    for _, line in master.lines(time.perf_counter() + 600):
        if line.endswith(READY):
            break
    master.stop()
    now = int(time.time())
    lines = ["BEGIN;"]
    base = {"oid": 0, "created": now, "modified": now, "tags": []}
    for i in range(COUNT):
        clock = 1000 + i
        record = dict(base, table="service", name="agent %d" % i, type=["_olvane-agent", "_tcp"], port=9631,
                      status=0, created_logical=clock, modified_logical=clock)
        lines.append("INSERT INTO service(deflated, created_logical, modified_logical, tags, mac_addresses, name, "
                     f"type, host, priority, weight, status) VALUES (X'{msgpack.packb(record).hex()}', {clock}, "
                     f"{clock}, '', '', 'agent {i}', '_olvane-agent._tcp.', '', 0, 0, 0);")
        clock = 100000 + i
        record = dict(base, table="trash", type="service", ooid=TRASH_BASE + i, deleted_logical=clock,
                      created=now - 2 * 86400, modified=now - 2 * 86400, created_logical=clock,
                      modified_logical=clock)
        lines.append("INSERT INTO trash(deflated, created_logical, modified_logical, tags, type, ooid, "
                     f"deleted_logical) VALUES (X'{msgpack.packb(record).hex()}', {clock}, {clock}, '', 'service', "
                     f"{TRASH_BASE + i}, {clock});")
    lines.append("COMMIT;")
    shell("\n".join(lines))
    shutil.copy(os.path.join(DATA, "data"), os.path.join(STATE, "filled"))


def ours(result):
    fresh_run(os.path.join(STATE, "filled"))
    master = Master(OLVANE_ARTIFACT_REAPER_DELAY_MS="1", OLVANE_AGENT_STATUS_CHECK_DELAY_MS="3600000")
    started = finished = None
    deleted = 0
    for arrived, line in master.lines(time.perf_counter() + DEADLINE):
        if FAILED.search(line):
            master.fail("a write failed: " + line)
        if started is None and line.endswith(INTEGRITY_DONE):
            started = arrived
        elif AGENT_DELETED.search(line):
            deleted += 1
            if deleted == COUNT:
                finished = arrived
                break
    master.stop()
    if started is None:
        sys.exit("master_housekeeping_bench.py: the integrity pass was not logged")
    left = shell("SELECT count(*) FROM service WHERE type = '_olvane-agent._tcp.';\n"
                 f"SELECT count(*) FROM trash WHERE ooid >= {TRASH_BASE} AND ooid < {TRASH_BASE + COUNT};")
    if left != ["0", "0"]:
        sys.exit("master_housekeeping_bench.py: agent services and old trash rows left: %s" % left)
    with open(result, "w") as f:
        f.write("%.6f\n" % (finished - started))


subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
if MODE == "prepare":
    prepare()
elif MODE == "ours":
    ours(sys.argv[6])
else:
    sys.exit("unknown mode " + MODE)
