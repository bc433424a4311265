/*
 * Connects conductor implementations to the places that call them, and converts revisions to and
 * from their record form. Binding enters an implementation in a process-wide map under its type
 * and attaches its remote methods; a local lookup then finds it in that map. Until something is
 * bound there is no map, and lookups give null.
 */
#include "libolvane/conductor.h"

#include "oconductor_log.h"

#include <memory>
#include <unordered_map>

#include "libolvane/conductor_methods.h"
#include "libolvane/rpc_codecs.h"

namespace olvane {

revision::revision(const kavrone::any& value)
    : timestamp(rpc_method::seconds_time::read(value["timestamp"])),
      author(value["author"].to_uint64()),
      head(value["head"].to_uint64()),
      diffs(value["diffs"]) {}

// The member names must stay those the constructor reads, so that a revision survives the round
// trip.
kavrone::any revision::to_any() const {
  kavrone::any out = kavrone::any::object();
  rpc_method::seconds_time::write(out["timestamp"], timestamp);
  out["author"] = author;
  out["head"] = head;
  out["diffs"] = diffs;
  return out;
}

namespace log_markers {
kavrone::log::marker& application = kavrone::log::declare_category(kavrone::log::marker::root(), "application");
kavrone::log::marker& sync = kavrone::log::declare_category(kavrone::log::marker::root(), "sync");
}  // namespace log_markers

void conductor::type_check_failed(std::string_view method) {
  if (method == "create_sync_token") KLOG_CAT(log_markers::sync, "in binding for create_sync_token: failed type check");
}

namespace {

// Created by the first bind; entries stay until the process ends.
std::unique_ptr<std::unordered_map<dns::dname, conductor*>> registry;

}  // namespace

conductor::pointer conductor::find_local(const dns::dname& type) {
  if (!registry) return pointer(nullptr, [](conductor*) {});
  const auto found = registry->find(type);
  if (found == registry->end()) return pointer(nullptr, [](conductor*) {});
  // The role owns its implementation: releasing this pointer must not destroy it.
  return pointer(found->second, [](conductor*) {});
}

void conductor::bind(conductor* impl, const dns::dname& type, std::uint16_t port) {
  static_cast<void>(port);
  if (!registry) registry = std::make_unique<std::unordered_map<dns::dname, conductor*>>();
  // An existing entry is not replaced: for a type bound twice, find_local keeps returning the
  // first implementation.
  registry->emplace(type, impl);
  // The pointer is null because only its type matters, to select the method table.
  rpc_method::bind_all(static_cast<conductor_methods::table*>(nullptr), impl);
}

}  // namespace olvane
