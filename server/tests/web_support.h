#pragma once
// What the web tests share: the front door's listener on a loopback port with a TLS identity of
// the test's own, a file's bytes, and curl run to its end.

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "front_door.h"
#include "kavrone/tls.h"
#include "loop_support.h"
#include "peer_process.h"
#include "program_peer.h"

namespace server::web::test {

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_file(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// What a program printed (standard error merged), once it has ended.
inline std::string run(std::vector<std::string> args) {
  kavrone::test::program_peer peer(std::move(args), false, true);
  EXPECT_TRUE(kavrone::test::pump_until([&] { return peer.done; }, std::chrono::seconds(60))) << "peer did not end";
  return peer.output;
}

// The front door's TLS identity in a folder of its own and one listener on 127.0.0.1; the
// bindings are the test's. Lives for a test suite.
class loopback_front_door {
public:
  loopback_front_door() : identity_folder_("olvane-web-tls-") {
    kavrone::tls::set_identity_file(kavrone::path(identity_folder_.path() + "/tls/identity.pem"));
    EXPECT_EQ(front::setup_tls(), kavrone::error_t::ok);
    kavrone::error_t status = kavrone::error_t::unexpected;
    front::listen_http(listeners_, std::make_shared<kavrone::ip::tcp::acceptor>(),
                       kavrone::ip::endpoint(kavrone::ip::address::v4_loopback(), 0),
                       [&](kavrone::error_t s) { status = s; });
    EXPECT_TRUE(kavrone::test::pump_until([&] { return status != kavrone::error_t::unexpected; }));
    EXPECT_EQ(status, kavrone::error_t::ok);
    if (!listeners_.empty()) port_ = std::to_string(listeners_.back()->name().port);
  }
  ~loopback_front_door() { listeners_.clear(); }
  loopback_front_door(const loopback_front_door&) = delete;
  loopback_front_door& operator=(const loopback_front_door&) = delete;

  const std::string& port() const noexcept { return port_; }

private:
  kavrone::test::temp_dir identity_folder_;
  front::acceptor_list listeners_;
  std::string port_;
};

}  // namespace server::web::test
