// The repeater's "/ipp/" forwarding, in-process: a server::repeater of the test's own (no master:
// the rows it forwards by are written into its database here) in a network namespace of its own,
// where one end of a veth pair carries 10.9.0.1-3 and ipp_resource_peer stands in for an agent on
// 10.9.0.1 only, so that 10.9.0.2 and 10.9.0.3 refuse connections. The agent service stores the
// peer's certificate, which every link pins. Each test runs this program again inside `unshare -n`.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "agent_stage.h"
#include "namespace_rerun.h"
#include "kavrone/connection.h"
#include "kavrone/rpc.h"
#include "kavrone/tls.h"
#include "libolvane/print_job.h"
#include "libolvane/user.h"
#include "repeater/repeater.h"

namespace {

using namespace std::chrono_literals;
using kavrone::error_t;
using kavrone::test::log_capture;
using kavrone::test::program_peer;
using kavrone::test::pump_until;
using kavrone::test::temp_dir;

constexpr const char* inside_flag = "REPEATER_IPP_INSIDE";
const std::string live = "10.9.0.1";

std::string peer_path() { return IPP_RESOURCE_PEER_PATH; }

// The answer of one forwarded operation, once it came.
struct answer {
  bool done = false;
  error_t code = error_t::ok;
  std::string text;  // the printer's or job's name, the credential text, the document
  bool last = false;
};

answer wait(const std::shared_ptr<answer>& a) {
  EXPECT_TRUE(pump_until([a] { return a->done; }, 120s));
  return *a;
}

// The repeater, the peer and the rows: the agent service "agent-live" at the peer; a printer
// service of it; and the sender of the jobs.
class stage {
public:
  stage() : state_("olvane-repeater-ipp-") {
    kavrone::test::run_peer({"ip", "link", "add", "d0", "type", "veth", "peer", "name", "d1"});
    for (const char* end : {"d0", "d1"}) kavrone::test::run_peer({"ip", "link", "set", end, "up"});
    for (const char* address : {"10.9.0.1/24", "10.9.0.2/24", "10.9.0.3/24"})
      kavrone::test::run_peer({"ip", "addr", "add", address, "dev", "d0"});
    peer = std::make_unique<program_peer>(
        std::vector<std::string>{peer_path(), "--address", live, "--show-login", "yes"}, true, false);
    EXPECT_TRUE(pump_until([this] { return peer->count_prefix("certificate ") == 1 || peer->done; }, 60s))
        << peer->output;
    port = peer->port();
    for (const auto& line : peer->lines)
      if (line.starts_with("certificate ")) certificate = line.substr(12);

    ::setenv("STATE_DIRECTORY", state_.path().c_str(), 1);
    ::setenv("OLVANE_SITE_KEY", "repeater-ipp-test-site-key-0123456789", 1);
    ::setenv("OLVANE_TOKEN_KEY", "repeater-ipp-test-token-key", 1);
    ::setenv("OLVANE_DATABASE_KEY", "repeater-ipp-test-database-key", 1);
    std::vector<const char*> argv = {"olvaned", "--repeater",    "--log-throttle",
                                     "0",       "--log-markers", "server.repeater,server.daemon"};
    EXPECT_TRUE(kavrone::application::parse_command_line(static_cast<int>(argv.size()), argv.data()));
    // Never destroyed: the process ends with it, as olvaned's does.
    repeater = new server::repeater();
    EXPECT_EQ(repeater->construction_status(), error_t::ok);

    sender = olvane::user("system", "", "bob", "Bob", "guid-bob");
    sender.created_logical = sender.modified_logical = 1;
    EXPECT_EQ(sender.insert(), error_t::ok);
    // The agent's machine, named in the system's zone.
    kavrone::machine m("agenthost");
    kavrone::machine::nif n;
    n.name = "eth0";
    n.ip_address = kavrone::ip::address(live);
    n.ip_netmask = kavrone::ip::address("255.255.255.0");
    m.set_nifs({n});
    olvane::host h(m);
    h.created_logical = h.modified_logical = 1;
    EXPECT_EQ(h.insert(), error_t::ok);
    store_agent(500, {live});
    store_printer(600, 500);
  }

  void store_agent(std::uint64_t oid, const std::vector<std::string>& addresses, std::uint16_t at = 0) {
    olvane::service s(oid, "agent-" + std::to_string(oid), olvane::service::agent_type(), at != 0 ? at : port);
    for (const auto& a : addresses) s.addresses.emplace_back(a);
    s.set_certificate_sha256(certificate);
    s.created_logical = s.modified_logical = 1;
    EXPECT_EQ(s.insert_cache(), error_t::ok) << oid;
  }
  void store_printer(std::uint64_t oid, std::uint64_t agent) {
    olvane::service s(oid, "Office-" + std::to_string(oid), dns::dname("_ipp._tcp."), port);
    s.agent = agent;
    s.created_logical = s.modified_logical = 1;
    EXPECT_EQ(s.insert_cache(), error_t::ok) << oid;
  }
  void store_job(std::uint64_t oid, std::uint64_t printer) {
    olvane::print::job j(oid, "system", olvane::host(kavrone::machine("agenthost")), port,
                         {sender, kavrone::ip::address("10.9.0.7")}, printer, ipp::job::options(), "job.pdf");
    j.source_oid = sender.oid;
    j.created_logical = j.modified_logical = 1;
    EXPECT_EQ(j.insert_cache(), error_t::ok) << oid;
  }

  kavrone::uri at(const std::string& host, const std::string& path, std::uint16_t p = 0) const {
    return kavrone::uri("ipp://" + host + ":" + std::to_string(p != 0 ? p : port) + path);
  }
  std::size_t calls() const { return peer->count_prefix("call "); }
  // The peer's next "call" line starting so, once it came.
  bool called(const std::string& line) {
    return pump_until([&] { return peer->has(line); }, 60s);
  }
  // The number of the peer's lines with `prefix` once it has printed at least `n` (its lines come
  // in later than the replies they belong to).
  std::size_t count_at_least(const std::string& prefix, std::size_t n) {
    pump_until([&] { return peer->count_prefix(prefix) >= n; }, 60s);
    return peer->count_prefix(prefix);
  }

  std::unique_ptr<program_peer> peer;
  std::uint16_t port = 0;
  std::string certificate;
  server::repeater* repeater = nullptr;
  olvane::user sender;

private:
  temp_dir state_;
};

// Runs `scenario` on a stage in a network namespace of its own: the test runs this program
// again inside `unshare -n`, filtered to itself.
void on_stage(void (*scenario)(stage&)) {
  if (std::getenv(inside_flag) != nullptr) {
    {
      stage s;
      if (s.certificate.empty()) {
        ADD_FAILURE() << "the peer did not start:\n" << s.peer->output;
      } else {
        scenario(s);
      }
    }
    server::test::end_rerun();
  }
  ASSERT_EQ(::access(peer_path().c_str(), X_OK), 0) << "build ipp_resource_peer: " << peer_path();
  server::test::rerun_in_network_namespace(inside_flag, "1");
}

std::shared_ptr<answer> printer_of(server::repeater& r, const kavrone::uri& u) {
  auto a = std::make_shared<answer>();
  r.get_printer_attributes(u, [a](error_t code, const ipp::printer& p) { *a = {true, code, p.name}; });
  return a;
}

std::shared_ptr<answer> job_of(server::repeater& r, const kavrone::uri& u) {
  auto a = std::make_shared<answer>();
  r.get_job(u, [a](error_t code, const ipp::job& j) { *a = {true, code, j.name()}; });
  return a;
}

std::shared_ptr<answer> cancel(server::repeater& r, const kavrone::uri& u) {
  auto a = std::make_shared<answer>();
  r.cancel_job(u, [a](error_t code) { *a = {true, code, "", false}; });
  return a;
}

std::shared_ptr<answer> document_of(server::repeater& r, const kavrone::uri& u) {
  auto a = std::make_shared<answer>();
  r.get_document(u, 4, 6, [a](error_t code, const kavrone::buffer& data, const bool& last) {
    *a = {true, code, std::string(reinterpret_cast<const char*>(data.data()), data.size()), last};
  });
  return a;
}

std::shared_ptr<answer> release(server::repeater& r, const kavrone::uri& u, const kavrone::uri& to) {
  auto a = std::make_shared<answer>();
  ipp::job::options options;
  options.set_name("moved");
  r.release_job(u, to, options, [a](error_t code) { *a = {true, code, "", false}; });
  return a;
}

// A TCP port on 10.9.0.3 that takes connections and never says a word: an agent that hangs.
int silent_listener(std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in where{};
  where.sin_family = AF_INET;
  ::inet_pton(AF_INET, "10.9.0.3", &where.sin_addr);
  socklen_t size = sizeof where;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&where), size) != 0 || ::listen(fd, 8) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&where), &size) != 0)
    return -1;
  port = ntohs(where.sin_port);
  return fd;
}

TEST(RepeaterIpp, TheDirectRouteGoesToAStoredAgentOnlyAndAnswersItsReplyUnchanged) {
  on_stage([](stage& s) {
    auto& r = *s.repeater;
    log_capture log;

    // The agent's answers, failures with their values included, as the agent gave them; the
    // resource goes on as received, a host in the system's zone too.
    const kavrone::uri printer = s.at(live, "/services/600");
    const kavrone::uri by_name = s.at("agenthost.dnssd.olvane.", "/services/600");
    answer got = wait(printer_of(r, printer));
    EXPECT_EQ(got.code, error_t::ok);
    EXPECT_EQ(got.text, "Test Printer");
    EXPECT_TRUE(s.called("call get_printer_attributes " + printer.to_string() + " as none")) << s.peer->output;
    EXPECT_TRUE(log.contains("rid is " + printer.to_string(), kavrone::log::info));
    got = wait(printer_of(r, s.at("agenthost.dnssd.olvane.", "/services/missing")));
    EXPECT_EQ(got.code, error_t::not_exist);
    EXPECT_EQ(got.text, "Test Printer");

    auto v = std::make_shared<answer>();
    r.validate_job(by_name, "alice", "wrong", [v](error_t code, const std::string& t) { *v = {true, code, t}; });
    got = wait(v);
    EXPECT_EQ(got.code, error_t::authentication_failed);
    EXPECT_EQ(got.text, "denied");
    EXPECT_TRUE(s.called("call validate_job " + by_name.to_string() + " alice as none")) << s.peer->output;
    v = std::make_shared<answer>();
    r.validate_job(printer, "alice", "right-pw", [v](error_t code, const std::string& t) { *v = {true, code, t}; });
    EXPECT_EQ(wait(v).text, "alice");

    ipp::job::options options;
    options.set_name("quarterly");
    options.copies(2);
    auto c = std::make_shared<answer>();
    r.create_job(printer, "alice", options, [c](error_t code, const ipp::job& j) { *c = {true, code, j.name()}; });
    got = wait(c);
    EXPECT_EQ(got.code, error_t::ok);
    EXPECT_EQ(got.text, "quarterly");

    const std::string chunk(70000, 'x');
    for (const auto& [job, code] : {std::pair{s.at(live, "/jobs/7"), error_t::ok},
                                    std::pair{s.at("agenthost.dnssd.olvane.", "/jobs/gone"), error_t::not_exist}}) {
      auto d = std::make_shared<answer>();
      r.send_document(job, kavrone::buffer(chunk), true, [d](error_t e) { *d = {true, e, "", false}; });
      EXPECT_EQ(wait(d).code, code) << job.to_string();
      EXPECT_TRUE(s.called("call send_document " + job.to_string() + " 70000 last as none")) << s.peer->output;
    }

    // Nowhere but a stored agent's address and port: nothing is sent.
    s.store_agent(501, {"127.0.0.1", "10.9.0.2"});
    const std::size_t before = s.calls();
    for (const auto& [resource, place] : std::vector<std::pair<kavrone::uri, std::string>>{
             {s.at("127.0.0.1", "/services/600"), "127.0.0.1:" + std::to_string(s.port)},
             {s.at(live, "/services/600", static_cast<std::uint16_t>(s.port + 1)),
              live + ":" + std::to_string(s.port + 1)},
             {s.at("10.9.0.9", "/services/600"), "10.9.0.9:" + std::to_string(s.port)},
             {s.at("nobody.dnssd.olvane.", "/services/600"), "nobody.dnssd.olvane.:" + std::to_string(s.port)},
             {s.at("printer.example.com", "/services/600"), "printer.example.com:" + std::to_string(s.port)},
             {kavrone::uri("ipp://10.9.0.1/services/600"), live + ":0"}}) {
      log.clear();
      got = wait(printer_of(r, resource));
      EXPECT_EQ(got.code, error_t::not_exist) << resource.to_string();
      EXPECT_TRUE(log.logged("no agent at " + place)) << resource.to_string();
    }
    auto d = std::make_shared<answer>();
    r.send_document(s.at("127.0.0.1", "/jobs/7"), kavrone::buffer(chunk), true, [d](error_t e) {
      *d = {true, e, "", false};
    });
    EXPECT_EQ(wait(d).code, error_t::not_exist);
    EXPECT_EQ(wait(printer_of(r, printer)).code, error_t::ok);
    EXPECT_EQ(s.count_at_least("call ", before + 1), before + 1) << s.peer->output;

    // An agent that never answers: the RPC time-out.
    std::uint16_t silent = 0;
    const int fd = silent_listener(silent);
    ASSERT_GE(fd, 0);
    s.store_agent(503, {"10.9.0.3"}, silent);
    kavrone::rpc::manager::set_request_timeout(3s);
    got = wait(printer_of(r, s.at("10.9.0.3", "/services/600", silent)));
    EXPECT_EQ(got.code, error_t::timeout);
    ::close(fd);
  });
}

TEST(RepeaterIpp, JobRoutesFollowTheJobToItsAgentAndTakeTheFirstAddressThatAnswers) {
  on_stage([](stage& s) {
    auto& r = *s.repeater;
    log_capture log;
    // Three addresses, the live one between two that refuse; one with the live one first; one
    // with none that answers; one with a loopback address only.
    s.store_agent(510, {"10.9.0.2", live, "10.9.0.3"});
    s.store_agent(511, {live, "10.9.0.2", "10.9.0.3"});
    s.store_agent(512, {"10.9.0.2", "10.9.0.3"});
    s.store_agent(513, {"127.0.0.1"});
    s.store_printer(610, 510);
    s.store_printer(611, 511);
    s.store_printer(612, 512);
    s.store_printer(613, 513);
    s.store_printer(614, 999);  // its agent is not stored
    s.store_printer(615, 610);  // "its agent" is a printer
    for (std::uint64_t j : {710, 711, 712, 713, 714, 715}) s.store_job(j, j - 100);
    s.store_job(716, 998);  // its printer is not stored

    const kavrone::uri middle = s.at("anywhere.example", "/jobs/710");
    answer got = wait(job_of(r, middle));
    EXPECT_EQ(got.code, error_t::ok);
    EXPECT_EQ(got.text, "report");
    EXPECT_TRUE(s.called("call get_job " + middle.to_string() + " as none")) << s.peer->output;
    got = wait(document_of(r, middle));
    EXPECT_EQ(got.code, error_t::ok);
    EXPECT_EQ(got.text, "456789");
    EXPECT_FALSE(got.last);
    EXPECT_EQ(wait(cancel(r, middle)).code, error_t::ok);
    EXPECT_TRUE(s.called("call cancel_job " + middle.to_string() + " as none")) << s.peer->output;

    // Every address fails: -32603 and empty values.
    const kavrone::uri dead = s.at(live, "/jobs/712");
    for (const auto& a : {job_of(r, dead), document_of(r, dead), cancel(r, dead)})
      EXPECT_EQ(wait(a).code, error_t::internal_error);
    EXPECT_EQ(wait(document_of(r, dead)).text, "");

    // A release goes to the first address only, and its answer is the reply.
    const kavrone::uri to = s.at(live, "/services/611");
    const std::size_t before = s.peer->count_prefix("call release_job");
    EXPECT_NE(wait(release(r, middle, to)).code, error_t::ok);
    const kavrone::uri first_live = s.at(live, "/jobs/711");
    EXPECT_EQ(wait(release(r, first_live, to)).code, error_t::ok);
    EXPECT_TRUE(s.called("call release_job " + first_live.to_string() + " " + to.to_string() + " moved as none"));
    EXPECT_EQ(s.peer->count_prefix("call release_job"), before + 1) << s.peer->output;

    // What is missing along the way, each with its line; a bad path reads nothing.
    struct row {
      std::string path;
      std::string error;
    };
    const std::vector<row> rows = {
        {"/jobs/abc", "bad path " + s.at(live, "/jobs/abc").to_string()},
        {"/jobs/799", "unable to lookup job 799"},
        {"/jobs/716", "unable to lookup service 998"},
        {"/jobs/714", "unable to lookup agent 999"},
        {"/jobs/715", "unable to lookup agent 610"},
        {"/jobs/713", "agent 513 has no addresses???"},
    };
    for (const auto& c : rows) {
      for (int op = 0; op < 4; ++op) {
        log.clear();
        const kavrone::uri u = s.at(live, c.path);
        const auto a = op == 0   ? job_of(r, u)
                       : op == 1 ? document_of(r, u)
                       : op == 2 ? cancel(r, u)
                                 : release(r, u, to);
        EXPECT_EQ(wait(a).code, error_t::internal_error) << c.path << " " << op;
        EXPECT_TRUE(log.logged(c.error)) << c.path << " " << op;
      }
    }
  });
}

// A client of the repeater: a msgpack-RPC connection to its front door.
class client {
public:
  explicit client(std::uint16_t port)
      : link_(std::dynamic_pointer_cast<kavrone::rpc::connection>(kavrone::connection::factory::build(
            kavrone::uri("msgpackrpc+wss://127.0.0.1:" + std::to_string(port) + "/msgpackrpc")))) {}
  std::pair<error_t, kavrone::any> call(const std::string& method, const std::vector<kavrone::any>& params) {
    auto out = std::make_shared<std::pair<error_t, kavrone::any>>();
    auto done = std::make_shared<bool>(false);
    link_->send_request(method, params, [out, done](error_t code, const std::string&, const kavrone::any& result) {
      *out = {code, result};
      *done = true;
    });
    EXPECT_TRUE(pump_until([done] { return *done; }, 120s)) << method;
    return *out;
  }
  void close() { link_->close(); }

private:
  std::shared_ptr<kavrone::rpc::connection> link_;
};

std::string login_of(const std::string& token) {
  return kavrone::tls::sha256_hex(kavrone::buffer(token)).substr(0, 16);
}

TEST(RepeaterIpp, EachClientConnectionReachesTheAgentOnALinkOfItsOwnWithItsOwnLogin) {
  on_stage([](stage& s) {
    auto& r = *s.repeater;
    // The token login the role serves once ready (the test binds it now: it never gets ready).
    r.bind_token_login();
    s.store_job(700, 600);
    const kavrone::uri job = s.at(live, "/jobs/700");
    const kavrone::any get_params = kavrone::any(job.to_string());
    const std::string alice = server::test::site_token(21, 3600s);
    const std::string carol = server::test::site_token(22, 3600s);

    client first(r.port());
    // Until the front door answers.
    bool answered = false;
    ASSERT_TRUE(pump_until(
        [&] {
          return answered || (answered = first.call("/ipp/get_job_attributes", {get_params}).first == error_t::ok);
        },
        120s));
    const std::string as_none = "call get_job " + job.to_string() + " as none";
    const std::size_t early = s.peer->count_prefix(as_none);
    client second(r.port());
    EXPECT_EQ(first.call("/conductor/login_token", {kavrone::any(alice), kavrone::machine::self().to_any()}).first,
              error_t::ok);
    for (int i = 0; i < 2; ++i) EXPECT_EQ(first.call("/ipp/get_job_attributes", {get_params}).first, error_t::ok);
    EXPECT_EQ(second.call("/ipp/cancel_job", {get_params}).first, error_t::ok);
    EXPECT_TRUE(s.called("call cancel_job " + job.to_string() + " as none")) << s.peer->output;
    EXPECT_EQ(s.count_at_least("call get_job " + job.to_string() + " as " + login_of(alice), 2), 2u);
    // One login for both calls, with the client's token.
    EXPECT_TRUE(s.called("call login_token " + login_of(alice))) << s.peer->output;
    EXPECT_EQ(s.peer->count_prefix("call login_token "), 1u) << s.peer->output;

    // Another login on the same connection: a new link with it, and the old one goes.
    EXPECT_EQ(first.call("/conductor/login_token", {kavrone::any(carol), kavrone::machine::self().to_any()}).first,
              error_t::ok);
    EXPECT_EQ(first.call("/ipp/get_job_attributes", {get_params}).first, error_t::ok);
    EXPECT_TRUE(s.called("call get_job " + job.to_string() + " as " + login_of(carol))) << s.peer->output;
    EXPECT_TRUE(s.called("call closed " + login_of(alice))) << s.peer->output;

    // The client's connection closes: so does its link.
    first.close();
    EXPECT_TRUE(s.called("call closed " + login_of(carol))) << s.peer->output;
    EXPECT_EQ(second.call("/ipp/get_job_attributes", {get_params}).first, error_t::ok);
    EXPECT_EQ(s.count_at_least(as_none, early + 1), early + 1) << s.peer->output;
  });
}

}  // namespace
