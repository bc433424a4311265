// The master's synchronisation methods over its data_sync_manager, and the trash entries
// that turn deletions into the removals a sync reports.

#include <memory>
#include <set>
#include <utility>

#include "../markers.h"
#include "../sync_token.h"
#include "kavrone/database.h"
#include "kavrone/log.h"
#include "kavrone/logical_clock.h"
#include "kavrone/runloop.h"
#include "master.h"

namespace server {

using kavrone::any;
using kavrone::error_t;

namespace {

any token_form(const sync_token& token) {
  any value;
  token.to_any(value);
  return value;
}

}  // namespace

void master::create_sync_token(const olvane::auth_token&, const std::vector<std::string>& scopes,
                               const kavrone::ip::address&, const kavrone::location&, text_callback cb) {
  std::set<std::string> scope_set;
  for (const auto& scope : scopes) {
    if (valid_scopes().count(scope) == 0) {
      KLOG_ERROR("invalid data scope % in scopes list", scope);
      cb(error_t::invalid_params, sync_token::null_token()->to_string());
      return;
    }
    scope_set.insert(scope);
  }
  const data_sync_token token(std::move(scope_set), 0);
  KLOG_CAT(markers::sync_tokens, "created sync token %", token_form(token));
  cb(error_t::ok, token.to_string());
}

void master::sync(const olvane::auth_token& caller, const std::string& text, sync_callback cb) {
  const std::shared_ptr<sync_token> token = sync_token::from_string(text);
  // A text that is no data token is refused as a bad token: invalid params would only make
  // the client send the same text again.
  if (token->type == sync_token::null_type) {
    KLOG_ERROR("null sync token");
    cb(error_t::bad_token, sync_token::null_token()->to_string(), any());
    return;
  }
  if (token->type != sync_token::data_type) {
    KLOG_ERROR("invalid sync token type %", static_cast<int>(token->type));
    cb(error_t::bad_token, sync_token::null_token()->to_string(), any());
    return;
  }
  KLOG_CAT(markers::sync_tokens, "sync with token %", token_form(*token));
  if (!is_administrator(caller)) {
    // The answer may come much later, when a change arrives: it is masked then.
    cb = [reply = std::move(cb)](error_t code, const std::string& next, const any& events) {
      any shown = events;
      hide_secrets(shown);
      reply(code, next, shown);
    };
  }
  data_sync(std::static_pointer_cast<data_sync_token>(token), std::move(cb));
}

void master::update_sync_token(const olvane::auth_token&, const std::string& text, const bool& add,
                               const std::string& scope, const kavrone::ip::address&, const kavrone::location&,
                               text_callback cb) {
  const std::shared_ptr<sync_token> token = sync_token::inflate(text);
  if (!token || token->type != sync_token::data_type) {
    KLOG_ERROR("invalid sync token");
    cb(error_t::bad_token, text);
    return;
  }
  KLOG_CAT(markers::sync_tokens, "update sync token with token %", token_form(*token));
  data_sync_manager::update_sync_token(std::static_pointer_cast<data_sync_token>(token), add, scope, std::move(cb));
}

// --- trash ---------------------------------------------------------------------------------

bool master::trash_deleted_object(any& record) {
  // A row without a record (a reservation never finalised) was never sent to anyone: there
  // is nothing to remove.
  const any& read = record;
  if (!read.is_object() || !read["table"].is_string() || read["table"].text().empty()) return true;
  record["__deleted_logical"] = kavrone::logical_clock::instance().increment_and_get();
  m_pending_trash.emplace_back(record);
  return true;
}

error_t master::deleted_rows_written() {
  std::vector<olvane::trash> entries;
  entries.swap(m_pending_trash);
  for (auto& entry : entries) {
    error_t saved = error_t::ok;
    save_object(entry, true).then([](any&&) {}, [&saved](std::error_code ec) { saved = kavrone::to_error_t(ec); });
    if (saved != error_t::ok) {
      KLOG_ERROR("unable to write the trash entry of %(%), status %: the delete is rolled back", entry.type,
                 entry.ooid, saved);
      return saved;
    }
  }
  return error_t::ok;
}

void master::setup_trash_handler() {
  KLOG_CAT(markers::master, "setting up trash handler...");
  olvane::object::deleted_object_handler = [this](any& record) { return trash_deleted_object(record); };
  // A delete made outside delete_row (a bare statement) still gets its trash entry, a turn
  // later; a delete that was rolled back gets none.
  m_trash_transactions = kavrone::database::manager::instance().add_transaction_listener([this](bool committed) {
    if (m_pending_trash.empty()) return;
    std::vector<olvane::trash> entries;
    entries.swap(m_pending_trash);
    if (!committed) return;
    KLOG_CAT(markers::master, "% trash entries written after their delete", entries.size());
    kavrone::runloop::shared().dispatch([this, entries = std::move(entries)]() mutable {
      for (auto& entry : entries) {
        save_object(entry, true).then([](any&&) {}, [oid = entry.ooid](std::error_code ec) {
          KLOG_ERROR("unable to write the trash entry of %, status %", oid, kavrone::to_error_t(ec));
        });
      }
    });
  });
}

}  // namespace server
