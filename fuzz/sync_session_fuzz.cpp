// Service sync sessions driven by any sequence of events: syncs with the newest or a wrong
// token, lost replies (then a stale sync), token requests, arrival reports of a fake engine
// that keeps a consistent answer set, disconnects, time-outs, update_sync_token and
// terminations. After
// every event a live session's nine invariants hold; no sync is ever answered twice, and
// every sync is answered once its session has ended; after every reply the set the client
// has folded from its replies, with the arrivals not yet sent, is the engine's answer; and a
// consistent engine never meets an effect-table error. A session that ends is followed by a
// new one, which may adopt the client's token.

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "kavrone/any.h"
#include "kavrone/database.h"
#include "kavrone/log.h"
#include "kavrone/runloop.h"
#include "libolvane/class_setup.h"
#include "libolvane/query_service.h"
#include "libolvane/service.h"
#include "sync_session.h"

#include "fuzz_support.h"

namespace {

using kavrone::any;
using kavrone::error_t;
using server::service_sync_token;
using server::sync_session;

constexpr std::uint64_t origin = 3;
constexpr int pool_size = 6;

std::vector<std::uint64_t>& pool() {
  static std::vector<std::uint64_t> oids;
  return oids;
}

std::size_t& effect_errors() {
  static std::size_t count = 0;
  return count;
}

std::uint64_t store(const std::string& name, const dns::dname& type) {
  olvane::service s(name, type, 631);
  s.created_logical = s.modified_logical = 1;
  require(s.insert() == error_t::ok);
  return s.oid;
}

bool set_up() {
  kavrone::log::init("sync_session_fuzz");
  kavrone::log::set_level(kavrone::log::error);
  kavrone::log::add_sink("fuzz-effects", [](kavrone::log::level_t, const std::string& text) {
    if (text.find("inconsistent state") != std::string::npos || text.find("can't add") != std::string::npos ||
        text.find("can't remove") != std::string::npos) {
      ++effect_errors();
    }
  });
  require(kavrone::database::manager::instance().open(":memory:"));
  require(olvane::setup_database() == error_t::ok);
  store("_ipp._tcp.", olvane::service::meta_service_type());
  store("_http._tcp.", olvane::service::meta_service_type());
  olvane::meta_service_set::load_vocabulary();
  for (int i = 0; i < pool_size; ++i) pool().push_back(store("p" + std::to_string(i), dns::dname("_ipp._tcp.")));
  sync_session::set_issuer_source([] { return sync_session::issuer{true, origin}; });
  return true;
}

// An engine whose reports follow one answer set: it adds only what is out of it and removes
// only what is in it, as the rule engine does.
class model_engine : public olvane::abstract_query_service {
public:
  void add_query(std::uint64_t id, const olvane::meta_service_set&, const kavrone::location&, std::uint64_t,
                 const olvane::bit_vector&, const kavrone::ip::address&, visitor v, completion) override {
    live_id = id;
    live = std::move(v);
    result_list first;
    for (auto oid : answer) first.emplace_back("p", oid);
    live(id, first, true);
  }
  void modify_query_service_set(std::uint64_t, const olvane::meta_service_set&) override {}
  void terminate_query(std::uint64_t id) override {
    if (id == live_id) live = nullptr;
  }
  std::uint64_t next_query_id() override { return next_id++; }

  // Flips the membership of each chosen oid, in one report per direction; the answer
  // changes with each report, as the engine's does.
  void change(const std::vector<std::uint64_t>& oids) {
    result_list added, removed;
    for (auto oid : oids) (answer.count(oid) != 0 ? removed : added).emplace_back("p", oid);
    for (const auto& entry : added) answer.insert(entry.second);
    if (!added.empty()) report(added, true);
    for (const auto& entry : removed) answer.erase(entry.second);
    if (!removed.empty()) report(removed, false);
  }
  void report(const result_list& list, bool added) {
    if (!live) return;
    visitor v = live;
    v(live_id, list, added);
  }

  std::set<std::uint64_t> answer;
  visitor live;
  std::uint64_t live_id = 0;
  std::uint64_t next_id = 1;
};

// The client: the newest token it applied and the set it folded. A client that lost a reply
// sends its token again, which the session takes as a stale sync.
struct client {
  std::shared_ptr<service_sync_token> token;
  std::set<std::uint64_t> folded;
  bool lose_next = false;
};

struct harness {
  model_engine engine;
  client me;
  std::shared_ptr<sync_session> session;
  std::vector<std::shared_ptr<int>> answers;  // one counter per sync sent

  void check_folded() {
    if (!session || session->is_terminating()) return;
    std::set<std::uint64_t> seen = me.folded;
    for (auto oid : session->arrivals().added) seen.insert(oid);
    for (auto oid : session->arrivals().removed) seen.erase(oid);
    require(seen == engine.answer);
  }

  void open(bool adopt) {
    session = std::make_shared<sync_session>(kavrone::location{}, 0, olvane::bit_vector{}, kavrone::ip::address(),
                                             olvane::meta_service_set(), 600000, engine);
    require(session->status() == error_t::ok);
    require(sync_session::add_sync_session(session));
    auto remember = [this](error_t code, const std::string& text) {
      require(code == error_t::ok);
      auto token = server::sync_token::from_string(text);
      require(token->type == server::sync_token::service_type);
      me.token = std::static_pointer_cast<service_sync_token>(token);
    };
    if (adopt && me.token) {
      auto held = std::make_shared<std::set<std::uint64_t>>(me.folded);
      auto alien = std::make_shared<service_sync_token>(origin, 1, 9, olvane::meta_service_set(), held);
      session->adopt_sync_token(alien, remember);
    } else {
      me.folded.clear();
      session->create_sync_token(remember);
    }
  }

  void sync(const std::shared_ptr<service_sync_token>& token) {
    auto count = std::make_shared<int>(0);
    answers.push_back(count);
    std::weak_ptr<sync_session> current = session;
    session->sync(token, [this, count, current](error_t code, const std::string& text, const any& events) {
      require(++*count == 1);
      if (code != error_t::ok) return;
      auto next = std::static_pointer_cast<service_sync_token>(server::sync_token::from_string(text));
      require(next->type == server::sync_token::service_type);
      if (current.lock() != session) return;  // an answer to an earlier session
      if (me.lose_next) {
        me.lose_next = false;
        return;
      }
      if (events.is_array()) {
        for (const any& e : events) {
          const std::uint64_t oid = e["oid"].to_uint64();
          if (e["action"].to_int64() == 0) {
            require(me.folded.insert(oid).second);
          } else {
            require(me.folded.erase(oid) == 1);
          }
        }
      }
      require(std::set<std::uint64_t>(next->result_set->begin(), next->result_set->end()) == me.folded);
      me.token = next;
      check_folded();
    });
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool ready = set_up();
  (void)ready;
  fuzz::bytes_reader in(data, size);
  effect_errors() = 0;
  harness h;
  h.open(false);
  for (int steps = 0; steps < 200 && !in.empty(); ++steps) {
    if (h.session->is_terminating()) h.open(in.pick(2) == 1);
    auto& s = *h.session;
    switch (in.pick(10)) {
      case 0:
        h.sync(h.me.token);
        break;
      case 1:
        h.me.lose_next = true;
        h.sync(h.me.token);
        break;
      case 2: {
        // Token requests on a session under way: answered once, the session unchanged.
        int calls = 0;
        auto count = [&calls](kavrone::error_t, const std::string&) { ++calls; };
        if (in.pick(2) == 0) {
          s.create_sync_token(count);
        } else {
          s.adopt_sync_token(h.me.token, count);
        }
        require(calls == 1);
        break;
      }
      case 3: {
        // Another session's id, or a clock the session never issued.
        const bool other = in.pick(2) == 0;
        auto odd = std::make_shared<service_sync_token>(
            origin, other ? s.id() + 1 : s.id(),
            other ? in.pick(4) : s.current_session_clock() + 1 + in.pick(3), s.service_types(), nullptr);
        h.sync(odd);
        break;
      }
      case 4:
      case 5: {
        std::vector<std::uint64_t> oids;
        for (std::uint32_t n = in.pick(3) + 1; n > 0; --n) oids.push_back(pool()[in.pick(pool_size)]);
        std::set<std::uint64_t> unique(oids.begin(), oids.end());
        h.engine.change({unique.begin(), unique.end()});
        break;
      }
      case 6:
        h.engine.report({}, in.pick(2) == 0);
        break;
      case 7:
        s.handle_disconnect();
        break;
      case 8:
        if (in.pick(4) == 0) {
          s.handle_timeout();
        } else {
          const char* names[] = {"_http._tcp.", "_ipp._tcp.", "_nope._tcp."};
          int calls = 0;
          s.update_sync_token(h.me.token, in.pick(2) == 0, names[in.pick(3)],
                              [&calls](kavrone::error_t, const std::string&) { ++calls; });
          require(calls == 1);
        }
        break;
      case 9:
        if (in.pick(8) == 0) s.terminate();
        break;
    }
    if (!h.session->is_terminating()) require(h.session->is_current_state_vector_valid());
    require(effect_errors() == 0);
  }
  if (!h.session->is_terminating()) h.session->terminate();
  for (const auto& count : h.answers) require(*count == 1);
  kavrone::runloop::shared().run(kavrone::runloop::nowait);
  return 0;
}
