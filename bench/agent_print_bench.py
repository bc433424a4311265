"""Measured by agent_print_bench: run as root inside a network and mount namespace of its own
with its loopback up (the benchmark starts it under unshare -n -m).

    python3 agent_print_bench.py OLVANED OLVANED_HELPER STATE ROUNDS MB

The printing side: `olvaned --master`, `olvaned --agent --print-provider` (logins through the
built-in directory), a cupsd of the bench's own (its socket, and 10.77.0.1:8631 for clients)
with the raw queue "Office" to ippeveprinter (-k, PDF and URF), and a client namespace behind a
veth pair (agent 10.77.0.1, client 10.77.0.2) where every client runs, as a guest. Each server
and the client have a core of their own; the helpers the agent starts share the agent's.

    python3 agent_print_bench.py client URI FILE COUNT

(run by the bench in the client namespace): COUNT Print-Jobs of FILE to URI on one
connection, one after the other; prints each answer's seconds on a line, or "failed STATUS".
"""
import http.client
import os
import signal
import socket
import statistics
import subprocess
import sys
import time
import urllib.parse


def ipp_print_job(connection, uri, document, request_id):
    """The IPP status of one Print-Job of `document` (bytes) sent on `connection`."""
    def attribute(tag, name, value):
        name, value = name.encode(), value.encode()
        return bytes([tag]) + len(name).to_bytes(2, "big") + name + len(value).to_bytes(2, "big") + value
    body = (b"\x02\x00\x00\x02" + request_id.to_bytes(4, "big") + b"\x01" +
            attribute(0x47, "attributes-charset", "utf-8") + attribute(0x48, "attributes-natural-language", "en") +
            attribute(0x45, "printer-uri", uri) + attribute(0x42, "requesting-user-name", "guest") +
            attribute(0x42, "job-name", "bench") + attribute(0x49, "document-format", "application/pdf") +
            b"\x03" + document)
    connection.request("POST", urllib.parse.urlsplit(uri).path, body, {"Content-Type": "application/ipp"})
    answer = connection.getresponse().read()
    return int.from_bytes(answer[2:4], "big") if len(answer) >= 8 else 0xFFFF


def client(uri, path, count):
    with open(path, "rb") as f:
        document = f.read()
    where = urllib.parse.urlsplit(uri)
    connection = http.client.HTTPConnection(where.hostname, where.port, timeout=600)
    for i in range(count):
        begun = time.perf_counter()
        status = ipp_print_job(connection, uri, document, i + 1)
        if status >= 0x100:
            print("failed 0x%04x" % status, flush=True)
            return 1
        print("%.6f" % (time.perf_counter() - begun), flush=True)
    return 0


if len(sys.argv) > 1 and sys.argv[1] == "client":
    sys.exit(client(sys.argv[2], sys.argv[3], int(sys.argv[4])))

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "server", "tests"))
import agent_support  # noqa: E402
from pairs import paired, spread  # noqa: E402
import netns_support  # noqa: E402
from agent_support import (MASTER_PORT, Scenario, answers, environment, listing, private_bus,  # noqa: E402
                           start_cupsd, wait_until, write_page_pdf)

OLVANED, HELPER, STATE = sys.argv[1:4]
ROUNDS, MEGABYTES = int(sys.argv[4]), int(sys.argv[5])
CUPS = os.path.join(STATE, "cups")
CUPS_SOCKET = os.path.join(CUPS, "cups.sock")
CUPS_PORT = 8631
PRINTED = os.path.join(STATE, "printed")
AGENT_ADDRESS, CLIENT_ADDRESS = "10.77.0.1", "10.77.0.2"
SMALL, BIG = os.path.join(STATE, "page.pdf"), os.path.join(STATE, "big.pdf")
PRINT_JOB_TEST = "/usr/share/cups/ipptool/print-job.test"
ALL_CORES = sorted(os.sched_getaffinity(0), reverse=True)


def core(n):
    """The n-th core, highest first (core 0 takes most interrupts), wrapping round."""
    return ALL_CORES[n % len(ALL_CORES)]


AGENT_CORE, MASTER_CORE, CUPSD_CORE, PRINTER_CORE, CLIENT_CORE = (core(n) for n in range(5))


def pinned(cpu):
    return lambda: os.sched_setaffinity(0, {cpu})


def quiet(*args, env=None):
    return subprocess.run(list(args), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=600,
                          env=env).returncode == 0


def write_big(path, megabytes):
    """print_bench's document: one page whose content stream is `megabytes` MB of letters."""
    size = megabytes << 20
    data = os.urandom(size).translate(bytes(ord("A") + b % 26 for b in range(256)))
    head = (b"%%PDF-1.7\n1 0 obj << /Type /Catalog /Pages 2 0 R >> endobj\n"
            b"2 0 obj << /Type /Pages /Count 1 /Kids [3 0 R] >> endobj\n"
            b"3 0 obj << /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R >> endobj\n"
            b"4 0 obj << /Length %d >>\nstream\n%% " % (size + 2))
    with open(path, "wb") as f:
        f.write(head + data + b"\nendstream\nendobj\ntrailer << /Root 1 0 R >>\n%%EOF\n")


BUS_ADDRESS, BUS_PID = private_bus()
ENV = environment(STATE, DBUS_SESSION_BUS_ADDRESS=BUS_ADDRESS, DBUS_SYSTEM_BUS_ADDRESS=BUS_ADDRESS,
                  CUPS_SERVER=CUPS_SOCKET)
SCENARIO = Scenario(OLVANED, STATE, ENV)


def start_ippeveprinter():
    """ippeveprinter keeping what it prints; "-c /bin/true" stands in for its simulated print
    (seconds of sleep a job), which would leave every run a backlog that the helpers follow."""
    os.makedirs(PRINTED, exist_ok=True)
    printer = SCENARIO.track(subprocess.Popen(
        ["ippeveprinter", "-r", "off", "-n", "localhost", "-p", "631", "-k", "-d", PRINTED, "-f",
         "application/pdf,image/urf", "-c", "/bin/true", "Olvane Test Printer"], env=ENV, stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL, preexec_fn=pinned(PRINTER_CORE)))
    wait_until(lambda: answers(631) or printer.poll() is not None)
    return printer if printer.poll() is None and answers(631) else None


def office():
    found = [s for s in listing(MASTER_PORT) if s.get("name") == "Office" and s.get("type") == ["_ipp", "_tcp"]]
    return found[0] if len(found) == 1 and found[0].get("status") == 0 else None


def percentile(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(round(p / 100 * (len(values) - 1))))]


def main():
    write_page_pdf(SMALL, b"One page through the agent")
    write_big(BIG, MEGABYTES)
    holder, inside = netns_support.clients_namespace(AGENT_ADDRESS, CLIENT_ADDRESS)
    SCENARIO.track(holder)
    conf = "Listen %s:%d\nServerAlias *\nMaxJobs 0\nMaxJobsPerPrinter 0\nMaxJobsPerUser 0\n" % (AGENT_ADDRESS, CUPS_PORT)
    cupsd = start_cupsd(SCENARIO, CUPS, CUPS_SOCKET, ENV, conf, pinned(CUPSD_CORE))
    printer = start_ippeveprinter()
    queues = bool(cupsd) and bool(wait_until(lambda: quiet("lpadmin", "-h", CUPS_SOCKET, "-p", "Office", "-E", "-v",
                                                           "ipp://localhost:631/ipp/print"), 60)) and \
        quiet("lpadmin", "-h", CUPS_SOCKET, "-p", "Held", "-E", "-v", "file:///dev/null") and \
        quiet("cupsdisable", "-h", CUPS_SOCKET, "Held")
    master = SCENARIO.start_master()
    os.sched_setaffinity(master.pid, {MASTER_CORE})
    agent = agent_support.Agent(SCENARIO, ["--print-provider", "--log-markers", "server.agent"], "agent.log")
    os.sched_setaffinity(agent.process.pid, {AGENT_CORE})
    global AGENT_PID
    AGENT_PID = agent.process.pid
    agent_up = bool(wait_until(lambda: answers(9631) or agent.process.poll() is not None)) and \
        agent.process.poll() is None
    service = wait_until(lambda: office()) if agent_up else None
    print("set-up: cupsd %s, ippeveprinter %s, queues %s, master %s, agent %s, Office's service %s" % (
        bool(cupsd), bool(printer), queues, master.poll() is None, agent_up,
        service["oid"] if service else None), flush=True)
    print("cores: agent (and its helpers) %d, master %d, cupsd %d, ippeveprinter %d, client %d" % (
        AGENT_CORE, MASTER_CORE, CUPSD_CORE, PRINTER_CORE, CLIENT_CORE), flush=True)
    if service:
        oid = service["oid"]
        through_agent = "ipp://%s:9631/services/%d" % (AGENT_ADDRESS, oid)
        to_cupsd = "ipp://%s:%d/printers/Office" % (AGENT_ADDRESS, CUPS_PORT)
        # Both must print before anything is timed.
        wait_until(lambda: agent_job_ready(inside, through_agent), 300)
        one_page(inside, through_agent, to_cupsd)
        large(inside, oid)
    helper_start()
    agent_support.stop(agent.process)
    agent_support.stop(master)


def agent_job_ready(inside, uri):
    """Whether a Print-Job through `uri` is answered with success now: the agent's sync may not
    have brought the service yet."""
    r = subprocess.run(inside + ["python3", os.path.abspath(__file__), "client", uri, SMALL, "1"],
                       capture_output=True, text=True, timeout=600)
    return r.returncode == 0


def client_times(inside, uri, path, count):
    r = subprocess.run(inside + ["taskset", "-c", str(CLIENT_CORE), "python3", os.path.abspath(__file__), "client",
                                 uri, path, str(count)], capture_output=True, text=True, timeout=3600)
    if r.returncode != 0:
        raise RuntimeError("client to %s: %s %s" % (uri, r.stdout.strip()[-200:], r.stderr.strip()[-400:]))
    return [float(line) for line in r.stdout.split()]


AGENT_PID = 0


def waits_for_task(pid):
    """Whether `pid` is the helper the agent keeps started ahead, still waiting for a job: started
    with --await-task, or forked by the helpers' template and named so (which a helper keeps once
    given its job), and reading its standard input; or the template itself, which follows no job."""
    try:
        with open("/proc/%s/cmdline" % pid, "rb") as f:
            mode = f.read().split(b"\0")[1:2]
        if mode == [b"--task-template"]:
            return True
        if mode != [b"--await-task"]:
            return False
        with open("/proc/%s/syscall" % pid) as f:
            call = f.read().split()
        return call[:2] == ["0", "0x0"]  # read(0, ...)
    except (OSError, IndexError):
        return False


def helpers():
    """The agent's children that still follow a job (not the one waiting for the next)."""
    found = []
    for task in os.listdir("/proc/%d/task" % AGENT_PID):
        try:
            with open("/proc/%d/task/%s/children" % (AGENT_PID, task)) as f:
                found += [pid for pid in f.read().split() if not waits_for_task(pid)]
        except OSError:
            pass
    return found


def purge(queue="Office"):
    """Ends every job of `queue` at cupsd, and waits for the helpers that followed them; outside
    the measured time, alike for both sides."""
    quiet("cancel", "-h", CUPS_SOCKET, "-a", "-x", queue)
    wait_until(lambda: not helpers(), 300)


def ipptool_rate(inside, uri, count=50):
    """One-page jobs per second of `ipptool -i 0.001 -n COUNT` to `uri`."""
    begun = time.perf_counter()
    r = subprocess.run(inside + ["taskset", "-c", str(CLIENT_CORE), "ipptool", "-T", "120", "-t", "-i", "0.001", "-n",
                                 str(count), "-f", SMALL, uri, PRINT_JOB_TEST], capture_output=True, text=True,
                       timeout=3600)
    seconds = time.perf_counter() - begun
    purge()
    if r.returncode != 0 or r.stdout.count("[PASS]") != count:
        raise RuntimeError("ipptool to %s: exit %d, %d passed\n%s" % (uri, r.returncode, r.stdout.count("[PASS]"),
                                                                        r.stdout[-1500:]))
    return count / seconds


def process_cpu(pid):
    """(its own, its reaped children's) CPU seconds of process `pid` so far."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    tick = os.sysconf("SC_CLK_TCK")
    return (int(fields[11]) + int(fields[12])) / tick, (int(fields[13]) + int(fields[14])) / tick


def one_page(inside, through_agent, to_cupsd):
    # The agent's core is the one the jobs/s figure waits on: what the agent and its helpers
    # spend on it per job tells a change on either side apart better than the rate, which
    # moves with cupsd's. ipptool_rate's purge waits until the helpers are reaped.
    per_job, jobs = [], 50

    def through():
        before = process_cpu(AGENT_PID)
        rate = ipptool_rate(inside, through_agent, jobs)
        after = process_cpu(AGENT_PID)
        per_job.append(((after[0] - before[0]) / jobs, (after[1] - before[1]) / jobs))
        return rate

    ours, theirs, ratios = paired(ROUNDS, 2, through, lambda: ipptool_rate(inside, to_cupsd, jobs))
    per_job = per_job[-ROUNDS:]
    print("1. one-page PDF, `ipptool -i 0.001 -n 50` print-job.test from 10.77.0.2 as a guest, %d pairs "
          "(the queue purged and the helpers gone between runs):" % ROUNDS)
    print("   through the agent %.1f jobs/s, to cupsd's queue %.1f jobs/s; agent/cupsd %s (target >= 0.5: %s)" % (
        statistics.median(ours), statistics.median(theirs), spread(ratios),
        "met" if statistics.median(ratios) >= 0.5 else "NOT met"))
    print("   CPU per job on the agent's core, medians: the agent %.2f ms, its helpers over their whole lives "
          "%.2f ms (the template's forks aside)" % (statistics.median(c[0] for c in per_job) * 1e3,
                                                    statistics.median(c[1] for c in per_job) * 1e3))
    # ipptool's report gives no time per request: the bench's own client sends the same Print-Job
    # on one connection and times each answer.
    agent_times, cupsd_times = [], []
    for _ in range(3):
        agent_times += client_times(inside, through_agent, SMALL, 50)
        purge()
        cupsd_times += client_times(inside, to_cupsd, SMALL, 50)
        purge()
    print("   answer times (%d Print-Jobs each, one connection): agent p50 %.1f ms p99 %.1f ms; "
          "cupsd p50 %.1f ms p99 %.1f ms" % (
              len(agent_times), percentile(agent_times, 50) * 1e3, percentile(agent_times, 99) * 1e3,
              percentile(cupsd_times, 50) * 1e3, percentile(cupsd_times, 99) * 1e3))
    print("   what the agent adds: a login (guest, by address), a job made at the master and updated with the "
          "helper's first report (two sync waits), an olvaned_helper process per job (started ahead: two wait "
          "loaded for a job's arguments; a job's helper starts while the master makes the job), and a second "
          "upload (agent spool to cupsd); the agent answers once the helper's first report is back", flush=True)


def large(inside, oid):
    """5 Print-Jobs of a MEGABYTES MB PDF each way, to a stopped queue so that no backend runs."""
    quiet("cupsdisable", "-h", CUPS_SOCKET, "Office")
    size = os.path.getsize(BIG)
    through_agent = "ipp://%s:9631/services/%d" % (AGENT_ADDRESS, oid)
    to_cupsd = "ipp://%s:%d/printers/Office" % (AGENT_ADDRESS, CUPS_PORT)

    def rate(uri):
        begun = time.perf_counter()
        client_times(inside, uri, BIG, 5)
        seconds = time.perf_counter() - begun
        # The jobs wait on the stopped queue; cancelling them ends the helpers that follow them.
        purge()
        return 5 * size / seconds

    rounds = max(3, ROUNDS // 2)
    ours, theirs, ratios = paired(rounds, 1, lambda: rate(through_agent), lambda: rate(to_cupsd))
    print("2. 5 Print-Jobs of a %d MB PDF each way (queue stopped, purged between runs), %d pairs:" % (
        MEGABYTES, rounds))
    print("   through the agent %.1f MB/s, to cupsd %.1f MB/s; agent/cupsd %s" % (
        statistics.median(ours) / 2**20, statistics.median(theirs) / 2**20, spread(ratios)))
    print("   the agent answers after the helper's first report (its Create-Job), before its upload to cupsd "
          "ends: the second upload overlaps the next job", flush=True)


def first_line_seconds(args, cpu, env):
    read, write = os.pipe()
    begun = time.perf_counter()
    child = subprocess.Popen(args, stdout=write, stderr=subprocess.DEVNULL, env=env, preexec_fn=pinned(cpu))
    os.close(write)
    with os.fdopen(read, "rb") as out:
        return until_first_line(child, out, begun, args[0])


def until_first_line(child, out, begun, what):
    """Seconds from `begun` to `child`'s first line on `out`; the child is ended then."""
    line = out.readline()
    seconds = time.perf_counter() - begun
    child.send_signal(signal.SIGTERM)
    child.wait()
    if not line:
        raise RuntimeError("%s wrote nothing" % what)
    return seconds


def reads_its_input(pid):
    """Whether `pid` waits reading its standard input (the event, not a pause)."""
    try:
        with open("/proc/%d/syscall" % pid) as f:
            call = f.read().split()
    except OSError:
        return False
    return len(call) > 1 and call[0] == "0" and int(call[1], 16) == 0


def ahead_seconds(args, cpu, env):
    """`args` given to a helper started with --await-task once it waits reading its input (the
    event, not a pause): seconds from the write to its first line."""
    child = subprocess.Popen([args[0], "--await-task"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL, env=env, preexec_fn=pinned(cpu))
    wait_until(lambda: reads_its_input(child.pid), 60)
    begun = time.perf_counter()
    child.stdin.write(b"".join(a.encode() + b"\0" for a in args[1:]))
    child.stdin.close()
    return until_first_line(child, child.stdout, begun, args[0] + " --await-task")


def forked_seconds(template, args):
    """`args` given to a child that the helpers' template (`template`: its socket and process, as
    the agent starts it) forked: seconds from the request to the template's answer (the agent's
    loop goes on meanwhile), and from the write of the arguments to the child's first line."""
    sock, process = template
    theirs_in, ours_in = os.pipe()
    ours_out, theirs_out = os.pipe()
    begun = time.perf_counter()
    # The log level (3) and a child in the normal class (0).
    socket.send_fds(sock, [(3).to_bytes(4, sys.byteorder) + (0).to_bytes(4, sys.byteorder)], [theirs_in, theirs_out])
    pid = int.from_bytes(sock.recv(4), sys.byteorder, signed=True)
    answered = time.perf_counter() - begun
    os.close(theirs_in)
    os.close(theirs_out)
    if pid <= 0:
        raise RuntimeError("the template made no child: %d" % pid)
    wait_until(lambda: reads_its_input(pid), 60)
    begun = time.perf_counter()
    os.write(ours_in, b"".join(a.encode() + b"\0" for a in args[1:]))
    os.close(ours_in)
    with os.fdopen(ours_out, "rb") as out:
        line = out.readline()
    seconds = time.perf_counter() - begun
    os.kill(pid, signal.SIGTERM)
    os.waitpid(pid, 0)  # its parent is this process, as the agent is the parent of the agent's
    if not line:
        raise RuntimeError("a forked helper wrote nothing")
    return answered, seconds


def start_template(cpu, env):
    ours, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)
    process = subprocess.Popen([HELPER, "--task-template"], stdin=theirs.fileno(), stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL,
                               env=env, preexec_fn=pinned(cpu))
    theirs.close()
    if int.from_bytes(ours.recv(4), sys.byteorder, signed=True) != 0:
        raise RuntimeError("the helpers' template does not serve")
    return ours, process


def exit_seconds(args, cpu, env):
    begun = time.perf_counter()
    r = subprocess.run(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env, preexec_fn=pinned(cpu))
    seconds = time.perf_counter() - begun
    if r.returncode != 0:
        raise RuntimeError("%s exited with %d" % (args[0], r.returncode))
    return seconds


def helper_start():
    """olvaned_helper --start-system-job to its first line against lpstat -r to its exit."""
    cpu = core(5)
    env = dict(ENV)
    helper = [HELPER, "--start-system-job", '{"user": {"oid": "1", "name": "bench"}, "address": "127.0.0.1"}',
              '{"name": "Held"}', '{"name": "bench", "format": "application/pdf"}', SMALL]
    lpstat = ["lpstat", "-h", CUPS_SOCKET, "-r"]

    def ours():
        s = first_line_seconds(helper, cpu, env)
        quiet("cancel", "-h", CUPS_SOCKET, "-a", "-x", "Held")
        return s

    def ahead():
        s = ahead_seconds(helper, cpu, env)
        quiet("cancel", "-h", CUPS_SOCKET, "-a", "-x", "Held")
        return s

    rounds = max(ROUNDS, 15)
    a, b, ratios = paired(rounds, 3, ours, lambda: exit_seconds(lpstat, cpu, env))
    print("3. the helper's start on core %d, %d pairs: --start-system-job to its first line %.1f ms, "
          "lpstat -r to exit %.1f ms; helper/lpstat %s (target within 3x: %s)" % (
              cpu, rounds, statistics.median(a) * 1e3, statistics.median(b) * 1e3, spread(ratios),
              "met" if statistics.median(ratios) <= 3 else "NOT met"))
    waiting = [ahead() for _ in range(rounds)]
    print("   as the agent starts it (--await-task, loaded ahead): from its arguments on standard input to its "
          "first line %.1f ms (median of %d), the part left on a job's path" % (
              statistics.median(waiting) * 1e3, rounds))
    template = start_template(cpu, dict(env, OLVANE_SYSTEM_SERVICE="1"))
    forked = []
    for _ in range(rounds):
        forked.append(forked_seconds(template, helper))
        quiet("cancel", "-h", CUPS_SOCKET, "-a", "-x", "Held")
    template[0].close()
    template[1].wait()
    print("   as the agent makes it (forked by olvaned_helper --task-template): the template's answer %.2f ms "
          "(the agent's loop goes on meanwhile), from its arguments to its first line %.1f ms (medians of %d)" % (
              statistics.median(f[0] for f in forked) * 1e3, statistics.median(f[1] for f in forked) * 1e3,
              rounds))
    where_start_goes(helper, cpu, env, statistics.median(a))


def where_start_goes(helper, cpu, env, first_line):
    """Where the helper's start goes, by what ends earlier on the same core: exec of /bin/true
    (the process alone), `olvaned_helper --help` (its libraries loaded and its static objects
    made, then the usage printed), and the rest up to the first line (the runtime's start:
    application, machine description, run loop; and the task: its parameters and Create-Job)."""
    true = statistics.median([exit_seconds(["/bin/true"], cpu, env) for _ in range(15)])
    usage = statistics.median([exit_seconds([HELPER, "--help"], cpu, env) for _ in range(15)])
    print("   where it goes: exec and exit of a process %.1f ms; dynamic loading and static set-up "
          "(--help to exit, less that) %.1f ms; the runtime's start and the task (to the first line, "
          "less --help) %.1f ms" % (true * 1e3, (usage - true) * 1e3, (first_line - usage) * 1e3))
    r = subprocess.Popen(helper, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=dict(env, LD_DEBUG="statistics"),
                         preexec_fn=pinned(cpu))
    r.stdout.readline()
    r.send_signal(signal.SIGTERM)
    _, err = r.communicate()
    quiet("cancel", "-h", CUPS_SOCKET, "-a", "-x", "Held")
    lines = [line.split(":", 1)[-1].strip() for line in err.decode(errors="replace").splitlines()
             if "total startup time in dynamic loader" in line or "number of relocations:" in line]
    print("   the dynamic loader's own statistics (LD_DEBUG=statistics): %s" % "; ".join(lines), flush=True)


try:
    main()
finally:
    SCENARIO.end()
    try:
        os.kill(BUS_PID, signal.SIGTERM)
    except OSError:
        pass
