// What the master sets right in its tags and rules at start: the flags and empty values of
// stored tags, the multicast-DNS printer rule that older versions generated, and the
// condition templates of the rule editor, replaced by those this program defines.
//
// Every removal goes through the executor's delete_row, so that it leaves the trash entry
// from which synchronising clients learn of it.
//
// Run-loop thread only.

#include <optional>
#include <string>
#include <vector>

#include "../markers.h"
#include "kavrone/database.h"
#include "kavrone/log.h"
#include "libolvane/condition_template.h"
#include "libolvane/rule.h"
#include "libolvane/tag.h"
#include "librule/rule_engine.h"
#include "master.h"
#include "tag_manager.h"

namespace server {

using kavrone::error_t;

namespace {

constexpr const char* mDNS_print_rule_name = "Printer Sharing (mDNS)";
constexpr const char* printer_type = "_ipp._tcp.";

error_t save_status(kavrone::promise<kavrone::any> saved) {
  error_t status = error_t::ok;
  saved.then([](kavrone::any&&) {}, [&status](std::error_code ec) { status = kavrone::to_error_t(ec); });
  return status;
}

}  // namespace

void master::kill_mDNS_print_rule(executor& writer) {
  std::optional<olvane::rule> found;
  const auto read = olvane::rule::find_like("name", mDNS_print_rule_name, [&](const olvane::rule& r) { found = r; });
  if (read.failed()) {
    KLOG_ERROR("looking up rule '%' failed, status %", mDNS_print_rule_name, read.error);
    return;
  }
  if (!found) {
    KLOG_CAT(markers::master, "rule '%' not found", mDNS_print_rule_name);
    return;
  }
  if (!rule::rule_engine::is_default_mDNS_rule(printer_type, *found)) {
    KLOG_CAT(markers::master, "found rule named '%' (oid %), but not recognized as original", found->name,
             found->oid);
    return;
  }
  KLOG_CAT(markers::master, "found rule '%' (oid %), deleting", found->name, found->oid);
  if (found->oid == 0) return;
  if (const error_t e = writer.delete_row(olvane::rule::table_name(), found->oid); e != error_t::ok)
    KLOG_ERROR("deleting rule '%' (oid %) failed, status %", found->name, found->oid, e);
}

void master::force_tag_integrity(executor& writer) {
  std::vector<olvane::tag> tags;
  const auto read = olvane::object::for_each<olvane::tag>([&](const olvane::tag& t) { tags.push_back(t); });
  if (read.failed()) KLOG_ERROR("reading the tag table failed, status %", read.error);
  for (auto& t : tags) {
    if (t.value.empty()) {
      KLOG_ERROR("deleting empty tag value, oid %", t.oid);
      if (t.oid == 0) continue;
      if (const error_t e = writer.delete_row(olvane::tag::table_name(), t.oid); e != error_t::ok)
        KLOG_ERROR("deleting tag % failed, status %", t.oid, e);
      continue;
    }
    // The predefined tags carry fixed flags; any other follows its name.
    olvane::tag required(t.value);
    for (const auto& known : tag_manager::predefined_tags()) {
      if (known.value == t.value) required = known;
    }
    if (t.destructible == required.destructible && t.visible == required.visible) continue;
    KLOG_CAT(markers::master, "tag '%' (oid %): flags destructible=%, visible=% set to destructible=%, visible=%",
             t.value, t.oid, t.destructible, t.visible, required.destructible, required.visible);
    t.destructible = required.destructible;
    t.visible = required.visible;
    if (const error_t e = save_status(writer.save_object(t, true)); e != error_t::ok)
      KLOG_ERROR("saving tag '%' (oid %) failed, status %", t.value, t.oid, e);
  }
}

void master::setup_condition_templates() {
  std::vector<olvane::condition_template> stored;
  const auto read = olvane::object::for_each<olvane::condition_template>(
      [&](const olvane::condition_template& t) { stored.push_back(t); });
  if (read.failed()) {
    KLOG_ERROR("reading the condition templates failed, status %: they stay as they are", read.error);
    return;
  }
  // All or nothing: a failure keeps the templates of the last start rather than none.
  auto& manager = kavrone::database::manager::instance();
  kavrone::database::transaction tx(manager);
  if (!tx) {
    KLOG_ERROR("replacing the condition templates failed, status %", tx.error());
    return;
  }
  for (const auto& t : stored) {
    if (const error_t e = delete_row(olvane::condition_template::table_name(), t.oid);
        e != error_t::ok && e != error_t::not_exist) {
      KLOG_ERROR("deleting condition template % failed, status %: the templates stay as they are", t.oid, e);
      return;
    }
  }
  for (const auto& definition : rule::rule_engine::condition_templates()) {
    kavrone::any record;
    definition.to_any(record);
    olvane::condition_template t(std::move(record));
    if (const error_t e = save_status(save_object(t, false)); e != error_t::ok) {
      KLOG_ERROR("saving condition template % failed, status %: the templates stay as they are",
                 definition.subject_label, e);
      return;
    }
  }
  if (const error_t e = tx.commit(); e != error_t::ok)
    KLOG_ERROR("replacing the condition templates failed, status %", e);
}

}  // namespace server
