# olvane_wab_peer run by the wide-area DNS-SD scenarios (wab_netns.py, wab_browse_netns.py,
# wab_llq_netns.py, wab_rfc_netns.py): commands on its standard input, its answers read off its
# standard output, its log in a file of the scratch folder.
import json, os, subprocess, time

DEADLINE = 60


def write_fixture(scratch, value, name='fixture.json'):
    path = os.path.join(scratch, name)
    with open(path, 'w') as f:
        json.dump(value, f)
    return path


class PeerProcess:
    def __init__(self, peer_path, fixture_path, scratch, markers, env=None):
        self.log_path = os.path.join(scratch, 'peer-%d.log' % time.monotonic_ns())
        self.log = open(self.log_path, 'w')
        args = [peer_path, fixture_path, '--log-markers', markers]
        self.p = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.log, text=True,
                                  env=dict(os.environ, **(env or {})))

    def line(self, prefix):
        while True:
            text = self.p.stdout.readline()
            if not text:
                raise RuntimeError('peer ended')
            if text.startswith(prefix):
                return text.strip()

    def ask(self, command, prefix):
        self.p.stdin.write(command + '\n')
        self.p.stdin.flush()
        return self.line(prefix)

    def stderr(self):
        with open(self.log_path) as f:
            return f.read()

    def wait_log(self, text, count=1):
        end = time.monotonic() + DEADLINE
        while time.monotonic() < end:
            if self.stderr().count(text) >= count:
                return True
            time.sleep(0.05)
        return False

    def llqs(self, expected):
        # Ended queries leave the engine on a later turn of its loop.
        end = time.monotonic() + DEADLINE
        while True:
            got = self.ask('llqs', 'llqs')
            if got == expected or time.monotonic() > end:
                return got
            time.sleep(0.05)

    def stop(self):
        self.p.stdin.close()
        self.p.wait(DEADLINE)
