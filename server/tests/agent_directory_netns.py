"""The agent as the site's directory provider, through the installed program.

    python3 agent_directory_netns.py OLVANED STATE

Runs as root inside a network namespace of its own with its loopback up (the test starts it
under unshare -n). It adds a client namespace joined by a veth pair (10.78.0.1 here, 10.78.0.2
there), then runs `olvaned --master` and `olvaned --agent --directory-provider` here, the agent
under the NSS and PAM test doubles (alice/wonderland; groups staff, printing) and with a
/bin/sh plug-in "CorpNet" in agent.conf. `getent` and `pamtester` under the same doubles say
what the right answers are. OLVANE_SITE_KEY, OLVANE_TOKEN_KEY, OLVANE_DATABASE_KEY come from
the environment. Prints one line per finding ("label value ..."); the test compares them.
"""
import json
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from agent_support import Agent, bridge, Scenario, environment, listing, read, show, stop, wait_until  # noqa: E402

OLVANED, STATE = sys.argv[1:3]
CLIENT_NS = "olvdir-%d" % os.getpid()
WRAPPERS = "/usr/lib/x86_64-linux-gnu"
MATRIX = WRAPPERS + "/pam_wrapper/pam_matrix.so"
MARKERS = "server.agent,server.daemon"


def answered(method, *params):
    """The code of a request POSTed to the agent's "/rpcbridge" from this machine; None while it
    does not answer."""
    try:
        return bridge("127.0.0.1", 9631, method, *params)[0]
    except (OSError, ValueError, KeyError):
        return None


def machine_id():
    return read("/etc/machine-id").strip()


def write(path, text, mode=0o644):
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, mode)


def doubles():
    """The account files and the PAM stack, and the environment that makes them the machine's."""
    folder = os.path.join(STATE, "accounts")
    os.makedirs(os.path.join(folder, "pam.d"), exist_ok=True)
    write(os.path.join(folder, "passwd"),
          "root:x:0:0:root:/root:/bin/sh\n"
          "svc:x:999:999:Service:/:/usr/sbin/nologin\n"
          "alice:x:1001:1001:Alice Liddell,Room 1,,:/home/alice:/bin/sh\n"
          "bob:x:1002:1002::/home/bob:/bin/sh\n"
          "nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin\n")
    write(os.path.join(folder, "group"),
          "root:x:0:\nsvc:x:999:\nalice:x:1001:\nbob:x:1002:\nstaff:x:50:alice\nprinting:x:2000:alice,bob\n")
    write(os.path.join(folder, "passdb"), "alice:wonderland:olvaned\nbob:builder:olvaned\n")
    write(os.path.join(folder, "pam.d", "olvaned"), "auth required %s\naccount required %s\n" % (MATRIX, MATRIX))
    asan = "verify_asan_link_order=0"
    if os.environ.get("ASAN_OPTIONS"):
        asan = os.environ["ASAN_OPTIONS"] + ":" + asan
    return {"LD_PRELOAD": "libpam_wrapper.so:libnss_wrapper.so", "PAM_WRAPPER": "1",
            "PAM_WRAPPER_SERVICE_DIR": os.path.join(folder, "pam.d"),
            "PAM_MATRIX_PASSWD": os.path.join(folder, "passdb"),
            "NSS_WRAPPER_PASSWD": os.path.join(folder, "passwd"),
            "NSS_WRAPPER_GROUP": os.path.join(folder, "group"), "ASAN_OPTIONS": asan,
            "NSS_WRAPPER_DISABLE_DEEPBIND": "1", "UID_WRAPPER_DISABLE_DEEPBIND": "1"}


def under_doubles(words, wrapped, stdin=""):
    return subprocess.run(words, input=stdin, capture_output=True, text=True, env=dict(os.environ, **wrapped),
                          timeout=120)


def ip(*words):
    subprocess.run(["ip", *words], check=True, timeout=60)


def client_namespace():
    ip("netns", "add", CLIENT_NS)
    ip("link", "add", "vdir0", "type", "veth", "peer", "name", "vdir1", "netns", CLIENT_NS)
    ip("addr", "add", "10.78.0.1/24", "dev", "vdir0")
    ip("link", "set", "vdir0", "up")
    ip("-n", CLIENT_NS, "addr", "add", "10.78.0.2/24", "dev", "vdir1")
    ip("-n", CLIENT_NS, "link", "set", "vdir1", "up")
    ip("-n", CLIENT_NS, "link", "set", "lo", "up")


def client(*args):
    """The findings of agent_directory_client.py, run here with `args`, as a dict label -> text."""
    return client_at([], *args)


def in_client(*args):
    """The same, run in the client namespace."""
    return client_at(["ip", "netns", "exec", CLIENT_NS], *args)


def client_at(prefix, *args):
    words = [*prefix, sys.executable, os.path.join(HERE, "agent_directory_client.py"), *args]
    r = subprocess.run(words, capture_output=True, text=True, timeout=600)
    found = {}
    for line in r.stdout.splitlines():
        label, _, value = line.partition(" ")
        found[label] = value
    if r.returncode != 0:
        show("client failed", " ".join(args), r.stdout[-2000:], r.stderr[-4000:])
    return found


def main():
    client_namespace()
    wrapped = doubles()
    plugin = os.path.join(STATE, "corpnet.sh")
    write(plugin, "printf '[{\"name\":\"carol\",\"guid\":\"c-1\"}]'\n", 0o755)
    env = environment(STATE, DBUS_SYSTEM_BUS_ADDRESS="unix:path=/nonexistent")
    # The master's check of a role that went away runs a second after it could have.
    env["OLVANE_AGENT_STATUS_CHECK_DELAY_MS"] = "1000"
    # Ten failed checks of one name, however slowly a loaded machine makes them, fall in one
    # window of the count.
    env["OLVANE_FAILED_CHECK_WINDOW_MS"] = "36000000"
    scenario = Scenario(OLVANED, STATE, env)
    try:
        master = scenario.start_master("master.log")
        conf = os.path.join(STATE, "A", "olvane", "conf")
        os.makedirs(conf, exist_ok=True)
        write(os.path.join(conf, "agent.conf"), json.dumps({"plugins": {"directory": [
            {"name": "CorpNet", "lookup_users": {"path": "/bin/sh", "args": [plugin]}}]}}), 0o600)
        agent = Agent(scenario, ["--directory-provider", "--log-markers", MARKERS], "agent.log",
                      env=dict(env, **wrapped))
        ready = wait_until(lambda: answered("/directory/lookup_user_by_name", "System", "alice") == 0
                           and answered("/directory/lookup_users", "CorpNet") == 0)
        show("ready", bool(ready))

        # What the doubles say.
        users = sorted(line.split(":")[0] for line in under_doubles(["getent", "passwd"], wrapped).stdout.splitlines()
                       if 1000 <= int(line.split(":")[2]) <= 60000)
        groups = sorted(line.split(":")[0] for line in under_doubles(["getent", "group"], wrapped).stdout.splitlines())
        pam = {p: under_doubles(["pamtester", "olvaned", "alice", "authenticate"], wrapped, p + "\n").returncode == 0
               for p in ("wonderland", "wrong")}
        show("doubles", json.dumps(users), json.dumps(groups), json.dumps(pam))

        # From this machine's loopback: every call answers.
        local = client("local", machine_id())
        for label in sorted(local):
            show("local_" + label, local[label])
        show("expected users", json.dumps(users))
        show("expected groups", json.dumps(groups))

        # The agent's own login of a printing client in the client namespace goes through the
        # System provider as a role's call: alice's token, and a wrong password refused.
        providers = {str(r.get("name", "")).split("@")[0]: r.get("oid") for r in listing()}
        alice_oid = [u.get("oid") for u in listing(path="/users") if u.get("name") == "alice"]
        own = in_client("logins", "10.78.0.1", str(providers.get("System", 0)))
        alice = [u.get("oid") for u in listing(path="/users") if u.get("name") == "alice"]
        code, _, user = own.get("validated", "").partition(" ")
        show("own_login", code, alice_oid == [] and len(alice) == 1 and user == str(alice[0]))
        show("own_wrong", own.get("wrong"))
        limited = client("limit")
        for label in sorted(limited):
            show("local_" + label, limited[label])
        log = agent.log()
        show("errors", log.count("unable to authenticate user 'alice' (-32002)"),
             log.count("unable to authenticate user 'ALICE' (-32002)"),
             log.count("too many failed authentications for alice"))
        show("log_lines", "provider: System, username: alice, password: *******" in log,
             "found plugin System" in log, "launching " in log,
             "wonderland" not in log, "not-the-password" not in log)

        # From the client namespace: only a role's login.
        before = agent.count("launching ")
        remote = in_client("remote", "10.78.0.1", os.environ["OLVANE_SITE_KEY"])
        for label in sorted(remote):
            show("remote_" + label, remote[label])
        show("remote_launched", agent.count("launching ") - before)
        show("refusal_warned", agent.count("refusing a directory call from 10.78.0.2") > 0)

        # A definition rewritten at the master starts nothing.
        rows = [r for r in listing() if str(r.get("name", "")).startswith("CorpNet@")]
        planted = os.path.join(STATE, "planted-ran")
        rewritten = client("rewrite", os.environ["OLVANE_SITE_KEY"], str(rows[0]["oid"] if rows else 0),
                           "touch '%s'" % planted)
        show("rewritten", rewritten.get("update"), rewritten.get("answer"), os.path.exists(planted),
             agent.count("plugin CorpNet is not this agent's own") > 0)

        # The master restarts; its status check sets the provider services offline until the
        # agent has synchronised anew and set them up again.
        stop(master)
        master = scenario.start_master("master2.log")
        again = client("until_authenticated")
        show("after_restart", again.get("answer"))
    finally:
        scenario.end()
        subprocess.run(["ip", "netns", "del", CLIENT_NS], timeout=60)
        for name in ("master.log", "master2.log", "agent.log"):
            sys.stderr.write("--- %s ---\n%s\n" % (name, read(os.path.join(STATE, name))[-20000:]))


if __name__ == "__main__":
    main()
