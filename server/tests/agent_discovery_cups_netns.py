"""Printer discovery on CUPS through the installed program: `olvaned --agent --print-provider
--vesper-queue` beside `olvaned --master`, its "System" provider (olvaned_helper
--lookup-printers) asking a cupsd of the scenario's own.

    python3 agent_discovery_cups_netns.py OLVANED STATE

Runs as root inside a network namespace of its own with its loopback up (the test starts it
under unshare -n). OLVANE_SITE_KEY, OLVANE_TOKEN_KEY, OLVANE_DATABASE_KEY and OLVANE_API_KEY
come from the environment. A private D-Bus stands in for the system and session bus of every
program started here: ippeveprinter will not start without one, and nothing may reach the
machine's Avahi.

The printing side: cupsd with its configuration, spool and socket under STATE/cups;
ippeveprinter as an AirPrint printer on 127.0.0.1:631; the queues "Front" (raw, to the
ippeveprinter, described "Front Desk") and "Null" (file:///dev/null).

In order: the first run and what it stores; the catch-all queue; a queue added, removed and
added again while the agent runs; an address added; the printer flags an administrator sets
through a conductor client; the agent again with a 3 s discovery period, and cupsd stopped.
Prints one line per finding ("label value ..."); the test compares them.
"""
import asyncio
import base64
import json
import os
import signal
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import agent_support  # noqa: E402
from agent_support import (Scenario, answers, environment, listing, private_bus, show, start_cupsd, stop,  # noqa: E402
                           wait_until)
from executor_client import Session  # noqa: E402

OLVANED, STATE = sys.argv[1:3]
HELPER = os.path.join(os.path.dirname(OLVANED), "olvaned_helper")
SITE_KEY = os.environ["OLVANE_SITE_KEY"]
CUPS = os.path.join(STATE, "cups")
CUPS_SOCKET = os.path.join(CUPS, "cups.sock")
IPP = ["_ipp", "_tcp"]
AGENT = ["_olvane-agent", "_tcp"]
OFFLINE = -32019

START = "starting printer discovery..."
RESET = "resetting printer discovery timer"
FINISHED_OK = "finished printer discovery for plugin System (0)"
FINISHED = "finished printer discovery for plugin System ("
TASK_DONE = "printer discovery task finished with status: "
CHANGED = "printer config has changed"


def quiet(*args):
    """Whether the command exited with 0; its output goes nowhere."""
    return subprocess.run(list(args), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120).returncode == 0


# --- the bus and the printing system ------------------------------------------------------

BUS_ADDRESS, BUS_PID = private_bus()
ENV = environment(STATE, DBUS_SESSION_BUS_ADDRESS=BUS_ADDRESS, DBUS_SYSTEM_BUS_ADDRESS=BUS_ADDRESS,
                  CUPS_SERVER=CUPS_SOCKET)
SCENARIO = Scenario(OLVANED, STATE, ENV)


def lpadmin(*args):
    """lpadmin on our cupsd, tried again for a while: a scheduler just started may drop its
    first connections on a loaded machine."""
    return bool(wait_until(lambda: quiet("lpadmin", "-h", CUPS_SOCKET, *args), 60))


def start_ippeveprinter():
    spool = os.path.join(STATE, "ippeve")
    os.makedirs(spool, exist_ok=True)
    printer = subprocess.Popen(["ippeveprinter", "-r", "off", "-n", "localhost", "-p", "631", "-d", spool,
                                "-f", "application/pdf,image/urf", "Olvane Test Printer"], env=ENV,
                               stdout=subprocess.DEVNULL, stderr=open(os.path.join(STATE, "ippeveprinter.log"), "w"))
    SCENARIO.track(printer)
    wait_until(lambda: answers(631) or printer.poll() is not None)
    return printer if printer.poll() is None and answers(631) else None


# --- the agent ----------------------------------------------------------------------------

class Agent(agent_support.Agent):
    def __init__(self, log_name, env=None):
        super().__init__(SCENARIO, ["--print-provider", "--vesper-queue", "--log-markers",
                                    "server.agent,server.daemon"], log_name, env=env)

    def idle(self):
        """No run going: every run started has answered its request."""
        text = self.log()
        return text.count(START) == text.count(TASK_DONE)

    def next_run(self, trigger):
        """Calls `trigger` while no run is going, then waits for a run that started after it
        to end; whether one did."""
        wait_until(self.idle)
        started = self.count(START)
        trigger()
        return bool(wait_until(lambda: self.count(START) > started and self.idle()))


def printers(rows):
    return [s for s in rows if [label for label in s.get("type") or [] if label] == IPP]


def printer_named(rows, name):
    found = [s for s in printers(rows) if s.get("name") == name]
    return found[0] if len(found) == 1 else None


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


def air(service):
    return [s for s in txt_strings(service) if s.startswith("air=")]


def with_status(name, status, port=9629):
    """A waiting condition: the one printer service `name` with that status."""
    def found():
        s = printer_named(listing(port), name)
        return s if s and s.get("status") == status else None
    return found


# --- the scenario -------------------------------------------------------------------------

def helper_records():
    """What the "System" provider reports now, by printer name."""
    r = subprocess.run([HELPER, "--lookup-printers"], env=ENV, capture_output=True, text=True, timeout=300)
    records = {}
    for line in r.stdout.splitlines():
        try:
            value = json.loads(line)
        except ValueError:
            continue
        records[value.get("name")] = value
    return records


def first_run_phase(agent):
    finished = agent.wait_for(FINISHED_OK)
    text = agent.log()
    show("first run", bool(finished), 0 <= text.find(START) < text.find(FINISHED_OK))

    def made():
        rows = listing()
        return rows if printer_named(rows, "Front Desk") and printer_named(rows, "Null") and printer_named(
            rows, "Vesper Queue") else None

    rows = wait_until(made) or []
    own = [s for s in rows if s.get("type") == AGENT]
    own = own[0] if len(own) == 1 else {}
    records = helper_records()
    for name, info in (("Front", "Front Desk"), ("Null", "Null")):
        s = printer_named(rows, info) or {}
        p = s.get("printer") or {}
        show(name + " service", s.get("port"), s.get("agent") == own.get("oid") and bool(own.get("oid")),
             s.get("status"), s.get("location") is not None)
        # The agent host's values, as its own service carries them.
        show(name + " host", bool(s.get("host")) and s.get("host") == own.get("host"),
             bool(s.get("addresses")) and s.get("addresses") == own.get("addresses"),
             bool(s.get("mac_addresses")) and s.get("mac_addresses") == own.get("mac_addresses"))
        show(name + " printer", p.get("provider"), p.get("name"), p.get("info"), p.get("connection"),
             p.get("ipp"), p.get("airprint"))
        # Everything the helper reports that the stored record also holds is the same.
        helper = records.get(name) or {}
        differing = sorted(k for k in helper if k in p and p[k] != helper[k]
                           and k not in ("provider", "state", "reasons"))
        show(name + " as the helper", bool(helper), len([k for k in helper if k in p]) >= 8, differing)
        strings = txt_strings(s)
        show(name + " txt", "rp=services/%s" % s.get("oid") in strings,
             any(t.startswith("UUID=") and len(t) > 5 for t in strings), "TLS=1.2" in strings, air(s))
    return rows, own


def vesper_queue(rows):
    queues = [s for s in printers(rows) if s.get("name") == "Vesper Queue"]
    q = queues[0] if queues else {}
    p = q.get("printer") or {}
    return len(queues), q.get("status"), q.get("tags"), p.get("provider"), p.get("name"), p.get("info"), p.get(
        "make_and_model"), p.get("bpp"), p.get("secure"), q.get("port")


def late_phase(agent, own_oid):
    """A queue added, removed and added again while the agent runs: the printer change event
    each time, one service throughout."""
    changes = agent.count(CHANGED)
    lpadmin("-p", "Late", "-E", "-v", "file:///dev/null")
    heard = agent.wait_for(CHANGED, changes + 1)
    late = wait_until(with_status("Late", 0)) or {}
    show("late added", bool(heard), bool(late), late.get("agent") == own_oid)
    oid = late.get("oid")

    changes = agent.count(CHANGED)
    quiet("lpadmin", "-h", CUPS_SOCKET, "-x", "Late")
    heard = agent.wait_for(CHANGED, changes + 1)
    gone = wait_until(with_status("Late", OFFLINE)) or {}
    show("late removed", bool(heard), gone.get("status"), bool(oid) and gone.get("oid") == oid)

    lpadmin("-p", "Late", "-E", "-v", "file:///dev/null")
    back = wait_until(with_status("Late", 0)) or {}
    show("late back", back.get("status"), bool(oid) and back.get("oid") == oid,
         len([s for s in printers(listing()) if s.get("name") == "Late"]))


def address_phase(agent):
    """An address added in the namespace asks for a run, which resets the timer first."""
    wait_until(agent.idle)
    before = len(agent.log())
    starts = agent.count(START)
    quiet("ip", "addr", "add", "10.9.8.7/24", "dev", "lo")
    ran = wait_until(lambda: agent.count(START) > starts and agent.idle())
    later = agent.log()[before:]
    show("address", bool(ran), 0 <= later.find(RESET) < later.find(START))


async def set_flag(oid, flag, value):
    """update_object_2 of the printer's flag by a conductor client of its own (a role login:
    the proof, never the key)."""
    session = await Session().open("127.0.0.1", SITE_KEY, "py-admin", 1)
    key = {"table": "service", "oid": oid}
    mutator = {"element": 12, "key": "printer", "next": {"element": 12, "key": flag,
                                                          "next": {"element": 1, "value": value}}}
    code, _ = await session.c.call("update_object_2", session.token, key, {"element": 0, "value": True}, mutator)
    await session.ws.close()
    return code


def flags_phase(agent):
    """An administrator's `secure`, `strict` and `release` outlive the runs that follow; the
    TXT record says what `secure` or `strict` ask of a client."""
    front = printer_named(listing(), "Front Desk") or {}
    oid = front.get("oid")
    toggle = [True]

    def run_once():
        # A queue added or removed is a change of cupsd's queues: a run.
        def trigger():
            lpadmin("-x" if toggle[0] else "-p", "Tick", *(() if toggle[0] else ("-E", "-v", "file:///dev/null")))
            toggle[0] = not toggle[0]
        return agent.next_run(trigger)

    # Tick's own run is over before the first flag is written.
    agent.next_run(lambda: lpadmin("-p", "Tick", "-E", "-v", "file:///dev/null"))
    for flag in ("secure", "strict", "release"):
        for value in (True, False):
            code = asyncio.run(set_flag(oid, flag, value))
            # The agent's own copy has it before a run reads it.
            seen = wait_until(lambda: ((printer_named(listing(9631), "Front Desk") or {}).get("printer") or {}).get(
                flag) is value)
            ran = run_once()
            # A run that sends the row changes its TXT record when the flag asks for it.
            asks = value and flag in ("secure", "strict")
            settled = wait_until(lambda: air(printer_named(listing(), "Front Desk") or {}) == (
                ["air=username,password"] if asks else ["air=none"]), 60)
            s = printer_named(listing(), "Front Desk") or {}
            show("%s %s" % (flag, str(value).lower()), code, bool(seen), ran, bool(settled),
                 (s.get("printer") or {}).get(flag), air(s), s.get("status"))
    quiet("lpadmin", "-h", CUPS_SOCKET, "-x", "Tick")


def requested_runs(text):
    """Whether every run has a request of its own before it, each request logging the reset
    of the timer (a request during a run is answered by one run after it), and how many runs
    there were."""
    resets = runs = 0
    for line in text.splitlines():
        if RESET in line:
            resets += 1
        elif START in line:
            if resets == 0:
                return False, runs
            # One run may answer several waiting requests.
            resets, runs = 0, runs + 1
    return runs > 0, runs


def timer_phase(cupsd):
    """The agent again with a 3 s period: runs come on their own, each after a reset."""
    agent = Agent("agent-timer.log", dict(ENV, OLVANE_PRINTER_DISCOVERY_PERIOD_MS="3000"))
    first = agent.wait_for(FINISHED_OK)
    # Three runs more with nothing asking but the timer.
    runs = agent.count(TASK_DONE)
    more = agent.wait_for(TASK_DONE, runs + 3)
    requested, counted = requested_runs(agent.log())
    show("timer", bool(first), bool(more), requested, counted >= 4)
    rows = listing()
    queue_clock = (printer_named(rows, "Vesper Queue") or {}).get("modified_logical")
    oids = {name: (printer_named(rows, name) or {}).get("oid") for name in ("Front Desk", "Null", "Late")}

    stop(cupsd)
    failed = agent.wait_for("finished printer discovery for plugin System (-32603)")

    def all_offline():
        now = listing()
        found = [printer_named(now, name) for name in oids]
        return now if all(s and s.get("status") == OFFLINE for s in found) else None

    rows = wait_until(all_offline) or []
    show("cupsd stopped", bool(failed), bool(rows),
         all(bool(o) and (printer_named(rows, n) or {}).get("oid") == o for n, o in oids.items()))
    # The catch-all queue is never marked, nor written by a run: after more runs it is as it was.
    runs = agent.count(TASK_DONE)
    agent.wait_for(TASK_DONE, runs + 2)
    rows = listing()
    show("queue untouched", vesper_queue(rows)[:2], (printer_named(rows, "Vesper Queue") or {}).get(
        "modified_logical") == queue_clock)
    return agent


def main():
    # A link with a MAC address of its own, so that the agent's host has one (a veth pair: not
    # every kernel has dummy links).
    show("link", quiet("ip", "link", "add", "v0", "address", "02:00:00:00:09:01", "type", "veth", "peer", "name",
                       "v1") and quiet("ip", "addr", "add", "10.9.9.1/24", "dev", "v0") and quiet(
        "ip", "link", "set", "v0", "up") and quiet("ip", "link", "set", "v1", "up"))
    cupsd = start_cupsd(SCENARIO, CUPS, CUPS_SOCKET, ENV)
    printer = start_ippeveprinter()
    queues = cupsd and lpadmin("-p", "Front", "-E", "-D", "Front Desk", "-v", "ipp://localhost:631/ipp/print") and \
        lpadmin("-p", "Null", "-E", "-v", "file:///dev/null")
    show("printing", bool(cupsd), bool(printer), bool(queues))
    master = SCENARIO.start_master()
    agent = Agent("agent.log")

    rows, own = first_run_phase(agent)
    show("vesper queue", *vesper_queue(rows))
    late_phase(agent, own.get("oid"))
    address_phase(agent)
    flags_phase(agent)
    # The runs since the address came take it from the agent's host.
    show("address taken", [10, 9, 8, 7] in ((printer_named(listing(), "Front Desk") or {}).get("addresses") or []))
    logs = [agent.log()]
    stop(agent.process)

    later = timer_phase(cupsd)
    logs.append(later.log())
    stop(later.process)
    rows = listing()
    show("vesper queue at the end", *vesper_queue(rows))
    show("never updated", sum(text.count("updating service for Vesper Queue.") for text in logs),
         sum(text.count(error) for text in logs for error in ("create_printer(", "maybe_update_printer(",
                                                              "unable to reserve object")))
    stop(master)
    if printer:
        stop(printer)


try:
    main()
finally:
    SCENARIO.end()
    os.kill(BUS_PID, signal.SIGTERM)
