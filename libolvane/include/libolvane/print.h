#pragma once
// A remote print provider: list its printers and ask it to print on one of them. Each
// operation travels as "/print/<method>" with a positional parameter array and answers with a
// positional result array (print_methods.h fixes them once):
//
//   auto p = olvane::make_print_stub(kavrone::uri("msgpackrpc+wss://provider:9631/msgpackrpc"));
//   p->printers([](kavrone::error_t code, const std::vector<olvane::service>& printers) {});
//
//   olvane::print::provider::bind(&impl);   // serves an implementation (not owned)
//
// Printers travel as their service records and carry their oids. Beside the provider lives
// the originator of a print job, print::source. Everything runs on the run-loop thread.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kavrone/error.h"
#include "kavrone/ip.h"
#include "kavrone/uri.h"
#include "libolvane/service.h"
#include "libolvane/user.h"

namespace kavrone::rpc {
class connection;
}

namespace olvane::print {

class provider {
public:
  using done_callback = std::function<void(kavrone::error_t)>;
  using printers_callback = std::function<void(kavrone::error_t, const std::vector<service>&)>;

  // Requests travel under this prefix.
  static constexpr std::string_view rpc_prefix = "/print/";

  // Travels as "lookup".
  virtual void printers(printers_callback cb) = 0;
  // The printer's record is all that travels: no job, no document.
  virtual void print(const service& printer, done_callback cb) = 0;

  // Binds both methods on the shared RPC manager for `impl`, which must outlive the binding;
  // binding again takes the new implementation.
  static void bind(provider* impl);

protected:
  // Never destroyed through the interface.
  ~provider() = default;
};

// Sends each call over one RPC connection, which may be empty: every call then logs "no
// connection" and completes at once with network error. Unlike the directory stub, its
// destruction leaves the connection open for its other holders, and calls under way stay
// pending on it; their replies reach the callbacks.
class stub final : public provider {
public:
  explicit stub(std::shared_ptr<kavrone::rpc::connection> connection);
  virtual ~stub();
  stub(const stub&) = delete;
  stub& operator=(const stub&) = delete;

  void printers(printers_callback cb) override;
  void print(const service& printer, done_callback cb) override;

private:
  std::shared_ptr<kavrone::rpc::connection> connection_;
};

// Who sent a print job and from where.
struct source {
  olvane::user user;
  kavrone::ip::address address;

  // "fingerprint://" + the user's name percent-escaped + "@" + the address's text, parsed:
  // scheme "fingerprint", user the escaped name, host the address. A guest (a user holding
  // the tag "$guest", when that tag has been named in this process) is named "SYSTEM". An
  // IPv6 address goes in without brackets, so the URL is what the parser makes of that.
  kavrone::uri url() const;
  // The user's name, with "@" and the domain after it when the domain is not empty.
  std::string user_name() const;
};

// The tag that marks guest users.
inline constexpr std::string_view guest_tag = "$guest";

}  // namespace olvane::print

namespace olvane {

// A stub over a connection of the kind registered for the URI's scheme; an unknown scheme
// (logged by the connection factory) or a connection that is not an RPC connection gives a
// stub without one.
std::shared_ptr<print::stub> make_print_stub(const kavrone::uri& uri);

}  // namespace olvane
