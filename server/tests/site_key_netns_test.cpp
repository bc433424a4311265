// The master's site key as an administrator meets it, with olvaned run in a network namespace
// of the test's own: made on the first start as site.key (0600) in the data folder and kept
// across restarts, a key file that gives no key stops the start with a clear line, a setting
// takes its place, tokens forged with the built-in token key are refused by the conductor,
// and the key shows in no line the master writes.

#include <gtest/gtest.h>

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

}  // namespace
