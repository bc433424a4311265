// The reference of reflector_bench: the registrations that the repeater's reflectors make for N
// allowed printers, made straight through libavahi-client against the same avahi-daemon, with
// no rule engine and no database behind them.
//
//   reflector_reference PLAN
//
// PLAN has one item a line, fields separated by tabs:
//   interface NAME                  a link to advertise the printers on (as many as reflectors)
//   host NAME ADDRESS               an A record of an mDNS host name (all interfaces, TTL 3600)
//   printer NAME PORT HOST TXT-HEX  on each interface, an "_ipp._tcp" and an "_ipps._tcp"
//                                   instance with the "_universal" subtype, pointing at HOST
// Every registration is an entry group of its own, as a program that withdraws each printer
// alone must keep them.
//
// Standard input steers it, one word a line: "go" registers everything, "stop" withdraws it
// (the groups are freed, which sends the goodbyes), end of input ends the program. It prints
// "ready" once the daemon runs, "committed SECONDS" once every group is committed and
// "established SECONDS" once the daemon has established them all (seconds since "go"),
// "withdrawn" after a stop, and "failed WHAT" for anything the daemon refused.

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/defs.h>
#include <avahi-common/error.h>
#include <avahi-common/simple-watch.h>
#include <avahi-common/strlst.h>
#include <arpa/inet.h>
#include <net/if.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

struct printer {
  std::string name;
  std::uint16_t port = 0;
  std::string host;
  std::string txt;  // the TXT record's wire form
};

struct host_record {
  std::string name;
  in_addr address{};
};

struct plan {
  std::vector<AvahiIfIndex> interfaces;
  std::vector<host_record> hosts;
  std::vector<printer> printers;
};

std::string from_hex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

// Empty on success, else what is wrong with the file.
std::string read_plan(const char* path, plan& p) {
  std::ifstream in(path);
  if (!in) return std::string("cannot read ") + path;
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> f;
    std::istringstream fields(line);
    for (std::string word; std::getline(fields, word, '\t');) f.push_back(word);
    if (f.empty()) continue;
    if (f[0] == "interface" && f.size() == 2) {
      const unsigned index = ::if_nametoindex(f[1].c_str());
      if (index == 0) return "no interface " + f[1];
      p.interfaces.push_back(static_cast<AvahiIfIndex>(index));
    } else if (f[0] == "host" && f.size() == 3) {
      host_record h;
      h.name = f[1];
      if (::inet_pton(AF_INET, f[2].c_str(), &h.address) != 1) return "bad address " + f[2];
      p.hosts.push_back(h);
    } else if (f[0] == "printer" && f.size() == 5) {
      p.printers.push_back({f[1], static_cast<std::uint16_t>(std::stoi(f[2])), f[3], from_hex(f[4])});
    } else {
      return "bad line: " + line;
    }
  }
  return {};
}

class publisher {
public:
  explicit publisher(plan p) : plan_(std::move(p)) {}
  ~publisher() {
    withdraw();
    if (client_) avahi_client_free(client_);
    if (poll_) avahi_simple_poll_free(poll_);
  }

  int run() {
    poll_ = avahi_simple_poll_new();
    if (!poll_) return 1;
    int error = 0;
    client_ = avahi_client_new(avahi_simple_poll_get(poll_), static_cast<AvahiClientFlags>(0), client_state, this,
                               &error);
    if (!client_) {
      std::printf("failed client: %s\n", avahi_strerror(error));
      return 1;
    }
    const AvahiPoll* api = avahi_simple_poll_get(poll_);
    api->watch_new(api, STDIN_FILENO, AVAHI_WATCH_IN, input_ready, this);
    return avahi_simple_poll_loop(poll_) >= 0 ? status_ : 1;
  }

private:
  plan plan_;
  AvahiSimplePoll* poll_ = nullptr;
  AvahiClient* client_ = nullptr;
  std::vector<AvahiEntryGroup*> groups_;
  std::size_t established_ = 0;
  std::chrono::steady_clock::time_point began_;
  std::string input_;
  int status_ = 0;

  double seconds() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - began_).count();
  }

  void fail(const std::string& what, int error) {
    std::printf("failed %s: %s\n", what.c_str(), avahi_strerror(error));
    std::fflush(stdout);
    status_ = 1;
  }

  static void client_state(AvahiClient* c, AvahiClientState state, void* userdata) {
    auto* self = static_cast<publisher*>(userdata);
    if (state == AVAHI_CLIENT_S_RUNNING) {
      std::printf("ready\n");
      std::fflush(stdout);
    } else if (state == AVAHI_CLIENT_FAILURE) {
      self->fail("client", avahi_client_errno(c));
      avahi_simple_poll_quit(self->poll_);
    }
  }

  static void group_state(AvahiEntryGroup* g, AvahiEntryGroupState state, void* userdata) {
    auto* self = static_cast<publisher*>(userdata);
    if (state == AVAHI_ENTRY_GROUP_ESTABLISHED) {
      if (++self->established_ == self->groups_.size()) {
        std::printf("established %.6f\n", self->seconds());
        std::fflush(stdout);
      }
    } else if (state == AVAHI_ENTRY_GROUP_COLLISION) {
      self->fail("collision", AVAHI_ERR_COLLISION);
    } else if (state == AVAHI_ENTRY_GROUP_FAILURE) {
      self->fail("group", avahi_client_errno(avahi_entry_group_get_client(g)));
    }
  }

  static void input_ready(AvahiWatch*, int fd, AvahiWatchEvent, void* userdata) {
    auto* self = static_cast<publisher*>(userdata);
    char buffer[256];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) {
      avahi_simple_poll_quit(self->poll_);
      return;
    }
    self->input_.append(buffer, static_cast<std::size_t>(n));
    for (std::size_t end; (end = self->input_.find('\n')) != std::string::npos;) {
      const std::string word = self->input_.substr(0, end);
      self->input_.erase(0, end + 1);
      if (word == "go") {
        self->publish();
      } else if (word == "stop") {
        self->withdraw();
        std::printf("withdrawn\n");
        std::fflush(stdout);
      }
    }
  }

  AvahiEntryGroup* new_group() {
    AvahiEntryGroup* g = avahi_entry_group_new(client_, group_state, this);
    if (g) groups_.push_back(g);
    return g;
  }

  // The printer's four registrations on each interface; false once one failed.
  bool advertise(const printer& p) {
    static constexpr const char* types[][2] = {{"_ipp._tcp", "_universal._sub._ipp._tcp"},
                                               {"_ipps._tcp", "_universal._sub._ipps._tcp"}};
    AvahiStringList* txt = nullptr;
    if (!p.txt.empty() && avahi_string_list_parse(p.txt.data(), p.txt.size(), &txt) != 0) {
      fail("TXT of " + p.name, AVAHI_ERR_INVALID_RECORD);
      return false;
    }
    int rc = 0;
    for (const AvahiIfIndex interface : plan_.interfaces) {
      for (const auto& [type, subtype] : types) {
        AvahiEntryGroup* g = new_group();
        if (!g) {
          rc = avahi_client_errno(client_);
          break;
        }
        rc = avahi_entry_group_add_service_strlst(g, interface, AVAHI_PROTO_UNSPEC, static_cast<AvahiPublishFlags>(0),
                                                  p.name.c_str(), type, nullptr, p.host.c_str(), p.port, txt);
        if (rc == 0)
          rc = avahi_entry_group_add_service_subtype(g, interface, AVAHI_PROTO_UNSPEC,
                                                     static_cast<AvahiPublishFlags>(0), p.name.c_str(), type, nullptr,
                                                     subtype);
        if (rc == 0) rc = avahi_entry_group_commit(g);
        if (rc != 0) break;
      }
      if (rc != 0) break;
    }
    avahi_string_list_free(txt);
    if (rc != 0) fail("printer " + p.name, rc);
    return rc == 0;
  }

  void publish() {
    withdraw();
    began_ = std::chrono::steady_clock::now();
    established_ = 0;
    for (const auto& h : plan_.hosts) {
      AvahiEntryGroup* g = new_group();
      if (!g) {
        fail("group " + h.name, avahi_client_errno(client_));
        return;
      }
      int rc = avahi_entry_group_add_record(g, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, static_cast<AvahiPublishFlags>(0),
                                            h.name.c_str(), AVAHI_DNS_CLASS_IN, AVAHI_DNS_TYPE_A, 3600, &h.address,
                                            sizeof h.address);
      if (rc == 0) rc = avahi_entry_group_commit(g);
      if (rc != 0) {
        fail("record " + h.name, rc);
        return;
      }
    }
    for (const auto& p : plan_.printers) {
      if (!advertise(p)) return;
    }
    std::printf("committed %.6f\n", seconds());
    std::fflush(stdout);
  }

  void withdraw() {
    for (AvahiEntryGroup* g : groups_) avahi_entry_group_free(g);
    groups_.clear();
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: reflector_reference PLAN\n");
    return 2;
  }
  plan p;
  if (const std::string wrong = read_plan(argv[1], p); !wrong.empty()) {
    std::printf("failed plan: %s\n", wrong.c_str());
    return 1;
  }
  publisher pub(std::move(p));
  return pub.run();
}
