"""The agent role through the installed program: `olvaned --agent` beside `olvaned --master`.

    python3 agent_role_netns.py OLVANED STATE USER_TOKEN EXPIRED_TOKEN

Runs as root inside a network namespace of its own with its loopback up (the test starts it
under unshare -n). OLVANE_SITE_KEY, OLVANE_TOKEN_KEY and OLVANE_API_KEY come from the
environment; USER_TOKEN (a plain user's) and EXPIRED_TOKEN are signed with that site key. The
system bus is a path where nothing listens, so that no DNS-SD daemon is ever asked.

In order: an agent against agent_master.py --any-login (a peer without the site key); the
agent started before its master (its RPC methods unknown until it is ready, agent.conf made);
the master started, the services both list and the logins at the agent; agent.conf rewritten
while the agent runs; the master restarted with a short reaper delay while the agent is
stopped; an agent of another site; the agent again without any provider option. Prints one
line per finding ("label value ..."); the test compares them.
"""
import asyncio
import json
import os
import re
import signal
import ssl
import stat
import subprocess
import sys
import threading

import msgpack
import websockets

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import agent_support  # noqa: E402
from agent_support import (Scenario, answers, bridge, curl, environment, forged_token, jq, listing, read,  # noqa: E402
                           show, stop, wait_until)
from executor_client import Session  # noqa: E402

OLVANED, STATE, USER_TOKEN, EXPIRED_TOKEN = sys.argv[1:5]
AGENT_MASTER = os.path.join(HERE, "..", "..", "libolvane", "tests", "agent_master.py")
SITE_KEY = os.environ["OLVANE_SITE_KEY"]
TOKEN_KEY = os.environ.get("OLVANE_TOKEN_KEY") or "40271958306614"
CONTEXT = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
CONTEXT.check_hostname = False
CONTEXT.verify_mode = ssl.CERT_NONE
ENV = environment(STATE, DBUS_SYSTEM_BUS_ADDRESS="unix:path=/nonexistent")
SCENARIO = Scenario(OLVANED, STATE, ENV)
AGENT_MARKERS = "server.agent,server.daemon,libolvane.application,libolvane.sync"
DIRECTORY = ["_olvane-directory-provider", "_tcp"]
PRINT = ["_olvane-print-provider", "_tcp"]
AGENT = ["_olvane-agent", "_tcp"]


def start_master(log_name, env=None):
    return SCENARIO.start_master(log_name, env)


class Agent(agent_support.Agent):
    def __init__(self, options, log_name, state="A", port=9631, env=None):
        extra = ["--port", str(port)] if port != 9631 else []
        super().__init__(SCENARIO, [*options, *extra, "--log-markers", AGENT_MARKERS], log_name, state, env)


def services(port=9629):
    """The services listed at `port`, every one."""
    return listing(port)


def of_type(listed, kind, name=None):
    return [s for s in listed if s.get("type") == kind and (name is None or s.get("name") == name)]


def one(listed, kind, name):
    found = of_type(listed, kind, name)
    return found[0] if len(found) == 1 else None


def counted(text, count):
    """The lines that end "count is COUNT" (not 10 for 1)."""
    return len(re.findall(r"count is %d$" % count, text, re.M))


def first_count_one(text):
    found = re.search(r"count is 1$", text, re.M)
    return found.start() if found else -1


class Lines:
    """A program's output lines, read as they come."""

    def __init__(self, process):
        self.process, self.lines = process, []
        threading.Thread(target=self.read, daemon=True).start()

    def read(self):
        for line in self.process.stdout:
            self.lines.append(line.rstrip("\n"))

    def count(self, prefix):
        return sum(1 for line in list(self.lines) if line.startswith(prefix))


# --- a peer that answers every login ------------------------------------------------------

def fake_master_phase():
    """One WARNING naming the peer per answer, no synchronisation asked, nothing written."""
    fake = subprocess.Popen(["/usr/bin/python3", AGENT_MASTER, forged_token(TOKEN_KEY), "--any-login"], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=ENV)
    SCENARIO.track(fake)
    calls = Lines(fake)
    wait_until(lambda: calls.count("READY"))
    agent = Agent([], "fake-agent.log", state="F")
    warning = ("the master at 127.0.0.1:9629 answered the role login with a token the site key did not sign: "
               "not accepted")
    logins = wait_until(lambda: calls.count("call login_root") >= 2 and agent.count(warning) >= 2)
    # The second answer's WARNING may trail its call line; a third login may be under way.
    made, warned = calls.count("call login_root"), agent.count(warning)
    show("fake master", bool(logins), made - 1 <= warned <= made)
    show("fake master calls", calls.count("call create_sync_token"), calls.count("call create_object"),
         calls.count("call update_object"), agent.count("count is"))
    stop(agent.process)
    fake.stdin.close()
    fake.wait(120)


# --- the agent before and after its master ------------------------------------------------

def before_master_phase(agent):
    """agent.conf made before anything reads it; the methods of readiness are unknown."""
    wait_until(lambda: answers(9631))
    conf = os.path.join(STATE, "A", "olvane", "conf", "agent.conf")
    try:
        mode = oct(stat.S_IMODE(os.stat(conf).st_mode))
    except OSError:
        mode = "missing"
    show("conf made", mode, read(conf), agent.count("setting up configuration at"))
    show("before readiness", [bridge("127.0.0.1", 9631, m, *p)[0] for m, p in (
        ("/beacon/discover", []), ("/directory/lookup_groups", ["local"]),
        ("/conductor/login_token", [USER_TOKEN, {"name": "py-client"}]))])


def readiness_order(agent, name, conf):
    text = agent.log()
    steps = ["setting up complete bindings...", "setting up complete bindings...", "count is 1\n",
             "checking for service type _olvane-agent._tcp. on host ",
             "looking for %s._olvane-dns-configurator._tcp...." % name,
             "looking for %s._olvane-beacon-configurator._tcp...." % name,
             "setting up configuration at " + conf,
             "looking for System@%s._olvane-directory-provider._tcp...." % name,
             "looking for System@%s._olvane-print-provider._tcp...." % name]
    places, at = [], 0
    for step in steps:
        found = text.find(step, at)
        places.append(found)
        if found < 0:
            break
        at = found + len(step)
    return all(p >= 0 for p in places) or places


def plugin_commands(plugin):
    """A definition's commands as (name, program's file name, args), set ones only."""
    if not isinstance(plugin, dict):
        return plugin
    return sorted((k, os.path.basename(v.get("path", "")), v.get("args")) for k, v in plugin.items()
                  if isinstance(v, dict) and v.get("path"))


def shared_view(listed):
    """What master and agent must agree on: the agent's own services and its providers."""
    return sorted([s.get("oid"), s.get("name"), s.get("type"), s.get("agent"), s.get("status"), s.get("priority"),
                   s.get("weight"), s.get("plugin")] for s in listed
                  if s.get("type") in (AGENT, DIRECTORY, PRINT) and s.get("port") == 9631)


def first_run_phase(agent, name, machine, conf):
    ready = agent.wait_for("setting up configuration at")

    def both_made():
        listed = services()
        return listed if one(listed, DIRECTORY, "System@" + name) and one(listed, PRINT, "System@" + name) else None

    listed = wait_until(both_made) or []
    show("ready", bool(ready), bool(listed))
    show("order", readiness_order(agent, name, conf))
    own = one(listed, AGENT, name) or {}
    show("agent service", bool(own), own.get("port"), own.get("status"))
    host = machine + ".dnssd.olvane."
    for kind, label in ((DIRECTORY, "directory"), (PRINT, "print")):
        s = one(listed, kind, "System@" + name) or {}
        plugin = s.get("plugin") or {}
        show("system " + label, s.get("priority"), s.get("weight"), s.get("status"), s.get("port"),
             s.get("agent") == own.get("oid"), ".".join(s.get("host") or []) + "." == host)
        show("system " + label + " plugin", plugin.get("name"), repr(plugin.get("working_directory")),
             json.dumps(plugin_commands(plugin)))
    show("configurators", jq(curl(9629, "/services"),
                             '[.[] | select(.type == ["_olvane-dns-configurator", "_tcp"] or '
                             '.type == ["_olvane-beacon-configurator", "_tcp"])] | length'))

    def agrees():
        master_view = shared_view(services())
        return master_view and shared_view(services(9631)) == master_view

    show("agent agrees", bool(wait_until(agrees, 60)))
    status = json.loads(curl(9631, "/status", "Content-Type: application/json") or b"{}")
    show("agent status", status.get("type"))
    show("after readiness", [bridge("127.0.0.1", 9631, m, *p)[0] for m, p in (
        ("/beacon/discover", []), ("/directory/lookup_groups", ["local"]))])
    return listed, own.get("oid")


# --- logins at the agent ------------------------------------------------------------------

async def login_token(token, machine):
    """(code, result) of "/conductor/login_token" on a connection of its own to the agent."""
    async with websockets.connect("wss://127.0.0.1:9631/msgpackrpc", ssl=CONTEXT, max_size=None) as ws:
        await ws.send(msgpack.packb({"jsonrpc": "2.0", "method": "/conductor/login_token", "id": 1,
                                     "params": [token, machine]}))
        reply = msgpack.unpackb(await asyncio.wait_for(ws.recv(), 120), raw=False)
        return (reply["error"]["code"] if "error" in reply else 0), reply.get("result") or []


async def logins_phase():
    """login_token at the agent over /msgpackrpc; the role token comes from the master. A
    token answered is one the agent takes again."""
    session = await Session().open("127.0.0.1", SITE_KEY, "py-admin", 1)
    role_token = session.token
    await session.ws.close()
    machine = {"name": "py-client", "display_name": "py-client"}
    rows = []
    for label, token in (("role", role_token), ("user", USER_TOKEN), ("forged", forged_token(TOKEN_KEY)),
                         ("expired", EXPIRED_TOKEN)):
        code, result = await login_token(token, machine)
        again = (await login_token(result[0], machine))[0] if result and isinstance(result[0], str) else None
        rows.append([label, code, again, isinstance(result[1], dict) if len(result) > 1 else None])
    show("login_token", json.dumps(rows))
    code, result = bridge("127.0.0.1", 9631, "/conductor/login_token", role_token, machine)
    show("login_token bridge", code, bool(result) and isinstance(result[0], str) and bool(result[0]))


# --- agent.conf while the agent runs ------------------------------------------------------

class Conf:
    def __init__(self, agent):
        self.agent = agent
        self.folder = os.path.join(STATE, "A", "olvane", "conf")
        self.path = os.path.join(self.folder, "agent.conf")

    def write(self, text):
        """Replaces the file whole (0600, as the agent makes it), so that no run reads half of it."""
        part = os.path.join(self.folder, ".agent.conf.part")
        with open(os.open(part, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
            f.write(text)
        os.rename(part, self.path)

    def detected(self):
        return self.agent.count("detected change to " + self.path)


def directory_conf(*definitions, printers=()):
    return json.dumps({"plugins": {"directory": list(definitions), "print": list(printers)}})


def acme(name="Acme", args=("-c", "exit 0")):
    return {"name": name, "working_directory": "/tmp", "lookup_users": {"path": "/bin/sh", "args": list(args)},
            "unknown": 5}


def provider(name, kind=DIRECTORY, args=None):
    """A waiting condition: the one provider service of that name (with those lookup_users
    args), or None."""
    def found():
        s = one(services(), kind, name)
        if s is None or (args is not None and s.get("plugin", {}).get("lookup_users", {}).get("args") != args):
            return None
        return s
    return found


def absent(name, kind=DIRECTORY):
    """A waiting condition: the master lists its services (never none), none of them this one."""
    def gone():
        listed = services()
        return bool(listed) and not of_type(listed, kind, name)
    return gone


INK = [{"name": "Ink", "lookup_printers": {"path": "/bin/true", "args": []}}]


def conf_phase(agent, name, machine):
    conf = Conf(agent)
    listed = services()
    system = {label: (one(listed, kind, "System@" + name) or {}).get("oid")
              for label, kind in (("directory", DIRECTORY), ("print", PRINT))}

    def systems_stay():
        now = services()
        return [(one(now, kind, "System@" + name) or {}).get("oid") for kind in (DIRECTORY, PRINT)] == [
            system["directory"], system["print"]]

    # A definition of its own: after the change is seen, a service of priority 40.
    conf.write(directory_conf(acme()))
    made = wait_until(provider("Acme@" + name)) or {}
    text = agent.log()
    detected_at = text.find("detected change to " + conf.path)
    show("acme", bool(made), made.get("priority"), made.get("weight"), made.get("status"),
         0 <= detected_at < text.find("looking for Acme@%s._olvane-directory-provider._tcp." % name),
         json.dumps(made.get("plugin", {}).get("lookup_users"), sort_keys=True), made.get("plugin", {}).get("working_directory"))
    acme_oid = made.get("oid")

    # New args: the same service.
    conf.write(directory_conf(acme(args=["-c", "exit 7"])))
    changed = wait_until(provider("Acme@" + name, args=["-c", "exit 7"])) or {}
    show("new args", bool(changed), changed.get("oid") == acme_oid)

    # Another name: the old service goes, a new one comes.
    conf.write(directory_conf(acme("Acme Two")))
    renamed = wait_until(lambda: provider("Acme Two@" + name)() and absent("Acme@" + name)())
    two = provider("Acme Two@" + name)() or {}
    show("renamed", bool(renamed), two.get("oid") not in (None, acme_oid))

    # Gone from the file: gone from the list, the built-in ones kept.
    conf.write("{}")
    show("removed", bool(wait_until(absent("Acme Two@" + name))), systems_stay())

    # Not an object, or not JSON at all: an empty configuration, said once per run.
    for label, text in (("array", "[1]"), ("cut", '{"plugins": {"directory": [{"name": "Ac')):
        conf.write(directory_conf(acme()))
        wait_until(provider("Acme@" + name))
        error = "%s does not contain valid JSON formatted text: %s" % (conf.path, text)
        conf.write(text)
        gone = wait_until(lambda: agent.count(error) >= 1 and absent("Acme@" + name)())
        show("invalid " + label, bool(gone), systems_stay())

    # A folder where the file should be: the file's removal and the folder's creation each
    # give a run that finds no regular file.
    conf.write(directory_conf(acme()))
    wait_until(provider("Acme@" + name))
    error = conf.path + " is not a regular file"
    before = conf.detected()
    os.remove(conf.path)
    wait_until(lambda: conf.detected() > before and agent.count(error) >= 1)
    os.mkdir(conf.path)
    folder = wait_until(lambda: conf.detected() >= before + 2 and agent.count(error) >= 2)
    show("folder", bool(folder), absent("Acme@" + name)(), systems_stay())
    os.rmdir(conf.path)

    # Five writes within a second: one service per definition, the one left out gone, no
    # failed run. (A run may still list what the previous run deleted or made before
    # synchronisation brings it back: the master's answers make that harmless.)
    conf.write(directory_conf(acme("Old")))
    wait_until(provider("Old@" + name))
    burst_from = len(agent.log())
    for n in range(5):
        conf.write(directory_conf(acme(args=["-c", "exit %d" % n]), printers=INK))
    settled = wait_until(lambda: provider("Acme@" + name, args=["-c", "exit 4"])() and provider(
        "Ink@" + name, PRINT)() and absent("Old@" + name)())

    # A provider service of this machine that no definition made goes at the next run.
    stray = asyncio.run(create_stray(name, machine))
    synced = wait_until(lambda: any(s.get("oid") == stray for s in services(9631)))
    runs = agent.count("setting up configuration at")
    conf.write(directory_conf(acme(args=["-c", "exit 4"]), printers=INK) + "\n")
    stray_gone = wait_until(lambda: agent.count("setting up configuration at") > runs and absent("Stray@" + name,
                                                                                                 PRINT)())
    show("stray", bool(synced), bool(stray_gone))

    # Runs are one at a time, so the stray's run came after every run of the burst.
    burst = agent.log()[burst_from:]
    listed = services()
    show("burst", bool(settled), len(of_type(listed, DIRECTORY, "Acme@" + name)),
         len(of_type(listed, PRINT, "Ink@" + name)),
         burst.count("created service Acme@%s._olvane-directory-provider._tcp." % name),
         burst.count("created service Ink@%s._olvane-print-provider._tcp." % name),
         sum(burst.count(e) for e in ("setup_services() failed", "unable to create", "unable to update")),
         systems_stay())

    # Another file of the folder: the daemon hears of it, the agent does nothing.
    runs, detected = agent.count("setting up configuration at"), conf.detected()
    other = os.path.join(conf.folder, "other.conf")
    with open(other, "w") as f:
        f.write("{}")
    heard = agent.wait_for("filename: " + other)
    show("other file", bool(heard), agent.count("setting up configuration at") - runs, conf.detected() - detected)


async def create_stray(name, machine):
    """A print provider service on this machine's host, without `plugin`, made by a client
    with the site key."""
    session = await Session().open("127.0.0.1", SITE_KEY, "py-admin", 1)
    oid = await session.create({"table": "service", "name": "Stray@" + name, "type": PRINT, "port": 9631,
                                "host": [*machine.split("."), "dnssd", "olvane"]})
    await session.ws.close()
    return oid


# --- the master restarted while the agent is away -----------------------------------------

def restart_phase(agent, master, name, own_oid, providers):
    # The agent stopped cannot come back before the reaper: its service is reaped, its
    # providers disowned.
    agent.process.send_signal(signal.SIGSTOP)
    stop(master)
    from_here = len(agent.log())
    master = start_master("master-2.log", dict(ENV, OLVANE_ARTIFACT_REAPER_DELAY_MS="2000"))
    def reaped():
        listed = services()
        return of_type(listed, ["_olvane-master", "_tcp"]) and not any(s.get("oid") == own_oid for s in listed)

    reaping = "reaping inactive artifact %s._olvane-agent._tcp. (%s)" % (name, own_oid)
    show("reaped", bool(wait_until(reaped)), reaping in read(os.path.join(STATE, "master-2.log")))
    agent.process.send_signal(signal.SIGCONT)

    def back():
        listed = services()
        new = one(listed, AGENT, name)
        if not new or new["oid"] == own_oid:
            return None
        mine = [s for s in listed if s.get("type") in (DIRECTORY, PRINT) and s.get("oid") in providers]
        return (new, mine) if len(mine) == len(providers) and all(
            s.get("agent") == new["oid"] and s.get("status") == 0 for s in mine) else None

    found = wait_until(back)
    later = agent.log()[from_here:]
    failed_at = later.find("sync failed with status")
    show("back", bool(found), 0 <= failed_at < first_count_one(later), found and found[0]["status"])
    return master


# --- another site, and no provider option -------------------------------------------------

def other_site_phase(name):
    def snapshot():
        return sorted((s.get("oid"), s.get("modified_logical")) for s in services())

    before = snapshot()
    master_log = os.path.join(STATE, "master-2.log")
    warning = "machine login of %s (agent) from 127.0.0.1:"
    refusals_before = read(master_log).count("no proof of the site key for this session")
    other = Agent([], "other-site.log", state="X", port=9641, env=dict(ENV, OLVANE_SITE_KEY="a key of another site"))
    refused = other.wait_for("login reply: permission denied", 2)
    warned = read(master_log).count("no proof of the site key for this session") - refusals_before
    show("other site", bool(refused), warned >= 2 and warning % name in read(master_log), other.count("count is"),
         snapshot() == before)
    stop(other.process)


def no_option_phase(machine):
    agent = Agent([], "agent-no-option.log")
    ran = agent.wait_for("setting up configuration at")
    host = [*machine.split("."), "dnssd", "olvane"]

    def none_left():
        listed = services()
        return bool(listed) and not [s for s in listed if s.get("type") in (DIRECTORY, PRINT) and s.get("host") == host]

    gone = wait_until(none_left)
    show("no option", bool(ran), bool(gone))
    return agent


def main():
    fake_master_phase()

    agent = Agent(["--print-provider", "--directory-provider"], "agent.log")
    before_master_phase(agent)
    master = start_master("master-1.log")
    wait_until(lambda: answers(9631))
    # Services are named after the machine's display name, hosts after its name.
    status = json.loads(curl(9631, "/status", "Content-Type: application/json") or b"{}")
    name, machine = status.get("display_name", ""), status.get("name", "")
    show("machine", bool(name) and bool(machine))
    conf = os.path.join(STATE, "A", "olvane", "conf", "agent.conf")
    listed, own_oid = first_run_phase(agent, name, machine, conf)
    providers = {s["oid"] for s in listed if s.get("type") in (DIRECTORY, PRINT)}

    asyncio.run(logins_phase())
    conf_phase(agent, name, machine)
    # The built-in providers only, as before the restart.
    Conf(agent).write("{}")
    wait_until(lambda: absent("Acme@" + name)() and absent("Ink@" + name, PRINT)())

    master = restart_phase(agent, master, name, own_oid, providers)
    other_site_phase(name)

    # A first sync after each login; only the first sync of each login sets anything up.
    text = agent.log()
    show("counts", counted(text, 1) >= 2, counted(text, 2) >= 2,
         counted(text, 1) == text.count("checking for service type _olvane-agent._tcp."),
         text.count("setup_services() failed"), text.count("setup_service() failed"))
    stop(agent.process)

    Conf(agent).write("{}")
    later = no_option_phase(machine)
    stop(later.process)
    stop(master)


try:
    main()
finally:
    SCENARIO.end()
