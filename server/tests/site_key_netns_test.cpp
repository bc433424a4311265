// The master's site key as an administrator meets it, with olvaned run in a network namespace
// of the test's own: made on the first start as site.key (0600) in the data folder and kept
// across restarts, a key file that gives no key stops the start with a clear line, a setting
// takes its place, tokens forged with the built-in token key are refused by the conductor,
// and the key shows in no line the master writes. A relay that ends the agent's TLS session
// with a certificate of its own learns nothing of the key and cannot pass the agent's login on.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "peer_process.h"
#include "program_peer.h"

namespace {

using namespace std::chrono_literals;
using kavrone::test::program_peer;
using kavrone::test::pump_until;
using kavrone::test::temp_dir;
using kavrone::test::temp_file;

constexpr const char* scenario = R"(
import asyncio, base64, json, os, re, socket, ssl, stat, subprocess, sys, time
import websockets
olvaned, state = sys.argv[1], sys.argv[2]
subprocess.run(['ip', 'link', 'set', 'lo', 'up'], check=True)
env = dict(os.environ, STATE_DIRECTORY=state)
env.pop('OLVANE_SITE_KEY', None)
key_file = os.path.join(state, 'olvane', 'site.key')
logs = []

def answers():
    try:
        socket.create_connection(('127.0.0.1', 9629), timeout=1).close()
        return True
    except OSError:
        return False

def start(environment=env):
    p = subprocess.Popen([olvaned, '--master'], env=environment, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                         text=True)
    deadline = time.time() + 120
    while not answers() and time.time() < deadline and p.poll() is None:
        time.sleep(0.2)
    return p

def stop(p):
    p.terminate()
    logs.append(p.communicate(timeout=60)[0])

def seal(record):
    k = b'40271958306614'
    data = json.dumps(record, separators=(',', ':')).encode()
    return base64.b64encode(bytes(b ^ k[i % len(k)] for i, b in enumerate(data))).decode()

async def forge():
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT); ctx.check_hostname = False; ctx.verify_mode = ssl.CERT_NONE
    forged = seal({'user': 1, 'administrator': True, 'address': [0, 0, 0, 0], 'subnet': [0, 0, 0, 0],
                   'expiration_date': 4102444800})
    codes = []
    async with websockets.connect('wss://localhost:9629/jsonrpc', ssl=ctx) as ws:
        for n, (method, params) in enumerate([('create_object', [forged, {'table': 'job', 'name': 'forged'}]),
                                              ('set_admin_password', [forged, 'forged-password'])]):
            await ws.send(json.dumps({'jsonrpc': '2.0', 'method': '/conductor/' + method, 'params': params, 'id': n}))
            reply = json.loads(await asyncio.wait_for(ws.recv(), 30))
            codes.append(reply.get('error', {}).get('code', 0))
    return codes

p = start()
print('up', answers(), flush=True)
key = open(key_file).read().strip()
print('made', bool(re.fullmatch('[0-9a-f]{64}', key)), oct(stat.S_IMODE(os.stat(key_file).st_mode)), flush=True)
print('forged', *asyncio.run(forge()), flush=True)
stop(p)

p = start()
print('restart', answers(), open(key_file).read().strip() == key, flush=True)
stop(p)

for name, content in (('empty', ''), ('blank', '\n')):
    with open(key_file, 'w') as f:
        f.write(content)
    r = subprocess.run([olvaned, '--master'], env=env, capture_output=True, text=True, timeout=120)
    logs.append(r.stdout + r.stderr)
    print(name, r.returncode != 0, 'site key file' in r.stderr, 'the master does not start' in r.stderr,
          open(key_file).read() == content, flush=True)

os.remove(key_file)
p = start(dict(env, OLVANE_SITE_KEY='a key of our own'))
print('setting', answers(), os.path.exists(key_file), flush=True)
stop(p)

print('key in logs', any(key in text for text in logs), sum(len(text) > 0 for text in logs), flush=True)
)";

TEST(SiteKeyProgram, TheMasterMakesKeepsAndGuardsItsKey) {
  temp_file script(scenario);
  temp_dir state("olvane-site-key-ns-");
  program_peer peer({"/usr/bin/unshare", "-n", "/usr/bin/python3", script.path(), OLVANED_PATH, state.path()}, false,
                    true);
  ASSERT_TRUE(pump_until([&] { return peer.done; }, 600s)) << peer.output;
  EXPECT_TRUE(peer.exit_ok) << peer.output;
  for (const char* line : {"up True", "made True 0o600", "forged -32017 -32017", "restart True True",
                           "empty True True True True", "blank True True True True", "setting True False",
                           "key in logs False 5"}) {
    EXPECT_TRUE(peer.has(line)) << line << "\n" << peer.output;
  }
}

// An agent peer (olvane_agent_peer 127.0.0.1, which looks for its master on port 9629) and
// `olvaned --master --port 9700`, with a python3 relay on 127.0.0.1:9629 between them. In
// "tls" and "clear" modes the relay ends the agent's TLS session with a certificate of its
// own (openssl made it) and forwards what it decrypted to the master over TLS or over a clear
// WebSocket from loopback, keeping every byte it relayed; in "pass" mode it forwards the
// encrypted bytes unchanged. Prints per mode: "<mode> refused <master refusals>
// <entries created> <agent saw -32008>" and "<mode> key seen <in the relayed bytes>".
constexpr const char* relay_scenario = R"(
import asyncio, base64, os, socket, ssl, subprocess, sys, tempfile, threading, time
olvaned, peer, state = sys.argv[1], sys.argv[2], sys.argv[3]
subprocess.run(['ip', 'link', 'set', 'lo', 'up'], check=True)
KEY = os.environ['OLVANE_SITE_KEY']
folder = tempfile.mkdtemp()
subprocess.run(['openssl', 'req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '1', '-subj', '/CN=mitm',
                '-keyout', os.path.join(folder, 'key.pem'), '-out', os.path.join(folder, 'cert.pem')],
               check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
as_server = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
as_server.load_cert_chain(os.path.join(folder, 'cert.pem'), os.path.join(folder, 'key.pem'))
as_client = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
as_client.check_hostname = False
as_client.verify_mode = ssl.CERT_NONE

def answers(port):
    try:
        socket.create_connection(('127.0.0.1', port), timeout=1).close()
        return True
    except OSError:
        return False

log_path = os.path.join(state, 'master.log')
log = open(log_path, 'w')
master = subprocess.Popen([olvaned, '--master', '--port', '9700', '--log-throttle', '0', '--log-markers',
                           'server.master'], env=dict(os.environ, STATE_DIRECTORY=state), stdout=log,
                          stderr=subprocess.STDOUT)
deadline = time.time() + 120
while not answers(9700) and time.time() < deadline and master.poll() is None:
    time.sleep(0.2)
print('master up', answers(9700), flush=True)

def master_log():
    with open(log_path, errors='replace') as f:
        return f.read()

def unframed(stream):
    """The payloads of the WebSocket frames after the HTTP head of one direction of a
    connection, unmasked (a client masks every frame it sends)."""
    at = stream.find(b'\r\n\r\n')
    out = bytearray()
    if at < 0:
        return bytes(out)
    at += 4
    while at + 2 <= len(stream):
        masked, size = stream[at + 1] & 0x80, stream[at + 1] & 0x7f
        at += 2
        if size >= 126:
            width = 2 if size == 126 else 8
            size = int.from_bytes(stream[at:at + width], 'big')
            at += width
        mask = stream[at:at + 4] if masked else b'\0\0\0\0'
        at += 4 if masked else 0
        out += bytes(b ^ mask[i % 4] for i, b in enumerate(stream[at:at + size]))
        at += size
    return bytes(out)

class Relay:
    def __init__(self, mode):
        self.mode, self.streams = mode, []

    def seen(self):
        """Every byte relayed, as it came and unframed."""
        return b''.join(bytes(s) + unframed(bytes(s)) for s in self.streams)

    async def handle(self, reader, writer):
        try:
            up_reader, up_writer = await asyncio.open_connection(
                '127.0.0.1', 9700, ssl=as_client if self.mode == 'tls' else None)
        except OSError:
            writer.close()
            return

        async def pump(source, sink):
            stream = bytearray()
            self.streams.append(stream)
            try:
                while data := await source.read(65536):
                    stream += data
                    sink.write(data)
                    await sink.drain()
            except (OSError, ssl.SSLError):
                pass
            finally:
                sink.close()
        await asyncio.gather(pump(reader, up_writer), pump(up_reader, writer))

class Agent:
    def __init__(self):
        self.process = subprocess.Popen([peer, '--log-markers', 'libolvane.application', '127.0.0.1'],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                        text=True)
        self.lines = []
        threading.Thread(target=self.read, daemon=True).start()
        self.process.stdin.write('create job\n')
        self.process.stdin.flush()

    def read(self):
        for line in self.process.stdout:
            self.lines.append(line)

    def stop(self):
        self.process.stdin.close()
        self.process.wait(60)

async def until(condition, limit=120):
    deadline = time.time() + limit
    while not condition() and time.time() < deadline:
        await asyncio.sleep(0.2)
    return condition()

async def run(mode):
    relay = Relay(mode)
    server = await asyncio.start_server(relay.handle, '127.0.0.1', 9629, ssl=None if mode == 'pass' else as_server)
    before = master_log()
    refusals = lambda: master_log()[len(before):].count('refused: no proof of the site key')
    entries = lambda: master_log()[len(before):].count(') created')
    agent = Agent()
    if mode == 'pass':
        await until(lambda: entries() >= 1)
    else:
        await until(lambda: refusals() >= 1 and any('-32008' in l or 'permission' in l for l in agent.lines
                                                    if 'login reply' in l))
    saw_refusal = any('login reply' in l and ('-32008' in l or 'permission' in l) for l in agent.lines)
    print(mode, 'refused', refusals() >= 1, entries(), saw_refusal, flush=True)
    seen = relay.seen()
    forms = [KEY.encode(), KEY.encode().hex().encode(), base64.b64encode(KEY.encode())]
    print(mode, 'key seen', any(form in seen for form in forms), len(seen) > 0, flush=True)
    if mode != 'pass':
        print(mode, 'proof relayed', b'v1:' in seen, flush=True)
    agent.stop()
    server.close()
    await server.wait_closed()

async def main():
    for mode in ('tls', 'clear', 'pass'):
        await run(mode)

asyncio.run(main())
master.terminate()
master.wait(60)
text = master_log()
print('machine named', 'machine login of' in text and 'refused' in text, flush=True)
print('key in log', KEY in text, flush=True)
)";

TEST(SiteKeyProgram, ARelayWithItsOwnCertificateLearnsNoKeyAndCannotLogIn) {
  ::setenv("OLVANE_SITE_KEY", "site-key-relay-test-0123456789abcdef", 1);
  ::setenv("OLVANE_DATABASE_KEY", "site-key-relay-test-database-key", 1);
  temp_file script(relay_scenario);
  temp_dir state("olvane-site-key-relay-");
  program_peer peer({"/usr/bin/unshare", "-n", "/usr/bin/python3", script.path(), OLVANED_PATH, AGENT_PEER_PATH,
                     state.path()},
                    false, true);
  ASSERT_TRUE(pump_until([&] { return peer.done; }, 900s)) << peer.output;
  EXPECT_TRUE(peer.exit_ok) << peer.output;
  for (const char* line : {"master up True",
                           // refused at the master, nothing recorded, the agent told -32008
                           "tls refused True 0 True", "tls key seen False True", "tls proof relayed True",
                           "clear refused True 0 True", "clear key seen False True", "clear proof relayed True",
                           // a relay that only forwards the agent's own session changes nothing
                           "pass refused False 1 False", "pass key seen False True", "machine named True",
                           "key in log False"}) {
    EXPECT_TRUE(peer.has(line)) << line << "\n" << peer.output;
  }
}

}  // namespace
