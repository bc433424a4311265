"""A second network namespace for the scenarios that run as root in a namespace of their own
(master_access_netns.py, master_assembly_netns.py): the clients' side, held by a sleeping
process and joined to ours by a veth pair, v0 here and v1 there."""
import os
import subprocess
import time


def run(*args):
    subprocess.run(list(args), check=True)


def clients_namespace(own_address, client_address):
    """(holder, inside): the process that holds the namespace, and the command prefix that
    runs a program there."""
    holder = subprocess.Popen(["unshare", "-n", "sleep", "1800"])
    # The new namespace exists once the holder's link differs from ours.
    own = os.readlink("/proc/self/ns/net")
    deadline = time.monotonic() + 60
    while True:
        try:
            if os.readlink(f"/proc/{holder.pid}/ns/net") != own:
                break
        except OSError:
            pass
        assert time.monotonic() < deadline, "no clients' namespace"
        time.sleep(0.01)
    run("ip", "link", "set", "lo", "up")
    run("ip", "link", "add", "v0", "type", "veth", "peer", "name", "v1", "netns", str(holder.pid))
    run("ip", "addr", "add", own_address + "/24", "dev", "v0")
    run("ip", "link", "set", "v0", "up")
    inside = ["nsenter", "-t", str(holder.pid), "-n"]
    run(*inside, "ip", "link", "set", "lo", "up")
    run(*inside, "ip", "addr", "add", client_address + "/24", "dev", "v1")
    run(*inside, "ip", "link", "set", "v1", "up")
    return holder, inside
