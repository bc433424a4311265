"""A print job's whole road: from ipptool in a client namespace through `olvaned --agent
--print-provider --vesper-queue` (beside `olvaned --master`) and its "System" provider to a
cupsd of the scenario's own and its raw queue "Office" to ippeveprinter, which keeps what it
prints.

    python3 agent_print_road_netns.py OLVANED STATE

Runs as root inside a network and mount namespace of its own with its loopback up (the test
starts it under unshare -n -m). STATE holds card.urf and sheet.urf (3 pages each, 4x6 and A4,
written by libcups) and cut.urf (card.urf cut in its second page). OLVANE_SITE_KEY,
OLVANE_TOKEN_KEY, OLVANE_DATABASE_KEY and OLVANE_API_KEY come from the environment. A private
D-Bus stands in for the system and session bus of the printing side; Avahi, only for the
DNS-SD phase, has a bus of its own, and both stay in this namespace.

In order: the set-up (the client namespace first, so that the agent's host has 10.77.0.1);
ipptool's print-job-and-wait.test from 10.77.0.2 and the job at the master, cupsd and
ippeveprinter; the printer service announced by avahi-publish from its stored record, found
by ippfind, which prints with print-job.test; URF documents on 4x6 and A4 media
(agent_print_road_urf.test) and a truncated one (agent_print_road_urf_refused.test). Prints one
line per finding ("label value ..."); the test compares them.
"""
import base64
import json
import os
import re
import signal
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import agent_support  # noqa: E402
import netns_support  # noqa: E402
from agent_support import MASTER_PORT, Scenario, answers, curl, environment, jq, listing, private_bus, read, show, \
    start_cupsd, stop, write_page_pdf, \
    wait_until  # noqa: E402

OLVANED, STATE = sys.argv[1:3]
CARD, SHEET, CUT = (os.path.join(STATE, name) for name in ("card.urf", "sheet.urf", "cut.urf"))
DOC = os.path.join(STATE, "doc.pdf")
CUPS = os.path.join(STATE, "cups")
CUPS_SOCKET = os.path.join(CUPS, "cups.sock")
PRINTED = os.path.join(STATE, "printed")
AGENT_ADDRESS, CLIENT_ADDRESS = "10.77.0.1", "10.77.0.2"
IPPTOOL_TESTS = "/usr/share/cups/ipptool"
URF_TEST = os.path.join(HERE, "agent_print_road_urf.test")
URF_REFUSED_TEST = os.path.join(HERE, "agent_print_road_urf_refused.test")


def quiet(*args, env=None):
    """Whether the command exited with 0; its output goes nowhere."""
    return subprocess.run(list(args), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120,
                          env=env).returncode == 0


def same_file(a, b):
    return bool(a) and bool(b) and quiet("cmp", "-s", a, b)


BUS_ADDRESS, BUS_PID = private_bus()
BUS_PIDS = [BUS_PID]
ENV = environment(STATE, DBUS_SESSION_BUS_ADDRESS=BUS_ADDRESS, DBUS_SYSTEM_BUS_ADDRESS=BUS_ADDRESS,
                  CUPS_SERVER=CUPS_SOCKET)
SCENARIO = Scenario(OLVANED, STATE, ENV)


def start_ippeveprinter():
    """ippeveprinter on 127.0.0.1:631, keeping every document it prints in PRINTED."""
    os.makedirs(PRINTED, exist_ok=True)
    printer = SCENARIO.track(subprocess.Popen(
        ["ippeveprinter", "-r", "off", "-n", "localhost", "-p", "631", "-k", "-d", PRINTED, "-f",
         "application/pdf,image/urf", "Olvane Test Printer"], env=ENV, stdout=subprocess.DEVNULL,
        stderr=open(os.path.join(STATE, "ippeveprinter.log"), "w")))
    wait_until(lambda: answers(631) or printer.poll() is not None)
    return printer if printer.poll() is None and answers(631) else None


def kept_files():
    return {os.path.join(PRINTED, name) for name in os.listdir(PRINTED) if not name.startswith(".")}


def new_kept_file(before):
    """The one document ippeveprinter kept since `before`, once it is whole."""
    def found():
        new = sorted(kept_files() - before)
        return new[0] if len(new) == 1 else None
    return wait_until(found)


def completed_at_cupsd():
    """The ids of Office's jobs that cupsd lists as completed."""
    r = subprocess.run(["lpstat", "-h", CUPS_SOCKET, "-W", "completed", "-o", "Office"], capture_output=True,
                       text=True, timeout=120)
    return {int(m.group(1)) for m in re.finditer(r"^Office-(\d+)\s", r.stdout, re.M)}


# --- the agent and the master ---------------------------------------------------------------

def start_agent():
    return agent_support.Agent(SCENARIO, ["--print-provider", "--vesper-queue", "--log-markers",
                                          "server.agent,server.daemon"], "agent.log")


def office(port=MASTER_PORT):
    found = [s for s in listing(port) if s.get("name") == "Office" and s.get("type") == ["_ipp", "_tcp"]]
    return found[0] if len(found) == 1 and found[0].get("status") == 0 else None


def master_job(oid):
    text = jq(curl(MASTER_PORT, "/jobs/%d" % oid), ".")
    try:
        value = json.loads(text) if text else {}
    except ValueError:
        return {}
    return value if isinstance(value, dict) else {}


def ended_job(oid):
    """The master's job once it has ended (completed, cancelled or aborted)."""
    return wait_until(lambda: (lambda j: j if (j.get("state") or 0) >= 7 else None)(master_job(oid))) or master_job(oid)


def job_oids():
    return {j.get("oid") for j in listing(path="/jobs")}


def spool_folder():
    for root, folders, _ in os.walk(os.path.join(STATE, "A")):
        if "spool" in folders:
            return os.path.join(root, "spool")
    return None


def txt_strings(service):
    """The TXT record's strings (the REST form is base64 of the wire form)."""
    try:
        data = base64.b64decode(service.get("text_record") or "")
    except ValueError:
        return []
    strings, at = [], 0
    while at < len(data):
        length = data[at]
        strings.append(data[at + 1:at + 1 + length].decode(errors="replace"))
        at += 1 + length
    return strings


class IppTool:
    """One ipptool run's exit and what its verbose report says of the job."""

    def __init__(self, words, env=None):
        r = subprocess.run(words, capture_output=True, text=True, timeout=900, env=env)
        self.ok, self.output = r.returncode == 0, r.stdout + r.stderr
        ids = re.findall(r"job-id \(integer\) = (\d+)", self.output)
        self.job_id = int(ids[0]) if ids else 0
        uris = re.findall(r"job-uri \(uri\) = (\S+)", self.output)
        self.job_uri = uris[0] if uris else ""
        states = re.findall(r"job-state \(enum\) = (\S+)", self.output)
        self.first_state = states[0] if states else ""
        self.last_state = states[-1] if states else ""

    def show_failure(self, label):
        if not self.ok:
            print("# %s: ipptool said:\n%s" % (label, self.output), flush=True)


STATES = {3: "pending", 4: "pending-held", 5: "processing", 6: "processing-stopped", 7: "canceled", 8: "aborted",
          9: "completed"}


def reported_states(agent, cups_id):
    """The states, as ipptool names them, of the helper's reports on cupsd's job `cups_id`, in
    order, as the agent logged the reports (JSON objects over several lines)."""
    states = []
    for text in re.findall(r"server::agent::follow_provider (\{\n.*?\n\})\n", agent.log(), re.S):
        try:
            report = json.loads(text)
        except ValueError:
            continue
        if report.get("resource") == "ipp://localhost/jobs/%d" % cups_id:
            states.append(STATES.get(report.get("state")))
    return states


# --- the phases -----------------------------------------------------------------------------

def road_phase(inside, service, agent):
    """print-job-and-wait.test from the client namespace; the job everywhere it went."""
    oid = service["oid"]
    before = kept_files()
    uri = "ipp://%s:9631/services/%d" % (AGENT_ADDRESS, oid)
    run = IppTool(inside + ["ipptool", "-T", "120", "-tv", "-f", DOC, uri,
                            os.path.join(IPPTOOL_TESTS, "print-job-and-wait.test")])
    run.show_failure("road")
    job = ended_job(run.job_id) if run.job_id else {}
    show("road ipptool", run.ok, bool(run.job_id) and job.get("oid") == run.job_id,
         run.job_uri == "ipp://%s:9631/jobs/%d" % (AGENT_ADDRESS, run.job_id), run.last_state)
    show("road job", job.get("state"), job.get("owner"), job.get("provider"), job.get("dest") == oid,
         (job.get("options") or {}).get("format"))
    # Nothing more to wait for when no job was made.
    actual = job.get("actual") or {}
    cups_id = actual.get("id") or 0
    show("road actual", cups_id > 0, actual.get("resource") == "ipp://localhost/jobs/%d" % cups_id,
         cups_id > 0 and bool(wait_until(lambda: cups_id in completed_at_cupsd())))
    # The answer is the job as the first of its writes came back by synchronisation: by then a
    # later report's write may have come back with it, so any reported state may be the answer.
    show("road answer", bool(run.first_state) and run.first_state in reported_states(agent, cups_id))
    kept = new_kept_file(before) if job else None
    show("road printed", same_file(kept, DOC), len(kept_files() - before) == 1)
    name, folder = job.get("filename") or "", spool_folder()
    named = bool(name) and "/" not in name and bool(folder)
    # The daemon's job handler removes the document once the job's end reaches the agent.
    removed = named and bool(wait_until(lambda: "trying to unlink " + os.path.join(folder, name) in agent.log()))
    show("road spool", named, removed and not os.path.exists(os.path.join(folder, name)))


AVAHI = os.path.join(STATE, "avahi")


def start_avahi():
    """A system bus and an avahi-daemon of their own, on v0 only; the environment that reaches
    them, or None."""
    os.makedirs(AVAHI, exist_ok=True)
    socket_path = os.path.join(AVAHI, "system_bus_socket")
    allow = "".join('<allow %s="%s"/>' % pair for pair in (
        ("user", "*"), ("own", "*"), ("send_type", "method_call"), ("send_type", "signal"),
        ("send_type", "method_return"), ("send_type", "error"), ("receive_type", "method_call"),
        ("receive_type", "signal"), ("receive_type", "method_return"), ("receive_type", "error")))
    with open(os.path.join(AVAHI, "bus.conf"), "w") as f:
        f.write('<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"\n'
                ' "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">\n'
                '<busconfig><type>system</type><listen>unix:path=%s</listen><auth>EXTERNAL</auth>'
                '<policy context="default">%s</policy></busconfig>\n' % (socket_path, allow))
    address, pid = private_bus(os.path.join(AVAHI, "bus.conf"))
    BUS_PIDS.append(pid)
    env = dict(ENV, DBUS_SYSTEM_BUS_ADDRESS=address)
    # The daemon's pid file and socket, and none of the machine's own service files, in this
    # mount namespace only.
    os.makedirs("/run/avahi-daemon", exist_ok=True)
    if not (quiet("mount", "-t", "tmpfs", "tmpfs", "/run/avahi-daemon") and
            quiet("mount", "-t", "tmpfs", "tmpfs", "/etc/avahi/services")):
        return None
    conf = os.path.join(AVAHI, "avahi-daemon.conf")
    with open(conf, "w") as f:
        f.write("[server]\nhost-name=olvane-road\ndomain-name=local\nuse-ipv4=yes\nuse-ipv6=no\n"
                "allow-interfaces=v0\nratelimit-interval-usec=1000000\nratelimit-burst=1000\n"
                "[wide-area]\nenable-wide-area=no\n[publish]\npublish-hinfo=no\npublish-workstation=no\n"
                "[reflector]\n[rlimits]\n")
    SCENARIO.track(subprocess.Popen(["avahi-daemon", "-f", conf, "--no-drop-root", "--no-chroot", "--no-rlimits",
                                     "--no-proc-title"], env=env, stdout=open(os.path.join(AVAHI, "avahi.log"), "w"),
                                    stderr=subprocess.STDOUT))

    def running():
        # Server state 2: the host name is established.
        r = subprocess.run(["dbus-send", "--system", "--print-reply", "--dest=org.freedesktop.Avahi", "/",
                            "org.freedesktop.Avahi.Server.GetState"], capture_output=True, text=True, env=env,
                           timeout=60)
        return r.returncode == 0 and "int32 2" in r.stdout
    return env if wait_until(running) else None


def dnssd_phase(service):
    """The service announced as the repeater's reflector would, from its stored record; ippfind
    picks it by its rp and prints through it."""
    oid = service["oid"]
    env = start_avahi()
    log = os.path.join(AVAHI, "publish.log")
    published = False
    if env:
        SCENARIO.track(subprocess.Popen(["avahi-publish", "-s", service["name"], "_ipp._tcp", str(service["port"]),
                                         *txt_strings(service)], env=env, stdout=open(log, "w"),
                                        stderr=subprocess.STDOUT))
        published = bool(wait_until(lambda: "Established under name" in read(log)))
    before_jobs, before_kept = job_oids(), kept_files()

    def find_and_print():
        # ippfind ends once what it found is processed; a search that found nothing yet is
        # tried again, one whose ipptool ran is the outcome.
        run = IppTool(["ippfind", "_ipp._tcp", "--txt-rp", "^services/%d$" % oid, "-x", "ipptool", "-T", "120", "-tv",
                       "-f", DOC, "ipp://%s:{service_port}/{txt_rp}" % AGENT_ADDRESS,
                       os.path.join(IPPTOOL_TESTS, "print-job.test"), ";"], env=env or ENV)
        return run if "[PASS]" in run.output or "[FAIL]" in run.output else None

    run = wait_until(find_and_print) if published else None
    if run:
        run.show_failure("dnssd")
    # ipptool was given the service's port and rp from what ippfind resolved.
    asked = bool(run) and "printer-uri (uri) = ipp://%s:9631/services/%d\n" % (AGENT_ADDRESS, oid) in run.output
    show("dnssd found", bool(env), published, asked and run.ok and run.output.count("[PASS]") == 1)
    new = wait_until(lambda: job_oids() - before_jobs) if run and run.ok else set()
    job = ended_job(sorted(new)[0]) if len(new) == 1 else {}
    show("dnssd printed", job.get("dest") == oid, job.get("state"),
         bool(job) and same_file(new_kept_file(before_kept), DOC))


def pdf_facts(path):
    """qpdf --check's verdict, pdfinfo's page count and page sizes, pdfimages' image sizes."""
    checked = quiet("qpdf", "--check", path)
    info = subprocess.run(["pdfinfo", "-f", "1", "-l", "100", path], capture_output=True, text=True,
                          timeout=120).stdout
    pages = re.findall(r"^Pages:\s+(\d+)", info, re.M)
    sizes = sorted(set("%sx%s" % m for m in re.findall(r"^Page\s+\d+ size:\s+([\d.]+) x ([\d.]+) pts", info, re.M)))
    listed = subprocess.run(["pdfimages", "-list", path], capture_output=True, text=True, timeout=120).stdout
    images = [line.split() for line in listed.splitlines()[2:] if line.strip()]
    return checked, int(pages[0]) if pages else 0, ",".join(sizes), ",".join("%sx%s" % (i[3], i[4]) for i in images)


def urf_phase(inside, service):
    """URF on 4x6 and A4 media from the client namespace; then a truncated one."""
    oid = service["oid"]
    uri = "ipp://%s:9631/services/%d" % (AGENT_ADDRESS, oid)
    for label, document, width, height in (("urf 4x6", CARD, 10160, 15240), ("urf a4", SHEET, 21000, 29700)):
        before = kept_files()
        run = IppTool(inside + ["ipptool", "-T", "120", "-tv", "-d", "width=%d" % width, "-d", "height=%d" % height,
                                "-f", document, uri, URF_TEST])
        run.show_failure(label)
        job = ended_job(run.job_id) if run.job_id else {}
        kept = new_kept_file(before) if job else None
        show(label, run.ok and job.get("state") == 9, (job.get("options") or {}).get("format"),
             *(pdf_facts(kept) if kept else (False, 0, "", "")))

    folder = spool_folder()
    spooled, jobs = set(os.listdir(folder)), job_oids()
    run = IppTool(inside + ["ipptool", "-T", "120", "-tv", "-f", CUT, uri, URF_REFUSED_TEST])
    run.show_failure("urf cut")
    new = sorted(set(os.listdir(folder)) - spooled)
    show("urf cut", "0x0500" if run.ok else "not 0x0500", job_oids() == jobs,
         len(new) == 1 and same_file(os.path.join(folder, new[0]), CUT))


def main():
    write_page_pdf(DOC, b"The road of a print job")
    holder, inside = netns_support.clients_namespace(AGENT_ADDRESS, CLIENT_ADDRESS)
    SCENARIO.track(holder)
    client = CLIENT_ADDRESS in subprocess.run(inside + ["ip", "-4", "addr", "show", "dev", "v1"], capture_output=True,
                                              text=True, timeout=60).stdout
    cupsd = start_cupsd(SCENARIO, CUPS, CUPS_SOCKET, ENV, "PreserveJobHistory Yes\n")
    printer = start_ippeveprinter()
    queue = bool(cupsd) and bool(wait_until(lambda: quiet("lpadmin", "-h", CUPS_SOCKET, "-p", "Office", "-E", "-v",
                                                          "ipp://localhost:631/ipp/print"), 60))
    master = SCENARIO.start_master()
    agent = start_agent()
    agent_up = bool(wait_until(lambda: answers(9631) or agent.process.poll() is not None)) and \
        agent.process.poll() is None
    show("set-up", bool(cupsd), bool(printer), queue, client, master.poll() is None, agent_up)

    # Made at the master and synchronised back to the agent, which prints only what it has.
    service = wait_until(lambda: office() if office(9631) else None) or {}
    show("office", service.get("status"), service.get("port"), (service.get("printer") or {}).get("provider"),
         (service.get("printer") or {}).get("name"))
    if not service:
        return
    road_phase(inside, service, agent)
    dnssd_phase(service)
    urf_phase(inside, service)
    stop(agent.process)
    stop(master)


try:
    main()
finally:
    SCENARIO.end()
    for pid in BUS_PIDS:
        try:
            os.kill(pid, signal.SIGTERM)
        except OSError:
            pass
