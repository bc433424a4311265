// The answers the wide-area DNS-SD server keeps between identical questions, and the
// database hooks that drop them.

#include "wab/answer_cache.h"

#include "kavrone/database.h"
#include "libolvane/host.h"
#include "libolvane/rule.h"
#include "libolvane/subnet.h"
#include "libolvane/user.h"
#include "librule/rule_engine.h"

namespace wab {

namespace {

namespace db = kavrone::database;

std::string lower(std::string text) {
  for (auto& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
  return text;
}

// Each part preceded by its length, so that no two different lists give one key.
void append_part(std::string& key, const std::string& part) {
  key += std::to_string(part.size());
  key += ':';
  key += part;
}

}  // namespace

answer_cache& answer_cache::instance() {
  static answer_cache* const the = new answer_cache();  // lives as long as the process
  return *the;
}

answer_cache::hook_guard::~hook_guard() {
  // Only the hooks of the current registration speak for the cache.
  if (cache->guard_generation_ != generation) return;
  cache->watching_ = false;
  cache->changed();
}

void answer_cache::changed() {
  ++tables_;
  replies_.clear();
  services_.clear();
}

void answer_cache::clear() { changed(); }

void answer_cache::watch() {
  if (watching_) return;
  changed();
  auto& manager = db::manager::instance();
  std::vector<kavrone::scoped_operation> hooks;
  auto guard = std::make_shared<hook_guard>(hook_guard{this, ++guard_generation_});
  bool complete = true;
  for (const std::string* table : {&olvane::service::table_name(), &olvane::subnet::table_name(),
                                   &olvane::user::table_name(), &olvane::rule::table_name(),
                                   &olvane::host::table_name()}) {
    // The table hooks alone hold the guard: closing the database drops them, and with them
    // the guard, which tells the cache.
    hooks.push_back(manager.add_table_listener(
        *table, [this, guard](db::action_t, std::uint64_t, const db::statement&, const db::statement&) { changed(); }));
    complete = complete && static_cast<bool>(hooks.back());
  }
  // A rolled-back change leaves the rows as they were before it, without a row hook.
  hooks.push_back(manager.add_transaction_listener([this](bool committed) {
    if (!committed) changed();
  }));
  hooks.push_back(manager.add_savepoint_listener([this](db::savepoint_action action) {
    if (action == db::savepoint_action::rolled_back) changed();
  }));
  guard.reset();
  hooks_ = std::move(hooks);
  watching_ = complete && manager.is_open();
}

answer_cache::stamp answer_cache::now() {
  watch();
  return stamp{tables_, rule::rule_engine::facts_serial()};
}

std::string answer_cache::reply_key(const dns::question& q) {
  std::string key;
  append_part(key, std::to_string(static_cast<unsigned>(q.type)));
  append_part(key, std::to_string(q.klass));
  for (const auto& label : q.name) append_part(key, label);
  return key;
}

std::shared_ptr<kept_reply> answer_cache::answer(const std::string& key, dns::message& m) {
  const stamp current = now();
  if (!watching_) return nullptr;
  const auto it = replies_.find(key);
  if (it == replies_.end()) return nullptr;
  if (!(it->second->at == current)) {
    replies_.erase(it);
    return nullptr;
  }
  const kept_reply& e = *it->second;
  m.rcode = e.rcode;
  m.answers = e.answers;
  m.additionals.insert(m.additionals.end(), e.additionals.begin(), e.additionals.end());
  return it->second;
}

void answer_cache::keep(std::string key, const stamp& at, const dns::message& m, std::size_t additionals_from) {
  if (!(now() == at) || !watching_) return;
  if (replies_.size() >= max_entries) replies_.clear();
  auto e = std::make_shared<kept_reply>();
  e->at = at;
  e->rcode = m.rcode;
  e->answers = m.answers;
  if (additionals_from < m.additionals.size()) {
    e->additionals.assign(m.additionals.begin() + static_cast<std::ptrdiff_t>(additionals_from), m.additionals.end());
  }
  replies_.insert_or_assign(std::move(key), std::move(e));
}

std::optional<std::shared_ptr<const olvane::service>> answer_cache::find_service(const std::string& instance,
                                                                                 const dns::dname& type) {
  now();
  // The database matches both without regard to ASCII case.
  std::string key;
  append_part(key, lower(instance));
  append_part(key, lower(type.to_string(true)));
  if (watching_) {
    if (const auto it = services_.find(key); it != services_.end()) return it->second;
  }
  std::shared_ptr<const olvane::service> found;
  const auto looked = olvane::service::select_by_name_and_type(
      instance, type, [&](const olvane::service& s) { found = std::make_shared<const olvane::service>(s); });
  if (looked.failed()) return std::nullopt;
  if (watching_) {
    if (services_.size() >= max_entries) services_.clear();
    services_.emplace(std::move(key), found);
  }
  return found;
}

}  // namespace wab
