#include "login.h"

#include <cstdio>
#include <utility>

#include "app.h"
#include "kavrone/json.h"
#include "kavrone/log.h"
#include "kavrone/machine.h"
#include "kavrone/notification.h"
#include "kavrone/runloop.h"
#include "libolvane/class_setup.h"
#include "libolvane/conductor.h"

namespace olvane {

void request_sync_token(const std::vector<std::string>& tables, task::token_reply_t reply) {
  app* application = app::current();
  if (!application) return;
  application->get([tables, reply = std::move(reply)](conductor& c, const auth_token& token) {
    // The login task ends at its login reply: the token it would ask for is not wanted.
    if (app* current = app::current(); !current || current->ending()) return;
    c.create_sync_token(
        token, tables, kavrone::ip::address::v4_any(), kavrone::machine::self().location(),
        [tables, reply](kavrone::error_t status, const std::string& text) {
          if (status != kavrone::error_t::ok) {
            // What comes back with a refusal is no token: synchronising with it would only
            // be refused in turn.
            KLOG_ERROR("create_sync_token failed with status %...retrying in % seconds", status,
                       sync_token_retry_ms / 1000);
            kavrone::runloop::shared().schedule_oneshot_timer(
                sync_token_retry_ms, [tables, reply](kavrone::runloop::event*) { request_sync_token(tables, reply); });
            return;
          }
          KLOG_INFO("got token: %", text);
          reply(text);
        });
  });
}

// The default of every task; only the login and sync tasks start the application, which
// asks for it.
void task::get(const std::string&, token_reply_t reply) { request_sync_token({}, std::move(reply)); }

// --- login --------------------------------------------------------------------------------

void login::run(reply_t) {
  if (app* application = app::current()) application->start();
}

void login::fallback_token(const kavrone::any&, fallback_reply_t reply) { reply(auth_token()); }

void login::finish(kavrone::error_t status, const user& u) {
  app* application = app::current();
  if (!application || application->ending()) return;
  if (status != kavrone::error_t::ok) {
    application->end(static_cast<kavrone::error_t>(-1));
    return;
  }
  const std::string text = kavrone::json::deflate(u.to_any());
  std::fprintf(stdout, "\n%s\n", text.c_str());
  std::fflush(stdout);
  application->end(kavrone::error_t::ok);
}

// --- sync ---------------------------------------------------------------------------------

void sync_task::run(reply_t) {
  app* application = app::current();
  if (!application) return;
  // Only synchronisation writes to the helper's database, so each committed change event is
  // one that a sync reply applied; a rolled-back reply publishes none.
  kavrone::notification::shared().subscribe(
      kavrone::notification::local_resource(), 0, database_change_event,
      [](const kavrone::any& event) {
        app* target = app::current();
        const kavrone::any& action = event["action"];
        if (!target || !action.is_integer()) return true;
        const kavrone::any& data = event["data"];
        switch (action.to_int64()) {
          case 0:
            target->object_was_added(data);
            break;
          case 1:
            target->object_was_updated(data);
            break;
          case 2:
            target->object_was_removed(data);
            break;
          default:
            break;
        }
        return true;
      },
      [this](kavrone::scoped_operation handle) { changes_ = std::move(handle); });
  application->start();
}

void sync_task::get(const std::string&, token_reply_t reply) { request_sync_token(tables_, std::move(reply)); }

void sync_task::fallback_token(const kavrone::any&, fallback_reply_t reply) { reply(auth_token()); }

// --- factories ----------------------------------------------------------------------------

std::shared_ptr<task> make_login(const std::string& text) { return std::make_shared<login>(text); }

std::shared_ptr<task> make_sync(const std::string& text, const std::vector<std::string>& tables) {
  return std::make_shared<sync_task>(text, tables);
}

}  // namespace olvane
