#pragma once
// Running node's ws (Debian's node-ws) as the peer of a WebSocket test: a script written to
// a temporary file, run by /usr/bin/node on its own thread while the test pumps the loop.

#include <signal.h>
#include <unistd.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kavrone/runloop.h"
#include "loop_support.h"
#include "peer_process.h"
#include "program_peer.h"

namespace kavrone::test {

// A node script run on its own thread while the test pumps the loop (see program_peer).
// Each script ends itself after a time-out; the destructor kills a node still running.
struct node_script {
  explicit node_script(const std::string& text) : script(text) {}
  temp_file script;
};

class node_peer : private node_script, public program_peer {
public:
  node_peer(const std::string& script_text, std::vector<std::string> args)
      : node_script(script_text), program_peer(with_node(script.path(), std::move(args)), false) {}

private:
  static std::vector<std::string> with_node(const std::string& script, std::vector<std::string> args) {
    if (::access("/usr/share/nodejs/ws/package.json", R_OK) != 0) {
      throw std::runtime_error("node's ws (Debian's node-ws) is not installed");
    }
    args.insert(args.begin(), {"/usr/bin/node", script});
    return args;
  }
};

const char* const node_prelude = R"(
const WebSocket = require('/usr/share/nodejs/ws');
setTimeout(() => { console.log('timeout'); process.exit(3); }, 60000).unref();
const sizes = [1, 125, 126, 65535, 65536];
function payload(n, seed) {
  const b = Buffer.alloc(n);
  for (let i = 0; i < n; i++) b[i] = 97 + ((i * 7 + n + seed) % 26);
  return b;
}
)";

// A node client for an echoing server on 127.0.0.1, port argv[2], path /jsonrpc: it sends
// text and binary messages of each size one at a time, checks each echo ("echo <size>"),
// pings ("pong <data>"), closes with 1000 ("close <code>") and exits 0; it exits 1 on a
// mismatch or an error. With `tls` it uses wss://, trusts only the CA file argv[3] (the
// server's name is not checked) and first logs "open <protocol> <authorized>".
inline std::string node_echo_client(bool tls) {
  std::string script = node_prelude;
  if (tls) {
    script += R"(
const fs = require('fs');
const ws = new WebSocket('wss://127.0.0.1:' + process.argv[2] + '/jsonrpc',
                         { ca: fs.readFileSync(process.argv[3]), checkServerIdentity: () => undefined });
)";
  } else {
    script += R"(
const ws = new WebSocket('ws://127.0.0.1:' + process.argv[2] + '/jsonrpc');
)";
  }
  script += R"(const queue = [];
for (const n of sizes) { queue.push([payload(n, 1).toString(), false]); queue.push([payload(n, 2), true]); }
let expected;
function next() {
  if (queue.length === 0) { ws.ping('are you there'); return; }
  const [data, binary] = queue.shift();
  expected = Buffer.from(data);
  ws.send(data, { binary });
}
)";
  script += tls ? "ws.on('open', () => { console.log('open ' + ws._socket.getProtocol() + ' ' + ws._socket.authorized); "
                  "next(); });\n"
                : "ws.on('open', next);\n";
  script += R"(ws.on('message', (data) => {
  if (!Buffer.from(data).equals(expected)) { console.log('mismatch at ' + expected.length); process.exit(1); }
  console.log('echo ' + expected.length);
  next();
});
ws.on('pong', (data) => { console.log('pong ' + data.toString()); ws.close(1000, 'done'); });
ws.on('close', (code) => { console.log('close ' + code); process.exit(0); });
ws.on('error', (e) => { console.log('error ' + e.message); process.exit(1); });
)";
  return script;
}

}  // namespace kavrone::test
