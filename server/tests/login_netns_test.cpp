// The daemon's logins, in-process on a demonstration master (--demo, in-memory database) built
// in a forked child with a network namespace of its own, against a python3 directory provider
// (websockets + msgpack over wss on 127.0.0.1) named by directory-provider services that the
// test stores. The provider prints every call it gets, which shows the plug-in name each call
// carries, the order in which the services are asked and that a refusal moves on.

#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "child_support.h"
#include "kavrone/application.h"
#include "kavrone/log.h"
#include "libolvane/directory.h"
#include "libolvane/print_job.h"
#include "libolvane/service_type.h"
#include "libolvane/user.h"
#include "libolvane/vocabulary.h"
#include "log_capture.h"
#include "loop_support.h"
#include "markers.h"
#include "master/master.h"
#include "peer_process.h"
#include "program_peer.h"

namespace {

using namespace std::chrono_literals;
using kavrone::error_t;
using kavrone::ip::address;
using kavrone::test::in_child;
using kavrone::test::program_peer;
using kavrone::test::pump_until;

const std::string directory_script = std::string(SERVER_TEST_DIR) + "/login_directory.py";

address ip(const std::string& text) { return address(text); }

struct outcome {
  bool answered = false;
  error_t status = error_t::internal_error;
  olvane::auth_token token;
  olvane::user user;
};

// One login's answer, waited for with a deadline far beyond its normal time.
template <class Start>
outcome await_login(Start start) {
  auto got = std::make_shared<outcome>();
  start([got](error_t status, const olvane::auth_token& token, const olvane::user& u) {
    if (got->answered) got->status = error_t::internal_error;  // a second answer is a fault
    got->answered = true;
    got->status = status;
    got->token = token;
    got->user = u;
  });
  pump_until([&] { return got->answered; }, 45s);
  return *got;
}

bool carries(const olvane::user& u, const std::string& tag) {
  const auto* entry = olvane::tag_vocabulary::instance().find(tag);
  return entry != nullptr && u.tags.test(entry->index);
}

std::set<std::string> tag_names(const olvane::user& u) {
  const auto names = olvane::tag_vocabulary::instance().keys_of(u.tags);
  return {names.begin(), names.end()};
}

std::optional<olvane::user> stored_user(const std::string& name) {
  std::optional<olvane::user> found;
  olvane::user::find_like("name", name, [&](const olvane::user& u) { found = u; });
  return found;
}

std::int64_t user_count() {
  const auto rows = olvane::object::count(olvane::user::table_name());
  return rows ? rows.get() : -1;
}

// The demonstration master of one child, with the state folder and the provider it uses.
struct bench {
  kavrone::test::temp_dir state{"olvane-login-"};
  server::master* master = nullptr;
  std::unique_ptr<program_peer> directory;
  std::uint16_t directory_port = 0;
  // What the provider services pin: the logins reach a provider only over a pinned link.
  std::string directory_certificate;

  // Empty when the master started; else why not.
  std::string start(const std::vector<const char*>& extra = {}) {
    if (!kavrone::test::loopback_up()) return "the loopback did not come up";
    ::setenv("STATE_DIRECTORY", state.path().c_str(), 1);
    ::setenv("OLVANE_SITE_KEY", "login-test-site-key-0123456789", 1);
    std::vector<const char*> argv{"olvaned", "--master", "--demo"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    if (!kavrone::application::parse_command_line(static_cast<int>(argv.size()), argv.data()))
      return "the command line was refused";
    master = new server::master();  // kept for the life of the child, as the entry point keeps it
    if (master->construction_status() != error_t::ok) return "the master did not start";
    // The administrator is made through the getter queue: wait for it.
    pump_until([] { return stored_user("admin").has_value(); }, 30s);
    if (!stored_user("admin")) return "no administrator";
    return {};
  }

  std::string start_directory() {
    directory = std::make_unique<program_peer>(std::vector<std::string>{"/usr/bin/python3", directory_script}, true);
    pump_until([&] { return directory->first_line.has_value() || directory->done; }, 30s);
    if (!directory->first_line) return "the directory did not start: " + directory->output;
    directory_port = static_cast<std::uint16_t>(std::stoi(*directory->first_line));
    const auto space = directory->first_line->find(' ');
    if (space == std::string::npos) return "the directory printed no certificate";
    directory_certificate = directory->first_line->substr(space + 1);
    return {};
  }

  bool save(olvane::object& o) {
    bool saved = false;
    master->save_object(o, true).then([&saved](kavrone::any&&) { saved = true; }, [](std::error_code) {});
    return saved;
  }

  bool add_provider(const std::string& plugin, std::uint16_t priority, std::uint16_t weight) {
    olvane::service s(0, plugin + "@test", olvane::service_types::directory_provider_type(), directory_port);
    s.addresses = {address::v4_loopback()};
    s.priority = priority;
    s.weight = weight;
    s["plugin"]["name"] = plugin;
    s.set_certificate_sha256(directory_certificate);
    return save(s);
  }

  bool configure(const std::string& admin_password, bool allow_guests) {
    std::optional<olvane::configuration> found;
    olvane::configuration::instance([&](const olvane::configuration& c) { found = c; });
    if (!found || found->oid == 0) return false;
    found->admin_password_hash = olvane::hash_password(admin_password);
    found->allow_user_generated_guest_users = allow_guests;
    found->changed = true;
    return save(*found);
  }

  outcome password(const std::string& name, const std::string& pw, const address& from, const std::string& domain = "") {
    return await_login([&](server::daemon::login_completion done) {
      master->maybe_login(name, pw, domain, from, address::v4_any(), done);
    });
  }
  outcome pin(const std::string& pin, const address& from) {
    return await_login(
        [&](server::daemon::login_completion done) { master->maybe_login(pin, from, address::v4_any(), done); });
  }
  // The address login's promise, as an outcome: a rejection's code goes in `status` negated
  // (13 becomes -13) so that it cannot be taken for an error_t.
  outcome by_address(const address& from) {
    auto got = std::make_shared<outcome>();
    master->maybe_login(from, address::v4_any())
        .then(
            [got](server::daemon::login_pair&& pair) {
              got->answered = true;
              got->status = error_t::ok;
              got->token = pair.first;
              got->user = pair.second;
            },
            [got](std::error_code e) {
              got->answered = true;
              got->status = static_cast<error_t>(e.category() == std::generic_category() ? -e.value() : -1);
            });
    pump_until([&] { return got->answered; }, 45s);
    return *got;
  }

  // The provider's calls so far. Its lines and its replies travel apart: a call of our own
  // whose line has come shows that every line printed before it has come too.
  std::size_t calls(const std::string& prefix) {
    if (!directory) return 0;
    const std::string sentinel = "sentinel-" + std::to_string(++sentinels);
    auto stub = olvane::make_directory_stub(
        kavrone::uri("msgpackrpc+wss", "127.0.0.1", directory_port, "/msgpackrpc"));
    stub->lookup_groups(sentinel, [](error_t, const std::vector<std::string>&) {});
    pump_until([&] { return directory->count_prefix("call lookup_groups " + sentinel) > 0; }, 30s);
    return directory->count_prefix(prefix);
  }
  int sentinels = 0;
};

// The token ends 14 days after the login (whole seconds).
bool lasts_14_days(const olvane::auth_token& token, std::int64_t before, std::int64_t after) {
  const std::int64_t ends = token.expiration_date / 10'000'000;
  return ends >= before + 14 * 86400 && ends <= after + 14 * 86400 + 1;
}

std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The built-in directory alone: every answer it gives without a provider.
TEST(LoginNetns, WithoutProvidersTheBuiltInDirectoryAnswers) {
  in_child(true, []() -> std::string {
    bench b;
    if (auto failed = b.start(); !failed.empty()) return failed;
    CHILD_EXPECT(b.configure("right-pw", false));
    olvane::user plain("olvane", "", "plain", "Plain", "GUID-PLAIN");
    CHILD_EXPECT(b.save(plain));

    struct login_case {
      const char* what;
      const char* name;
      const char* password;
      error_t status;
    };
    const login_case cases[] = {
        {"an empty name with a password", "", "pw", error_t::invalid_params},
        {"a named unknown user without password", "stranger", "", error_t::permission_denied},
        {"the administrator with a wrong password", "admin", "wrong", error_t::bad_password},
        {"the administrator with no password", "admin", "", error_t::bad_password},
        {"a local user neither administrator nor guest", "plain", "pw", error_t::authentication_failed},
        {"an unknown user with a password", "ghost", "pw", error_t::unknown_user},
        // LIKE wildcards in a name match only themselves.
        {"the name %", "%", "right-pw", error_t::unknown_user},
        {"the name adm_n", "adm_n", "right-pw", error_t::unknown_user},
        {"the name % without password", "%", "", error_t::permission_denied},
    };
    const address from = ip("10.0.0.40");
    for (const auto& c : cases) {
      const outcome got = b.password(c.name, c.password, from);
      if (!got.answered || got.status != c.status)
        return std::string(c.what) + ": " + std::to_string(static_cast<int>(got.status));
      if (got.token.user != 0 || got.user.oid != 0) return std::string(c.what) + ": a failure carried a user";
    }
    // No digest configured: no password, the empty one included, is the administrator's.
    CHILD_EXPECT(b.configure("", false));
    CHILD_EXPECT(b.password("admin", "", from).status == error_t::bad_password);
    CHILD_EXPECT(b.configure("right-pw", false));
    CHILD_EXPECT(b.pin("", from).status == error_t::invalid_params);
    CHILD_EXPECT(b.pin("1234", from).status == error_t::authentication_failed);
    CHILD_EXPECT(user_count() == 2);  // admin and plain: no failure made a user

    // An anonymous client becomes its address's guest, even with guests made by users off.
    const std::int64_t before = now_seconds();
    const outcome guest = b.password("", "", ip("10.0.0.9"));
    CHILD_EXPECT(guest.status == error_t::ok);
    CHILD_EXPECT(lasts_14_days(guest.token, before, now_seconds()));
    CHILD_EXPECT(guest.user.name() == "Guest (10.0.0.9)");
    CHILD_EXPECT(guest.user.provider() == "olvane" && guest.user.display_name() == "Guest User");
    CHILD_EXPECT(carries(guest.user, "$guest") && !guest.token.administrator);
    CHILD_EXPECT(guest.token.user == guest.user.oid && guest.token.address == ip("10.0.0.9"));
    // Its second anonymous login finds it again.
    CHILD_EXPECT(b.password("", "", ip("10.0.0.9")).user.oid == guest.user.oid);

    // With guests allowed, a named unknown user becomes one.
    CHILD_EXPECT(b.configure("right-pw", true));
    const outcome named = b.password("stranger", "", from);
    CHILD_EXPECT(named.status == error_t::ok && named.user.name() == "stranger" && carries(named.user, "$guest"));

    // The administrator: the right password, an administrator's token.
    const outcome admin = b.password("admin", "right-pw", from);
    CHILD_EXPECT(admin.status == error_t::ok && admin.token.administrator);
    CHILD_EXPECT(admin.user.guid() == server::daemon::admin_guid);

    // A real user from a guest's address deletes the guest, unless a job names it.
    const outcome kept = b.password("", "", ip("10.0.0.10"));
    CHILD_EXPECT(kept.status == error_t::ok);
    olvane::print::job job;
    job.provider = "System";
    job.source_oid = kept.user.oid;
    job.source_address = ip("10.0.0.10");
    job.dest = admin.user.oid;
    CHILD_EXPECT(b.save(job));
    CHILD_EXPECT(b.password("admin", "right-pw", ip("10.0.0.9")).status == error_t::ok);
    CHILD_EXPECT(b.password("admin", "right-pw", ip("10.0.0.10")).status == error_t::ok);
    pump_until([] { return !stored_user("Guest (10.0.0.9)"); }, 30s);
    CHILD_EXPECT(!stored_user("Guest (10.0.0.9)"));
    CHILD_EXPECT(stored_user("Guest (10.0.0.10)").has_value());

    // Loopback clients are the administrator without a provider; a missing administrator
    // record is refused rather than left waiting.
    for (const auto* text : {"127.0.0.1", "::1"}) {
      const outcome local = b.by_address(ip(text));
      CHILD_EXPECT(local.status == error_t::ok && local.user.name() == "admin" && local.token.administrator);
    }
    CHILD_EXPECT(b.by_address(ip("10.0.0.77")).status == static_cast<error_t>(-13));
    const auto stored_admin = stored_user("admin");
    CHILD_EXPECT(stored_admin.has_value());
    bool deleted = false;
    b.master->delete_object(stored_admin->to_any(), [&](error_t e) { deleted = e == error_t::ok; });
    pump_until([&] { return deleted; }, 30s);
    CHILD_EXPECT(b.by_address(address::v4_loopback()).status == static_cast<error_t>(-13));
    return "";
  });
}

// The providers in priority-then-weight order, a refusal moving on; what a provider's user
// does to the stored one; PINs and addresses; no secret in any log line.
TEST(LoginNetns, ProvidersAreAskedInOrderAndTheirUsersStored) {
  in_child(true, []() -> std::string {
    kavrone::test::log_capture log;
    server::markers::daemon.set_enabled(true);
    server::markers::repeater.set_enabled(true);
    bench b;
    if (auto failed = b.start(); !failed.empty()) return failed;
    if (auto failed = b.start_directory(); !failed.empty()) return failed;
    CHILD_EXPECT(b.configure("right-pw", false));
    CHILD_EXPECT(b.add_provider("later", 2, 50));
    CHILD_EXPECT(b.add_provider("corp", 1, 1));
    CHILD_EXPECT(b.add_provider("refuser", 1, 9));

    // carol is known under her guid with old names, an old directory tag and a local tag.
    olvane::user old("corp", "", "carol-old", "Old Carol", "GUID-CAROL");
    old.tags.set(olvane::tag_vocabulary::instance().add("group:corp:old").index);
    old.tags.set(olvane::tag_vocabulary::instance().add("lobby").index);
    CHILD_EXPECT(b.save(old));

    const std::int64_t before = now_seconds();
    const outcome carol = b.password("carol", "carol-pw", ip("10.0.0.20"));
    CHILD_EXPECT(carol.status == error_t::ok);
    CHILD_EXPECT(lasts_14_days(carol.token, before, now_seconds()));
    CHILD_EXPECT(carol.user.oid == old.oid && carol.token.user == old.oid && !carol.token.administrator);
    CHILD_EXPECT(carol.user.name() == "carol" && carol.user.display_name() == "Carol C.");
    CHILD_EXPECT(tag_names(carol.user) == (std::set<std::string>{"lobby", "group:corp:staff"}));
    CHILD_EXPECT(b.calls("call authenticate_user") == 2);
    CHILD_EXPECT(b.directory->lines.size() >= 3);
    CHILD_EXPECT(b.directory->lines[1] == "call authenticate_user refuser carol");
    CHILD_EXPECT(b.directory->lines[2] == "call authenticate_user corp carol");

    // Nobody knows ghost: every provider is asked, then the built-in directory.
    CHILD_EXPECT(b.password("ghost", "pw", ip("10.0.0.20")).status == error_t::unknown_user);
    CHILD_EXPECT(b.calls("call authenticate_user later ghost") == 1);

    CHILD_EXPECT(b.pin("4711", ip("10.0.0.21")).user.oid == old.oid);
    CHILD_EXPECT(b.pin("0000", ip("10.0.0.21")).status == error_t::authentication_failed);
    CHILD_EXPECT(b.calls("call authenticate_user_with_pin refuser") == 2 &&
                 b.calls("call authenticate_user_with_pin later") == 1);

    const outcome dave = b.by_address(ip("10.0.0.5"));
    CHILD_EXPECT(dave.status == error_t::ok && dave.user.guid() == "GUID-DAVE");
    CHILD_EXPECT(b.by_address(ip("10.0.0.6")).status == static_cast<error_t>(-13));
    const std::size_t address_calls = b.calls("call authenticate_user_with_address");
    CHILD_EXPECT(address_calls == 2 + 3);
    CHILD_EXPECT(b.by_address(address::v6_loopback()).user.name() == "admin");
    CHILD_EXPECT(b.calls("call authenticate_user_with_address") == address_calls);

    // Guests are created by the first provider alone; its refusal carries the guest built.
    const outcome refused = b.password("", "", ip("10.0.0.8"));
    CHILD_EXPECT(refused.status == error_t::authentication_failed && refused.token.user == 0);
    CHILD_EXPECT(refused.user.name() == "Guest (10.0.0.8)" && refused.user.provider() == "refuser");
    CHILD_EXPECT(b.calls("call create_user refuser Guest (10.0.0.8)") == 1);
    CHILD_EXPECT(!stored_user("Guest (10.0.0.8)"));

    // Two first logins of one user at once: both succeed, with one user.
    auto first = std::make_shared<outcome>();
    auto second = std::make_shared<outcome>();
    for (auto* slot : {&first, &second}) {
      auto target = *slot;
      b.master->maybe_login("dave", "dave-pw", "", ip("10.0.0.22"), address::v4_any(),
                            [target](error_t s, const olvane::auth_token& t, const olvane::user& u) {
                              target->answered = true;
                              target->status = s;
                              target->token = t;
                              target->user = u;
                            });
    }
    pump_until([&] { return first->answered && second->answered; }, 45s);
    CHILD_EXPECT(first->status == error_t::ok && second->status == error_t::ok);
    CHILD_EXPECT(first->user.oid == second->user.oid && first->user.oid == dave.user.oid);

    // No password, PIN or token text in any line.
    const std::vector<std::string> secrets = {"carol-pw", "dave-pw", "4711", "right-pw", carol.token.to_string(),
                                              dave.token.to_string()};
    // A secret as a word of its own: the PIN's four digits may well be part of a random site
    // id or a time in some line.
    const auto holds = [](const std::string& line, const std::string& secret) {
      for (auto at = line.find(secret); at != std::string::npos; at = line.find(secret, at + 1)) {
        const auto end = at + secret.size();
        if ((at == 0 || !std::isalnum(static_cast<unsigned char>(line[at - 1]))) &&
            (end == line.size() || !std::isalnum(static_cast<unsigned char>(line[end]))))
          return true;
      }
      return false;
    };
    for (const auto& line : log.texts())
      for (const auto& secret : secrets)
        if (holds(line, secret)) return "a secret in the log: " + line;
    return "";
  });
}

// A quick login asks no provider, but only with the password of the last full login from
// that address, and never for a last login in the future. (Beside: a provider's guest.)
TEST(LoginNetns, QuickLoginsRepeatTheLastFullLogin) {
  in_child(true, []() -> std::string {
    bench b;
    if (auto failed = b.start(); !failed.empty()) return failed;
    if (auto failed = b.start_directory(); !failed.empty()) return failed;
    CHILD_EXPECT(b.add_provider("corp", 1, 1));
    // An anonymous client's guest, made by the first provider.
    const outcome guest = b.password("", "", ip("10.0.0.29"));
    CHILD_EXPECT(guest.status == error_t::ok && guest.user.provider() == "corp");
    CHILD_EXPECT(guest.user.created_with_provider() && carries(guest.user, "$guest"));
    CHILD_EXPECT(b.calls("call create_user corp Guest (10.0.0.29)") == 1);

    const address from = ip("10.0.0.30");
    const outcome full = b.password("carol", "carol-pw", from);
    CHILD_EXPECT(full.status == error_t::ok);
    CHILD_EXPECT(b.calls("call authenticate_user corp carol") == 1);

    // The checks run at the call: a last login stamped now is recent whatever the load.
    const auto stamp = [&](std::chrono::seconds shift) {
      auto u = stored_user("carol");
      u->set_last_login_time(std::chrono::time_point_cast<kavrone::database::ticks>(std::chrono::system_clock::now()) +
                             shift);
      return b.save(*u);
    };
    CHILD_EXPECT(stamp(0s));
    const outcome quick = b.password("carol", "carol-pw", from);
    CHILD_EXPECT(quick.status == error_t::ok && quick.user.oid == full.user.oid);
    CHILD_EXPECT(b.calls("call authenticate_user corp carol") == 1);

    struct quick_case {
      const char* what;
      const char* password;
      const char* from;
      std::chrono::seconds shift;
      error_t status;
    };
    // Each asks the provider again; corp refuses the wrong password, and carol is no local
    // administrator or guest.
    const quick_case cases[] = {
        {"another password from the same address", "guess", "10.0.0.30", 0s, error_t::authentication_failed},
        {"the password from another address", "carol-pw", "10.0.0.31", 0s, error_t::ok},
        {"a last login in the future", "carol-pw", "10.0.0.30", 3600s, error_t::ok},
        {"a last login 5 s ago", "carol-pw", "10.0.0.30", -5s, error_t::ok},
    };
    std::size_t asked = 1;
    for (const auto& c : cases) {
      if (!stamp(c.shift)) return std::string(c.what) + ": not stamped";
      const outcome got = b.password("carol", c.password, ip(c.from));
      ++asked;
      if (got.status != c.status) return std::string(c.what) + ": " + std::to_string(static_cast<int>(got.status));
      if (b.calls("call authenticate_user corp carol") != asked) return std::string(c.what) + ": provider not asked";
    }
    return "";
  });
}

// Ten refused secrets from one address within a minute: its next logins are refused before
// anything is checked, the right password and PINs included, with one warning; another
// address is still checked.
TEST(LoginNetns, AnAddressThatGuessesIsRefusedUnchecked) {
  in_child(true, []() -> std::string {
    kavrone::test::log_capture log;
    bench b;
    if (auto failed = b.start(); !failed.empty()) return failed;
    CHILD_EXPECT(b.configure("right-pw", false));
    const address guesser = ip("10.0.0.50"), other = ip("10.0.0.51");
    for (int i = 0; i < 5; ++i) {
      CHILD_EXPECT(b.password("admin", "guess-" + std::to_string(i), guesser).status == error_t::bad_password);
      CHILD_EXPECT(b.pin(std::to_string(1000 + i), guesser).status == error_t::authentication_failed);
    }
    for (int i = 0; i < 2; ++i) {
      CHILD_EXPECT(b.password("admin", "right-pw", guesser).status == error_t::permission_denied);
      CHILD_EXPECT(b.pin("4711", guesser).status == error_t::permission_denied);
    }
    CHILD_EXPECT(b.password("admin", "guess", other).status == error_t::bad_password);
    const outcome admin = b.password("admin", "right-pw", other);
    CHILD_EXPECT(admin.status == error_t::ok && admin.token.administrator);
    std::size_t warnings = 0;
    for (const auto& line : log.texts(kavrone::log::warning)) {
      if (line.find("refusing password checks from 10.0.0.50:") != std::string::npos) ++warnings;
      if (line.find("10.0.0.51") != std::string::npos) return "a warning about the other address: " + line;
    }
    CHILD_EXPECT(warnings == 1);
    return "";
  });
}

TEST(LoginNetns, NoQuickLoginAsksTheProvidersEveryTime) {
  in_child(true, []() -> std::string {
    bench b;
    if (auto failed = b.start({"--no-quick-login"}); !failed.empty()) return failed;
    if (auto failed = b.start_directory(); !failed.empty()) return failed;
    CHILD_EXPECT(b.add_provider("corp", 1, 1));
    for (int i = 0; i < 2; ++i) CHILD_EXPECT(b.password("carol", "carol-pw", ip("10.0.0.30")).status == error_t::ok);
    CHILD_EXPECT(b.calls("call authenticate_user corp carol") == 2);
    const outcome refused = await_login([&](server::daemon::login_completion done) {
      b.master->maybe_quick_login("carol", "carol-pw", "", ip("10.0.0.30"), address::v4_any(), done);
    });
    CHILD_EXPECT(refused.status == error_t::unknown_user && refused.user.oid == 0);
    return "";
  });
}

}  // namespace
