#pragma once
// Answers kept between identical questions, so that a repeated one-shot browse costs no
// rule-engine query and a repeated SRV, TXT or LOC question no SQL: the records a question
// was answered with, and the stored service a service name stands for.
//
// Nothing kept may outlive what it was read from. Every entry is dropped, synchronously from
// the database's own change hook, when a row of a table the answers are read from changes
// (services, subnets, users, rules, hosts), when a transaction or savepoint is rolled back,
// and when the database closes. A browse answer is also dropped as soon as the rule engine's
// working memory changes (its facts serial moves on), since the engine learns of a change
// later than the database hook fires. Both kinds are bounded: their keys come from outside.
//
// Everything here runs on the run-loop thread.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "kavrone/buffer.h"
#include "kavrone/scoped_operation.h"
#include "libdns/dname.h"
#include "libdns/message.h"
#include "libolvane/service.h"

namespace wab {

struct kept_reply;

class answer_cache {
public:
  // The state an answer was computed in; an answer stored under one stamp is served only
  // while the current stamp is the same.
  struct stamp {
    std::uint64_t tables = 0;
    std::uint64_t facts = 0;
    bool operator==(const stamp&) const = default;
  };

  // The process's cache (lives as long as the process).
  static answer_cache& instance();

  // The current stamp; watches the database from now on when it does not yet.
  stamp now();
  // Whether the database hook is in place: without it nothing is kept.
  bool watching() const noexcept { return watching_; }

  // The key of a question: its type, class and name, label by label and letter case kept,
  // from which the zone, the DNS-SD parts and a one-shot browse's context all follow.
  static std::string reply_key(const dns::question& q);
  // Answers `m` as the question of `key` was answered, if that answer still holds: its
  // rcode, its answers in place of any, and its additionals after those `m` has. Null when
  // nothing is kept for it.
  std::shared_ptr<kept_reply> answer(const std::string& key, dns::message& m);
  // The UDP wire form of `m`, answered from `entry`: made by `encode` once per header
  // variant and `shape` (whatever else the encoding depends on: the size limit, the records
  // added on the way out) and copied with the message's id after that. A message that holds
  // more than the kept records is encoded every time.
  template <class Encode>
  static kavrone::buffer wire(kept_reply& entry, const dns::message& m, std::uint32_t shape, Encode encode);
  // Keeps the rcode, answers and the additionals from index `additionals_from` of `m` as the
  // answer of `key`, if nothing changed since `at`.
  void keep(std::string key, const stamp& at, const dns::message& m, std::size_t additionals_from);

  // The service named `instance` of the stored type `type`: the row (null when there is
  // none) as the database gave it, looked up there when not kept; nullopt when the lookup
  // failed (nothing is kept then).
  std::optional<std::shared_ptr<const olvane::service>> find_service(const std::string& instance,
                                                                     const dns::dname& type);

  // Drops every entry.
  void clear();


private:
  answer_cache() = default;
  void watch();
  void changed();

  static constexpr std::size_t max_entries = 4096;

  // Tells the cache when the hooks it registered go away (the database closed).
  struct hook_guard {
    answer_cache* cache;
    std::uint64_t generation;
    ~hook_guard();
  };


  std::vector<kavrone::scoped_operation> hooks_;
  std::uint64_t guard_generation_ = 0;
  bool watching_ = false;
  std::uint64_t tables_ = 0;
  std::unordered_map<std::string, std::shared_ptr<kept_reply>> replies_;
  std::unordered_map<std::string, std::shared_ptr<const olvane::service>> services_;
};

// The kept answer of one question.
struct kept_reply {
  answer_cache::stamp at;
  dns::rcode_t rcode = dns::rcode_t::ok;
  // The records are shared with the replies that carry them, never changed.
  std::vector<std::shared_ptr<dns::resource>> answers;
  std::vector<std::shared_ptr<dns::resource>> additionals;
  // The wire form by header variant (opcode, tc and rd of the question's message); the
  // id is patched in.
  std::unordered_map<std::uint64_t, kavrone::buffer> wire;
};

template <class Encode>
kavrone::buffer answer_cache::wire(kept_reply& entry, const dns::message& m, std::uint32_t shape, Encode encode) {
  // Only a message that holds exactly the kept records (none of the question's own, such
  // as its OPT) and the one question of its key has the kept wire form.
  if (m.questions.size() != 1 || !m.authorities.empty() || m.additionals.size() != entry.additionals.size() ||
      m.answers.size() != entry.answers.size() || m.rcode != entry.rcode || !m.qr || !m.aa || m.ra != m.rd) {
    return encode();
  }
  const std::uint64_t variant = std::uint64_t{shape} << 32 | static_cast<unsigned>(m.op) << 2 | (m.tc ? 2u : 0u) |
                                (m.rd ? 1u : 0u);
  auto it = entry.wire.find(variant);
  if (it == entry.wire.end()) {
    kavrone::buffer bytes = encode();
    if (bytes.size() < 2) return bytes;
    it = entry.wire.emplace(variant, std::move(bytes)).first;
  }
  kavrone::buffer bytes(it->second);
  bytes.data()[0] = static_cast<std::uint8_t>(m.id >> 8);
  bytes.data()[1] = static_cast<std::uint8_t>(m.id & 0xff);
  return bytes;
}

}  // namespace wab
