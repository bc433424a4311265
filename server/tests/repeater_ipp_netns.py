"""A print job from a client device through the repeater to the agent that owns the printer,
in the namespaces of repeater_netns.py: `olvaned --master` in m, `olvaned --agent
--print-provider` in a (its "System" provider prints to a cupsd of the scenario's own, whose
raw queue "Office" goes to ippeveprinter, which keeps what it prints), `olvaned --repeater` in
r, and python3 clients (websockets, msgpack) and ipptool in c, which reach a only through r.

    python3 repeater_ipp_netns.py OLVANED STATE
    python3 repeater_ipp_netns.py --client HOST PORT CALLS   (in c: the calls on one connection)

Runs as root inside a network namespace of its own (the test starts it under unshare -n), which
holds the two links, cupsd and ippeveprinter (cupsd is reached by its socket file from a).
OLVANE_SITE_KEY, OLVANE_TOKEN_KEY, OLVANE_DATABASE_KEY and OLVANE_API_KEY come from the
environment. Prints one line per finding ("label value ..."); the test compares them.
"""
import asyncio
import json
import os
import re
import signal
import ssl
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)


async def client_calls(host, port, calls):
    """[code, result] of each call, in order, on one WebSocket; bytes read as {"bytes": size}."""
    import msgpack
    import websockets
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    out = []
    async with websockets.connect("wss://%s:%s/msgpackrpc" % (host, port), ssl=context, max_size=None,
                                  ping_interval=None, open_timeout=60) as ws:
        for number, (method, params) in enumerate(calls, 1):
            sent = []
            for p in params:
                if isinstance(p, dict) and "$file" in p:
                    with open(p["$file"], "rb") as f:
                        data = f.read()
                    p = data[p["from"]:p["to"]]
                sent.append(p)
            await ws.send(msgpack.packb({"jsonrpc": "2.0", "method": method, "id": number, "params": sent}))
            reply = msgpack.unpackb(await asyncio.wait_for(ws.recv(), 150), raw=False)
            result = reply.get("result")
            if isinstance(result, list):
                result = [{"bytes": len(r)} if isinstance(r, bytes) else r for r in result]
            out.append([reply["error"]["code"] if "error" in reply else 0, result])
    return out


if len(sys.argv) > 1 and sys.argv[1] == "--client":
    try:
        print(json.dumps(asyncio.run(client_calls(sys.argv[2], sys.argv[3], json.loads(sys.argv[4])))))
    except Exception as e:  # the scenario reads a failed connection as no answer
        print(json.dumps({"failed": repr(e)}))
    sys.exit(0)

import agent_support  # noqa: E402
import repeater_netns  # noqa: E402
from agent_support import Scenario, environment, private_bus, read, show, start_cupsd, wait_until, \
    write_page_pdf  # noqa: E402
from repeater_netns import AGENT, MASTER, REPEATER_A, REPEATER_B  # noqa: E402

OLVANED, STATE = sys.argv[1:3]
DOC = os.path.join(STATE, "doc.pdf")
CUPS = os.path.join(STATE, "cups")
CUPS_SOCKET = os.path.join(CUPS, "cups.sock")
PRINTED = os.path.join(STATE, "printed")
IPPTOOL_TESTS = "/usr/share/cups/ipptool"
# A bus of the printing side's own (ippeveprinter wants one, even without DNS-SD), in this
# namespace: the roles in theirs reach none, and nothing reaches the machine's own.
BUS_ADDRESS, BUS_PID = private_bus()
ENV = environment(STATE, DBUS_SESSION_BUS_ADDRESS=BUS_ADDRESS, DBUS_SYSTEM_BUS_ADDRESS=BUS_ADDRESS,
                  CUPS_SERVER=CUPS_SOCKET)
SCENARIO = Scenario(OLVANED, STATE, ENV)
TOPOLOGY = None


def quiet(*args):
    return subprocess.run(list(args), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120,
                          env=ENV).returncode == 0


def from_client(host, port, *calls):
    """What the client in c got for the calls, or None when it got no answers."""
    words = [sys.executable, os.path.abspath(__file__), "--client", host, str(port), json.dumps(list(calls))]
    r = subprocess.run(TOPOLOGY.inside("c") + words, capture_output=True, text=True, timeout=900)
    try:
        value = json.loads(r.stdout)
    except ValueError:
        print("# client said: %s %s" % (r.stdout, r.stderr), flush=True)
        return None
    return value if isinstance(value, list) else None


def through_r(*calls):
    return from_client(REPEATER_B, repeater_netns.REPEATER_PORT, *calls)


def master_list(path):
    """A REST list of the master's, read in m."""
    r = subprocess.run(TOPOLOGY.inside("m") + [
        "curl", "-s", "--max-time", "60", "-H", "API-Key: " + os.environ["OLVANE_API_KEY"], "-H",
        "Accept: application/json", "http://127.0.0.1:%d%s" % (agent_support.MASTER_PORT, path)],
        capture_output=True, timeout=120)
    try:
        value = json.loads(r.stdout)
    except ValueError:
        return []
    return value if isinstance(value, list) else [value] if isinstance(value, dict) else []


def office():
    found = [s for s in master_list("/services") if s.get("name") == "Office" and s.get("type") == ["_ipp", "_tcp"]]
    return found[0] if len(found) == 1 and found[0].get("status") == 0 else None


def kept_files():
    return {name for name in os.listdir(PRINTED) if not name.startswith(".")}


def ipptool(uri, test):
    """ipptool in c: whether it passed, and the job state it reported last."""
    r = subprocess.run(TOPOLOGY.inside("c") + ["ipptool", "-T", "30", "-tv", uri, os.path.join(IPPTOOL_TESTS, test)],
                       capture_output=True, text=True, timeout=300)
    states = re.findall(r"job-state \(enum\) = (\S+)", r.stdout)
    return r.returncode == 0, states[-1] if states else ""


def code_of(answers, at=0):
    return answers[at][0] if answers and len(answers) > at else None


def main():
    global TOPOLOGY
    TOPOLOGY = repeater_netns.Topology()
    write_page_pdf(DOC, b"Through the repeater to the printer")
    size = os.path.getsize(DOC)

    # The printing side in this namespace: cupsd on its socket, ippeveprinter on its loopback.
    os.makedirs(PRINTED, exist_ok=True)
    cupsd = start_cupsd(SCENARIO, CUPS, CUPS_SOCKET, ENV, "PreserveJobHistory Yes\n")
    printer = SCENARIO.track(subprocess.Popen(
        ["ippeveprinter", "-r", "off", "-n", "localhost", "-p", "631", "-k", "-d", PRINTED, "-f", "application/pdf",
         "Olvane Test Printer"], env=ENV, stdout=subprocess.DEVNULL,
        stderr=open(os.path.join(STATE, "ippeveprinter.log"), "w")))
    printing = bool(wait_until(lambda: agent_support.answers(631) or printer.poll() is not None)) and \
        printer.poll() is None
    queue = bool(cupsd) and printing and bool(wait_until(
        lambda: quiet("lpadmin", "-h", CUPS_SOCKET, "-p", "Office", "-E", "-v", "ipp://localhost:631/ipp/print"), 60))

    master = TOPOLOGY.start(SCENARIO, "m", ["--master", "--log-markers", "server.master"], "M", "master.log")
    master_up = TOPOLOGY.wait_answers("m", MASTER, agent_support.MASTER_PORT, master)
    agent = TOPOLOGY.start(SCENARIO, "a", ["--agent", "--print-provider", "--log-markers",
                                          "server.agent,server.daemon"], "A", "agent.log")
    # "set up database change subscription for sync" is a server.sync.data line.
    repeater = TOPOLOGY.start(SCENARIO, "r", ["--repeater", "--log-markers",
                                              "server.repeater,server.daemon,server.sync.data"], "R", "repeater.log")
    ready = wait_until(lambda: "set up database change subscription for sync" in read(
        os.path.join(STATE, "repeater.log")), 600)
    show("set-up", bool(cupsd), printing, queue, bool(master_up), agent.poll() is None, bool(ready))

    service = wait_until(office, 600) or {}
    show("office", service.get("status"), service.get("port"))
    if not service:
        return
    oid = service["oid"]
    rid = "ipp://%s:9631/services/%d" % (AGENT, oid)

    # The printer through r, once r's copy has it; then a guest's job in three chunks.
    got = wait_until(lambda: (lambda a: a if code_of(a) == 0 else None)(
        through_r(["/ipp/get_printer_attributes", [rid]])), 600)
    show("printer", code_of(got), bool(got) and got[0][1][0].get("name") == "Office")
    got = through_r(["/ipp/validate_job", [rid, "", ""]])
    credential = got[0][1][0] if code_of(got) == 0 else ""
    show("validate", code_of(got), bool(credential))
    options = {"name": "through-r", "format": "application/pdf", "print_quality": 4, "first_page": 0, "last_page": 0,
               "bpp": 24, "orientation": 3, "side": 0, "copies": 1, "fit_to_page": True,
               "media": {"name": "na_letter_8.5x11in", "type": 5}}
    got = through_r(["/ipp/create_job", [rid, credential, options]])
    job = got[0][1][0] if code_of(got) == 0 else {}
    resource = job.get("resource") or ""
    show("create", code_of(got), bool(re.search(r"/jobs/\d+$", resource)))
    if not resource:
        print("# create answered %s" % got, flush=True)
        return
    before = kept_files()
    cuts = [0, size // 3, 2 * size // 3, size]
    got = through_r(*[["/ipp/send_document", [resource, {"$file": DOC, "from": cuts[i], "to": cuts[i + 1]}, i == 2]]
                      for i in range(3)])
    show("send", [a[0] for a in got] if got else got)
    new = wait_until(lambda: (lambda n: n if len(n) == 1 else None)(sorted(kept_files() - before)))
    show("printed", bool(new) and quiet("cmp", "-s", os.path.join(PRINTED, new[0]), DOC))

    # The job as the master stores it, asked for through r until it has ended; ipptool in c
    # asks the agent itself.
    job_oid = int(re.search(r"/jobs/(\d+)$", resource).group(1))
    stored = wait_until(lambda: (lambda j: j[0] if j and j[0].get("resource") else None)(
        master_list("/jobs/%d" % job_oid))) or {}
    stored_resource = stored.get("resource") or resource

    def ended():
        a = through_r(["/ipp/get_job_attributes", [stored_resource]])
        return a if code_of(a) == 0 and a[0][1][0].get("state", 0) >= 7 else None
    got = wait_until(ended, 600)
    show("job through r", code_of(got), got[0][1][0].get("state") if got else None)
    show("ipptool at the agent", *ipptool("ipp://%s:9631/jobs/%d" % (AGENT, job_oid), "get-job-attributes.test"))
    # r serves no IPP over HTTP.
    show("ipptool at r", ipptool("ipp://%s:9630/services/%d" % (REPEATER_B, oid), "get-printer-attributes.test")[0])

    # A relay lends no trust: a job's document is a role's to fetch, and a client without a
    # login is refused through r as it is when it asks the agent itself.
    via_r = through_r(["/ipp/get_document", [stored_resource, 0, 100]])
    direct = from_client(AGENT, 9631, ["/ipp/get_document", [stored_resource, 0, 100]])
    refused = "refusing a job's document to %s" % REPEATER_A in read(os.path.join(STATE, "agent.log"))
    show("document", code_of(via_r), code_of(direct), refused)
    # Nowhere but a stored agent: not the repeater's loopback, not the repeater itself.
    got = through_r(["/ipp/get_printer_attributes", ["ipp://127.0.0.1:9631/services/%d" % oid]],
                    ["/ipp/get_printer_attributes", ["ipp://%s:9630/services/%d" % (REPEATER_A, oid)]])
    show("no agent", *[a[0] for a in got] if got else [got])
    log = read(os.path.join(STATE, "repeater.log"))
    show("no agent lines", "no agent at 127.0.0.1:9631" in log, "no agent at %s:9630" % REPEATER_A in log)
    for p in (repeater, agent, master):
        agent_support.stop(p)


try:
    main()
finally:
    SCENARIO.end()
    if TOPOLOGY:
        TOPOLOGY.end()
    try:
        os.kill(BUS_PID, signal.SIGTERM)
    except OSError:
        pass
