#pragma once
// The two tasks that run the helper as a client of a master, to check a machine's connection
// from the command line (the server starts neither):
//
//   olvaned_helper --login x          logs this machine in; writes "\n{user}\n" and ends with
//                                     0, or writes nothing and ends with -1 when refused
//   olvaned_helper --sync x a//b/     logs in, then follows the master's changes of tables
//                                     a and b for ever; standard output stays empty, every
//                                     applied change goes to standard error as "ADD: ",
//                                     "UPDATE: " or "REMOVE: " and its record, secrets "***"
//
// Finding the master, logging in and synchronising are the object library's
// (olvane::application); these tasks answer its hooks through the helper's app. A refused
// machine login is answered with an empty fallback token, so the app ends the process with
// -1 before anything is written. Neither task has a time limit of its own: while no master
// answers, the process waits.
//
// Everything runs on the run-loop thread.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kavrone/any.h"
#include "kavrone/error.h"
#include "kavrone/scoped_operation.h"
#include "libolvane/user.h"
#include "tasks.h"

namespace olvane {

// The pause before a failed create_sync_token is asked again.
inline constexpr std::uint64_t sync_token_retry_ms = 5000;

// Asks the master, once logged in, for a sync token covering `tables` (none: the default
// scope) with this machine's location, and hands its text to `reply`. A failed request is
// asked again after sync_token_retry_ms rather than passing a failure's text on as a token.
void request_sync_token(const std::vector<std::string>& tables, task::token_reply_t reply);

class login : public task {
public:
  explicit login(const std::string& text) : text_(text) {}
  // The text given with --login; nothing reads it.
  const std::string& text() const noexcept { return text_; }

  // Starts the application, which logs in; finish() ends the process (app::end).
  void run(reply_t reply) override;
  // An empty token, which the application does not accept: a refused login ends with -1.
  void fallback_token(const kavrone::any& request, fallback_reply_t reply) override;
  // Status 0: "\n" and the user's JSON line on standard output, then the end with 0.
  // Any other status: nothing written, the end with -1.
  void finish(kavrone::error_t status, const user& u) override;

private:
  std::string text_;
};

// olvane::sync names the library's synchronisation functions, so the task takes this name.
class sync_task : public task {
public:
  sync_task(const std::string& text, const std::vector<std::string>& tables) : text_(text), tables_(tables) {}
  // The first text given with --sync; nothing reads it.
  const std::string& text() const noexcept { return text_; }
  // The tables of the second text, without empty names.
  const std::vector<std::string>& tables() const noexcept { return tables_; }

  // Hands each applied change to the app's change hooks, then starts the application. Never
  // replies: the process runs until it is stopped from outside.
  void run(reply_t reply) override;
  // A sync token for tables().
  void get(const std::string& ignored, token_reply_t reply) override;
  // As for login: a refused login ends with -1.
  void fallback_token(const kavrone::any& request, fallback_reply_t reply) override;

private:
  std::string text_;
  std::vector<std::string> tables_;
  // The subscription to the local database's change events, held for the process.
  kavrone::scoped_operation changes_;
};

}  // namespace olvane
