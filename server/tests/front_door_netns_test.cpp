// The installed program's front door on the master's fixed port 9629, inside a network
// namespace of the test's own (only its loopback interface, so nothing reaches the machine's
// networks): the README's commands, readiness under --scm only once the port answers, and
// the port taken on every address (exit 1) or on one (the other stays up, and says so
// without any marker).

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
import asyncio, json, os, socket, ssl, subprocess, sys, time
import msgpack, websockets
olvaned, state = sys.argv[1], sys.argv[2]
subprocess.run(['ip', 'link', 'set', 'lo', 'up'], check=True)
env = dict(os.environ, STATE_DIRECTORY=state)

def answers(host):
    try:
        socket.create_connection((host, 9629), timeout=1).close()
        return True
    except OSError:
        return False

def out(*args, data=None):
    return subprocess.run(list(args), input=data, capture_output=True, text=True, timeout=30).stdout

def stop(p):
    p.terminate()
    p.wait(60)

# Under --scm, READY=1 comes once the listeners are bound: the port answers at that moment.
notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
notify.bind(state + '/notify')
notify.settimeout(60)
p = subprocess.Popen([olvaned, '--scm', '--master'], env=dict(env, NOTIFY_SOCKET=state + '/notify'),
                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
while 'READY=1' not in notify.recv(4096).decode():
    pass
print('ready', answers('127.0.0.1'), answers('::1'), flush=True)

print('ping', out('curl', '-s', 'http://127.0.0.1:9629/ping'))
print('https', out('curl', '-sk', 'https://localhost:9629/ping'))
status = out('curl', '-s', '-H', 'Content-Type: application/json', 'http://127.0.0.1:9629/status')
print('type', out('jq', '.type', data=status).strip())
bridge = out('curl', '-s', '-d', '{"jsonrpc":"2.0","method":"/daemon/gestalt","params":[],"id":1}',
             'http://127.0.0.1:9629/rpcbridge')
print('bridge', json.loads(bridge)['result'])
print('four11', sorted(json.loads(out('curl', '-sk', 'https://localhost:9629/four11')).keys()))
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT); ctx.check_hostname = False; ctx.verify_mode = ssl.CERT_NONE
async def gestalt(path, binary):
    async with websockets.connect('wss://localhost:9629' + path, ssl=ctx) as ws:
        req = {'jsonrpc': '2.0', 'method': '/daemon/gestalt', 'params': [], 'id': 2}
        await ws.send(msgpack.packb(req) if binary else json.dumps(req))
        raw = await ws.recv()
        return (msgpack.unpackb(raw) if binary else json.loads(raw))['result']
print('ws', asyncio.run(gestalt('/jsonrpc', False)), asyncio.run(gestalt('/msgpackrpc', True)))
shown = out('openssl', 's_client', '-connect', 'localhost:9629', '-showcerts')
print('identity', 'CN = Olvane Server' in shown)
stop(p)

# The port taken on every address: the set-up's errors and exit 1.
v4 = socket.socket(socket.AF_INET); v4.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
v4.bind(('127.0.0.1', 9629)); v4.listen()
v6 = socket.socket(socket.AF_INET6); v6.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
v6.bind(('::1', 9629)); v6.listen()
r = subprocess.run([olvaned, '--master'], env=env, capture_output=True, text=True, timeout=60)
print('taken', r.returncode, 'unable to create listen sockets' in r.stderr,
      'tcp/127.0.0.1:9629 is not ready' in r.stderr, 'tcp/::1:9629 is not ready' in r.stderr)

# One address taken: the other listens, and a plain start says so without any marker.
v4.close()
with open(state + '/stderr', 'w') as err:
    p = subprocess.Popen([olvaned, '--master', '--log-throttle', '0'], env=env, stdout=subprocess.DEVNULL, stderr=err)
deadline = time.time() + 60
while not answers('127.0.0.1') and time.time() < deadline and p.poll() is None:
    time.sleep(0.2)
print('one taken', answers('127.0.0.1'), p.poll())
stop(p)
logged = open(state + '/stderr').read()
print('said', logged.count('tcp/127.0.0.1:9629 is ready'), 'tcp/::1:9629 is not ready' in logged)
)";

// The script only prints what it saw, and the verdicts are made here. The separate namespace lets
// the fixed port be used even when something on the machine already holds 9629.
TEST(FrontDoorProgram, AnswersOnTheRolePortInItsOwnNamespace) {
  temp_file script(scenario);
  // Shared by all three starts as STATE_DIRECTORY, and also home to the notify socket and the
  // third start's stderr file. The socket's path has to fit the short limit of a Unix socket
  // address, so the prefix should stay brief.
  temp_dir state("olvane-front-ns-");
  // unshare replaces itself with python3, so the exit status seen here is the script's. The last
  // two arguments become sys.argv[1] and sys.argv[2], in that order. A new network namespace
  // starts with its loopback down, hence the script's "ip link set lo up" before anything else.
  program_peer peer({"/usr/bin/unshare", "-n", "/usr/bin/python3", script.path(), OLVANED_PATH, state.path()}, false,
                    true);
  // One limit for the whole script.
  ASSERT_TRUE(pump_until([&] { return peer.done; }, 300s)) << peer.output;
  // Fails when the script raised, for example on a timeout or a missing JSON key. The program's
  // own exit code 1 is printed as data and does not count here.
  EXPECT_TRUE(peer.exit_ok) << peer.output;
  for (const char* line : {"ready True True", "ping pong", "https pong", "type 1", "bridge [1]",
                           "four11 ['default_location', 'site_id', 'site_name', 'site_url', 'version']",
                           "ws [1] [1]", "identity True", "taken 1 True True True", "one taken True None", "said 1 True"}) {
    EXPECT_TRUE(peer.has(line)) << line << "\n" << peer.output;
  }
}

}  // namespace
