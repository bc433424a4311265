#pragma once
// One loaded administrator rule: its condition tree with what the engine needs to manage its
// CLIPS side, namely the identifier under which its defrule and its rule switch live
// (clips_name + "_" + oid + "_" + revision: "Printers_42_3"), the defrule text, a revision
// counter and whether the last load succeeded. A change of the rule is a new revision under
// a new identifier, loaded beside the previous one, which goes only once the new one stands.
//
//   rule::rule_state state(42, stored_rule);   // nothing in CLIPS yet
//   state.load_rule();                         // defrule and switch [Printers_42_0]
//   state.update_rule(rule::rule_spec(changed));
//
// All CLIPS work goes through rule::rule_engine::instance().env; run-loop thread only.

#include <cstdint>
#include <string>

#include "libolvane/rule.h"
#include "librule/stored_rule.h"

namespace rule {

class rule_state : public rule_spec {
public:
  // Nothing is sent to CLIPS; rule_id and text are computed.
  rule_state(std::uint64_t oid, const olvane::rule& rule, std::uint64_t revision = 0);
  rule_state(std::uint64_t oid, const rule_spec& spec, std::uint64_t revision = 0);

  // rule_id from clips_name, oid and revision.
  void make_rule_id();
  // text from the condition tree under rule_id; empty when it cannot be generated.
  void generate_text();

  // Builds the defrule and, when it built, makes the switch [rule_id] (active TRUE when
  // enabled, FALSE when not). A defrule that does not build leaves nothing behind: CLIPS's
  // reason is logged through the router, and no switch is made. Returns `loaded`.
  bool load_rule();
  // load_rule in two halves, for loading many rules at once: every defrule first, then every
  // switch. build_rule builds the defrule (false, logged, when it does not build);
  // make_switch makes the switch of a built defrule and removes the defrule when that fails.
  // Both return `loaded`.
  bool build_rule();
  bool make_switch();
  // Flips the switch, and the enabled flag when the switch exists (logged when not).
  void toggle_enabled();
  // Marks the switch "ZOMBIE" (the base program deletes it and the rule's proposals at the
  // next run) and removes the defrule.
  void unload_rule();
  static void unload_rule(const std::string& name, const std::string& rule_id);
  // Brings the state and CLIPS in line with a changed rule: nothing for the same rule, a
  // toggle when only enabled differs, else the next revision is loaded, run once when
  // enabled (so that what both revisions allow is never withdrawn), then the previous one is
  // unloaded. False when the new revision does not load: the previous revision stays
  // loaded and running, and the state stays on it.
  bool update_rule(const rule_spec& next);

  std::uint64_t oid = 0;
  std::uint64_t revision = 0;
  bool loaded = true;
  std::string rule_id;
  std::string text;
};

}  // namespace rule
