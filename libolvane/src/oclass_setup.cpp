// The list of persistent classes in their set-up order, and the set-up of all of them.
#include "libolvane/class_setup.h"

#include "kavrone/database.h"
#include "kavrone/log.h"
#include "libolvane/condition_template.h"
#include "libolvane/configuration.h"
#include "libolvane/host.h"
#include "libolvane/logger.h"
#include "libolvane/print_job.h"
#include "libolvane/rule.h"
#include "libolvane/service.h"
#include "libolvane/subnet.h"
#include "libolvane/tag.h"
#include "libolvane/trash.h"
#include "libolvane/user.h"

namespace olvane {

// The vector is built on the first call and every call returns that same object, so the reference
// stays good while the program runs. Each entry pairs a name, used in error reports, with the
// function that sets the class up.
const std::vector<class_entry>& persistent_classes() {
  // The fixed order: configuration, service, subnet, user, rule, message, host, tag,
  // condition_template, job, trash. A class joins here, in its place, once it exists.
  static const std::vector<class_entry> classes{
      {"olvane::configuration", &configuration::initialize_class},
      {"olvane::service", &service::initialize_class},
      {"olvane::subnet", &subnet::initialize_class},
      {"olvane::user", &user::initialize_class},
      {"olvane::rule", &rule::initialize_class},
      {"olvane::logger::message", &logger::message::initialize_class},
      {"olvane::host", &host::initialize_class},
      {"olvane::tag", &tag::initialize_class},
      {"olvane::condition_template", &condition_template::initialize_class},
      {"olvane::print::job", &print::job::initialize_class},
      {"olvane::trash", &trash::initialize_class},
  };
  return classes;
}

// Sets the classes up in the order given and stops at the first failure: classes before it stay
// set up and those after it are not tried. An empty list gives ok.
kavrone::error_t setup_database(const std::vector<class_entry>& classes) {
  auto& manager = kavrone::database::manager::instance();
  for (const auto& entry : classes) {
    // An entry without a function counts as a failure instead of being called.
    const bool initialized = entry.initialize && entry.initialize();
    // The manager is asked even when the class reports success, so an error it holds at this point
    // also ends the run.
    if (!initialized || manager.failed()) {
      KLOG_ERROR("setting up class % failed: %", entry.name, manager.error_string(manager.result_code()));
      return kavrone::error_t::database_error;
    }
  }
  return kavrone::error_t::ok;
}

}  // namespace olvane

// --- lookups ----------------------------------------------------------------------------

namespace olvane {

namespace {

// Runs `sql` with `oid` bound and hands its first row, if any, to `on_row`.
template <class OnRow>
query_result first_row_by_oid(const std::string& sql, std::uint64_t oid, OnRow on_row) {
  query_result result;
  statement_ptr stmt;
  result.error = query::detail::prepare(sql, {oid}, stmt);
  if (result.failed()) return result;
  // One step is enough, since at most the first row is wanted.
  switch (stmt->advance()) {
    case kavrone::database::statement::step_result::row:
      result.delivered = 1;
      on_row(*stmt);
      break;
    case kavrone::database::statement::step_result::error:
      result.error = stmt->last_error();
      break;
    // A missing row is not an error: on_row is not called and delivered is not set to 1, which is
    // how a caller tells absent from found.
    case kavrone::database::statement::step_result::done:
      break;
  }
  return result;
}

}  // namespace

query_result object::find_deflated(const object& of, kavrone::any& out) {
  // The table name becomes part of the SQL text, because a placeholder can stand for a value but
  // not for a table, so it must be a plain identifier. Only the oid is bound.
  if (!is_identifier(of.table())) return {0, kavrone::error_t::invalid_params};
  return first_row_by_oid("SELECT oid,deflated FROM " + of.table() + " WHERE oid=?;", of.oid,
                          [&](const kavrone::database::statement& row) { out = inflate_row(row); });
}

query_result object::find_logical_clocks(const std::string& table, std::uint64_t oid,
                                         const std::function<void(std::uint64_t, std::uint64_t, std::uint64_t)>& f) {
  if (!is_identifier(table)) return {0, kavrone::error_t::invalid_params};
  // The callback runs before this method returns, at most once, and not at all when no row has the
  // oid.
  return first_row_by_oid("SELECT oid,created_logical,modified_logical FROM " + table + " WHERE oid=?;", oid,
                          [&](const kavrone::database::statement& row) {
                            // The column numbers follow the order of the SELECT list, so the two
                            // must change together.
                            f(row.column_uint64(0), row.column_uint64(1), row.column_uint64(2));
                          });
}

}  // namespace olvane
