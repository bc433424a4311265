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

Optional, for the reflector scenarios: Topology(second_repeater=True) adds a namespace "s"
(host "s-host") on both links, 10.0.1.4 and 10.0.2.2; own_mounts(name) gives a namespace a
mount namespace of its own (inside() enters it from then on), where bind() lays a file over
another (a resolv.conf) and start_avahi() runs a D-Bus system bus and an avahi-daemon of their
own.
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
SECOND_REPEATER_A = "10.0.1.4"
SECOND_REPEATER_B = "10.0.2.2"

BUS_CONF = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>system</type><listen>unix:path=%s</listen><auth>EXTERNAL</auth>
<policy context="default"><allow user="*"/><allow own="*"/>
<allow send_type="method_call"/><allow send_type="signal"/><allow send_type="method_return"/><allow send_type="error"/>
<allow receive_type="method_call"/><allow receive_type="signal"/><allow receive_type="method_return"/>
<allow receive_type="error"/></policy></busconfig>
"""


def mint(user, administrator=False, seconds=3600):
    """A token of the site for `user`, valid `seconds` from now, asked of the test that runs the
    scenario (it alone signs with the site key): "mint USER ADMIN SECONDS" on standard output,
    the token's text back on standard input."""
    print("mint %d %d %d" % (user, 1 if administrator else 0, seconds), flush=True)
    return sys.stdin.readline().strip()


def run(*args):
    subprocess.run(list(args), check=True)


def _hold(words=("unshare", "-nu"), kind="net"):
    """A sleeping process in new network and host-name namespaces (or what `words` make, of
    `kind`), once they exist."""
    holder = subprocess.Popen([*words, "sleep", "7200"])
    own = os.readlink(f"/proc/self/ns/{kind}")
    deadline = time.monotonic() + 60
    while True:
        try:
            if os.readlink(f"/proc/{holder.pid}/ns/{kind}") != own:
                return holder
        except OSError:
            pass
        assert time.monotonic() < deadline, "no namespace"
        time.sleep(0.01)


class Topology:
    def __init__(self, second_repeater=False):
        self.holders = {}
        # Mount namespaces (own_mounts) and the avahi-daemons started in them, by name.
        self.mounts = {}
        self.avahi = {}
        run("ip", "link", "set", "lo", "up")
        for bridge in ("brA", "brB"):
            run("ip", "link", "add", bridge, "type", "bridge")
            run("ip", "link", "set", bridge, "up")
        for name in ("m", "a", "r", "c") + (("s",) if second_repeater else ()):
            self.holders[name] = _hold()
            run(*self.inside(name), "ip", "link", "set", "lo", "up")
            run(*self.inside(name), "hostname", name + "-host")
        links = (("m", "eth0", "10.0.1.1", "brA"), ("a", "eth0", "10.0.1.2", "brA"), ("r", "eth0", "10.0.1.3", "brA"),
                 ("r", "eth1", "10.0.2.1", "brB"), ("c", "eth0", "10.0.2.5", "brB"))
        if second_repeater:
            links += (("s", "eth0", SECOND_REPEATER_A, "brA"), ("s", "eth1", SECOND_REPEATER_B, "brB"))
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
        """The words that run a program in namespace `name` (and its own mounts, once it has them)."""
        if name in self.mounts:
            return ["nsenter", "-t", str(self.mounts[name].pid), "-n", "-u", "-m"]
        return ["nsenter", "-t", str(self.holders[name].pid), "-n", "-u"]

    def own_mounts(self, name):
        """Gives namespace `name` a mount namespace of its own, private from the machine's."""
        if name not in self.mounts:
            self.mounts[name] = _hold([*self.inside(name), "unshare", "-m", "--propagation", "private"], "mnt")

    def bind(self, name, source, target):
        """Lays the file `source` over `target` in namespace `name`'s own mounts."""
        self.own_mounts(name)
        run(*self.inside(name), "mount", "--bind", source, target)

    def start_avahi(self, scenario, name, interfaces, conf=""):
        """A D-Bus system bus and an avahi-daemon (host name NAME-host, on `interfaces`, IPv4
        only, its own reflector off, and whatever `conf` adds to its [server] section) of
        namespace `name`, with their files in STATE/avahi-NAME; its bus address once the
        daemon runs, None when it does not come up."""
        self.own_mounts(name)
        folder = os.path.join(scenario.state, "avahi-" + name)
        os.makedirs(folder, exist_ok=True)
        for target in ("/run/avahi-daemon", "/etc/avahi/services"):
            run(*self.inside(name), "mkdir", "-p", target)
            run(*self.inside(name), "mount", "-t", "tmpfs", "tmpfs", target)
        bus = os.path.join(folder, "bus")
        with open(os.path.join(folder, "bus.conf"), "w") as f:
            f.write(BUS_CONF % bus)
        with open(os.path.join(folder, "dbus.log"), "w") as log:
            scenario.track(subprocess.Popen([*self.inside(name), "dbus-daemon", "--config-file=" + f.name, "--nofork",
                                             "--nopidfile"], stdout=log, stderr=subprocess.STDOUT))
        deadline = time.monotonic() + 60
        while not os.path.exists(bus) and time.monotonic() < deadline:
            time.sleep(0.05)
        with open(os.path.join(folder, "avahi-daemon.conf"), "w") as f:
            f.write("[server]\nhost-name=%s-host\ndomain-name=local\nuse-ipv4=yes\nuse-ipv6=no\n"
                    "allow-interfaces=%s\nratelimit-interval-usec=1000000\nratelimit-burst=1000\n%s"
                    "[wide-area]\nenable-wide-area=no\n[publish]\npublish-hinfo=no\npublish-workstation=no\n"
                    "[reflector]\nenable-reflector=no\n[rlimits]\n" % (name, ",".join(interfaces), conf))
        self.avahi[name] = {"scenario": scenario, "folder": folder, "address": "unix:path=" + bus, "process": None}
        return self._run_avahi(name)

    def _run_avahi(self, name):
        avahi = self.avahi[name]
        env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=avahi["address"])
        with open(os.path.join(avahi["folder"], "avahi.log"), "a") as log:
            avahi["process"] = avahi["scenario"].track(subprocess.Popen(
                [*self.inside(name), "avahi-daemon", "-f", os.path.join(avahi["folder"], "avahi-daemon.conf"),
                 "--no-drop-root", "--no-chroot", "--no-rlimits", "--no-proc-title"], env=env, stdout=log,
                stderr=subprocess.STDOUT))
        # Running once its host name is established (server state 2).
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline and avahi["process"].poll() is None:
            out = subprocess.run([*self.inside(name), "dbus-send", "--system", "--print-reply",
                                  "--dest=org.freedesktop.Avahi", "/", "org.freedesktop.Avahi.Server.GetState"],
                                 env=env, capture_output=True, text=True, timeout=60).stdout
            if "int32 2" in out:
                return avahi["address"]
            time.sleep(0.1)
        return None

    def restart_avahi(self, name):
        """Stops namespace `name`'s avahi-daemon and starts it again; its bus address once it runs."""
        process = self.avahi[name]["process"]
        process.terminate()
        process.wait(120)
        run(*self.inside(name), "rm", "-f", "/run/avahi-daemon/pid")
        return self._run_avahi(name)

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

    def start_ready(self, scenario, name, args, state, log_name, **more):
        """`start`, then waits until the program has set up its complete bindings (or ended):
        (the process, the path of its log, whether it is up and ready)."""
        process = self.start(scenario, name, args, state, log_name, **more)
        log = os.path.join(scenario.state, log_name)
        ready = agent_support.wait_until(lambda: "setting up complete bindings..." in agent_support.read(log) or
                                         process.poll() is not None)
        return process, log, bool(ready) and process.poll() is None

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
        for holder in [*self.mounts.values(), *self.holders.values()]:
            holder.kill()
            holder.wait()
