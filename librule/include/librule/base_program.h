#pragma once
// The base rule program: the classes of working memory (queries, services, their attributes,
// rule switches, proposals, blocks, first answers, attribute updates), the message handlers
// that keep them consistent and count proposals and blocks into the environment's pair
// decisions (which turn them into query results, see rule_engine_linkage.h), and the fixed
// rules. The administrator's rules and the default rules only make proposals and blocks,
// under CLIPS's logical support, so that each goes by itself the moment what its rule
// matched stops holding; everything after that happens here. Two built-in rules join it in
// every role:
// olvane-services offers the system's own services, block-do-not-advertise-tag blocks every
// service tagged "do not advertise".
//
//   rule::clips_env env;
//   rule::load_initial_constructs(env);   // base program, both built-in rules, reset
//
// Runs on the run-loop thread (the built-in rules read the service table and the
// vocabularies).

#include <cstddef>
#include <string>
#include <vector>

#include "libolvane/bit_vector.h"

namespace rule {

class clips_env;

// The construct texts in load order: each class followed by its message handlers, the fixed
// rules last. Built once, read-only.
const std::vector<std::string>& base_constructs();

// The olvane-services rule for the service-type set `types` (positions in the id vocabulary).
std::string olvane_services_rule_text(const olvane::bit_vector& types);
// The block-do-not-advertise-tag rule for the one-tag set `tag` (positions in the tag
// vocabulary).
std::string do_not_advertise_rule_text(const olvane::bit_vector& tag);

// Builds olvane-services over the meta services of the system's own eight types, found by
// their names with the trailing dot ("_olvane-agent._tcp."); a type without a meta service
// is left out. False (logged) if CLIPS refuses it.
bool generate_olvane_service_rule(clips_env& env);
// Builds block-do-not-advertise-tag over the "do not advertise" tag's bit. False (logged)
// if CLIPS refuses it.
bool generate_do_not_advertise_rule(clips_env& env);

// Builds every base construct in order (one that fails is logged and skipped), then the two
// built-in rules. The number of constructs built.
std::size_t build_initial_constructs(clips_env& env);

// build_initial_constructs, then resets the environment. True when everything built.
bool load_initial_constructs(clips_env& env);

}  // namespace rule
