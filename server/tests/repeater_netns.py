"""The networks of the repeater's scenarios, made inside the namespace the scenario runs in
(which plays the switch and holds the two bridges):

    link A (bridge "brA", 10.0.1.0/24): m 10.0.1.1 (master), a 10.0.1.2 (agent), r 10.0.1.3
    link B (bridge "brB", 10.0.2.0/24): r 10.0.2.1, c 10.0.2.5 (the client)

Each of m, a, r and c is a network and host-name namespace of its own (host names "m-host",
"a-host", "r-host", "c-host", so that the roles are different machines), held by a sleeping
process; r forwards between its two links and is the others' route to the other link.

    topology = Topology()
    subprocess.run(topology.inside("c") + ["ping", "-c1", "10.0.1.1"])
    process = topology.start(scenario, "r", ["--repeater"], "R", "repeater.log", master="10.0.1.1")
    ...
    topology.end()
"""
import os
import subprocess
import sys
import time

import agent_support

ADDRESSES = {"m": ["10.0.1.1"], "a": ["10.0.1.2"], "r": ["10.0.1.3", "10.0.2.1"], "c": ["10.0.2.5"]}
MASTER = "10.0.1.1"
AGENT = "10.0.1.2"
REPEATER_A = "10.0.1.3"
REPEATER_B = "10.0.2.1"
CLIENT = "10.0.2.5"
REPEATER_PORT = 9630


def mint(user, administrator=False, seconds=3600):
    """A token of the site for `user`, valid `seconds` from now, asked of the test that runs the
    scenario (it alone signs with the site key): "mint USER ADMIN SECONDS" on standard output,
    the token's text back on standard input."""
    print("mint %d %d %d" % (user, 1 if administrator else 0, seconds), flush=True)
    return sys.stdin.readline().strip()


def run(*args):
    subprocess.run(list(args), check=True)


def _hold():
    """A sleeping process in new network and host-name namespaces, once they exist."""
    holder = subprocess.Popen(["unshare", "-nu", "sleep", "7200"])
    own = os.readlink("/proc/self/ns/net")
    deadline = time.monotonic() + 60
    while True:
        try:
            if os.readlink(f"/proc/{holder.pid}/ns/net") != own:
                return holder
        except OSError:
            pass
        assert time.monotonic() < deadline, "no namespace"
        time.sleep(0.01)


class Topology:
    def __init__(self):
        self.holders = {}
        run("ip", "link", "set", "lo", "up")
        for bridge in ("brA", "brB"):
            run("ip", "link", "add", bridge, "type", "bridge")
            run("ip", "link", "set", bridge, "up")
        for name in ("m", "a", "r", "c"):
            self.holders[name] = _hold()
            run(*self.inside(name), "ip", "link", "set", "lo", "up")
            run(*self.inside(name), "hostname", name + "-host")
        links = (("m", "eth0", "10.0.1.1", "brA"), ("a", "eth0", "10.0.1.2", "brA"), ("r", "eth0", "10.0.1.3", "brA"),
                 ("r", "eth1", "10.0.2.1", "brB"), ("c", "eth0", "10.0.2.5", "brB"))
        for name, interface, address, bridge in links:
            outer = f"{name}-{interface}"
            run("ip", "link", "add", outer, "type", "veth", "peer", "name", interface, "netns",
                str(self.holders[name].pid))
            run("ip", "link", "set", outer, "master", bridge)
            run("ip", "link", "set", outer, "up")
            run(*self.inside(name), "ip", "addr", "add", address + "/24", "dev", interface)
            run(*self.inside(name), "ip", "link", "set", interface, "up")
        run(*self.inside("r"), "sysctl", "-qw", "net.ipv4.ip_forward=1")
        for name in ("m", "a"):
            run(*self.inside(name), "ip", "route", "add", "10.0.2.0/24", "via", REPEATER_A)
        run(*self.inside("c"), "ip", "route", "add", "default", "via", REPEATER_B)

    def pid(self, name):
        return self.holders[name].pid

    def inside(self, name):
        """The words that run a program in namespace `name`."""
        return ["nsenter", "-t", str(self.holders[name].pid), "-n", "-u"]

    def start(self, scenario, name, args, state, log_name, master=MASTER, env=None):
        """`olvaned ARGS` in namespace `name` on STATE/`state` (whose hosts file names `master`
        for the roles that look for one), its log in STATE/`log_name`."""
        folder = os.path.join(scenario.state, state)
        os.makedirs(os.path.join(folder, "olvane"), exist_ok=True)
        with open(os.path.join(folder, "olvane", "hosts.json"), "w") as f:
            f.write('["%s"]' % master)
        with open(os.path.join(scenario.state, log_name), "w") as log:
            return scenario.track(subprocess.Popen(
                [*self.inside(name), scenario.olvaned, *args, "--log-throttle", "0"],
                env=dict(env or scenario.env, STATE_DIRECTORY=folder), stdout=log, stderr=subprocess.STDOUT))

    def answers(self, name, address, port):
        """Whether a TCP connection from namespace `name` to address:port is taken."""
        probe = ("import socket,sys\ntry:\n socket.create_connection((sys.argv[1], int(sys.argv[2])), 1).close()\n"
                 "except OSError:\n sys.exit(1)\n")
        return subprocess.run([*self.inside(name), "python3", "-c", probe, address, str(port)],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0

    def wait_answers(self, name, address, port, process=None):
        return agent_support.wait_until(
            lambda: self.answers(name, address, port) or (process is not None and process.poll() is not None))

    def end(self):
        for holder in self.holders.values():
            holder.kill()
            holder.wait()
