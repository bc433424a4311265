#pragma once
// The master's tag manager: keeps the stored tag objects in step with the tag names that
// rules (their service-tag and query-tag conditions), services, users and subnets use. It
// counts the references per name; a name's first reference creates its tag object when none
// is stored, and the last reference to a destructible name deletes it. Names that contain ':'
// or begin with '$' are not destructible: counted once, never deleted. Four predefined tags
// always exist.
//
//   server::tag_manager::initialize(master);   // once, at readiness: counts, then listens
//
// The state is process-wide and static; nothing creates an instance. Writes go through the
// given executor: tags are created and their flags corrected by save_object, and deleted by
// delete_row, so that synchronising clients hear of every removal.
//
// Run-loop thread only: the table and the listener handles are not locked.

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "../executor.h"
#include "libolvane/bit_vector.h"
#include "libolvane/rule.h"
#include "libolvane/tag.h"

namespace server {

class tag_manager {
public:
  tag_manager() = delete;

  struct refcount_entry {
    std::string name;
    bool destructible = false;
    // At least 1 for every entry in the table; never changes for a non-destructible one.
    std::uint32_t refcount = 1;
  };

  // Keyed by the exact name (bytes, letter case included).
  static std::unordered_map<std::string, refcount_entry>& refcounts();

  // "do not advertise", "group:olvane:administrators", "$guest", "subnet:224.0.0.251", with
  // the flags they must carry; made on first use.
  static const std::vector<olvane::tag>& predefined_tags();

  // Removes stored duplicates, makes the predefined tags present, counts every rule,
  // service, user and subnet, and registers the change listeners. The table must be empty
  // (at start, or after reset). `writer` must outlive the registration (until reset).
  static void initialize(executor& writer);
  // Makes the predefined `tag` present in the table (count 1) and stored with its flags.
  static void init_tag(const olvane::tag& tag);
  // One more reference to `name`: a new entry creates the stored tag when there is none, and
  // corrects a stored tag's flags that differ from those the name implies.
  static void increment_refcount(const std::string& name);
  // One reference less: at zero the entry goes and the stored tag is deleted. A name never
  // counted is logged at ERROR and changes nothing.
  static void decrement_refcount(const std::string& name);
  // Deletes every stored tag whose value repeats (exactly) that of a row of lower oid.
  static void remove_duplicates();
  // Unregisters the listeners, empties the table and forgets the writer.
  static void reset();

  // The tag names of the stored rule's conditions of subject service tags or query tags, as
  // a set over the tag vocabulary (names new to it are added). No "condition": none.
  static olvane::bit_vector rule_condition_tags(const olvane::rule& rule);
  // The stored tag whose value is exactly `value` (lowest oid); none when there is none or
  // the lookup failed.
  static std::optional<olvane::tag> find_stored_tag(const std::string& value);
};

}  // namespace server
