/*
 * Reduces a caller's address to the key its failures are counted under and asks the failure table
 * with that key whether another check may be made.
 */
#include "password_attempts.h"

#include <iterator>
#include <string>
#include <utility>

#include "kavrone/log.h"
#include "kavrone/rpc.h"

namespace server {

password_attempts& password_attempts::shared() {
  static password_attempts attempts;
  return attempts;
}

kavrone::ip::address password_attempts::caller(const kavrone::ip::address& fallback) {
  // The origin exists only during dispatch, so take the address before any asynchronous step;
  // later the fallback would be counted instead.
  const auto* origin = kavrone::rpc::manager::shared().current_origin();
  // A request from no socket shows 0.0.0.0: its client is the one the caller names.
  if (origin != nullptr && !origin->peer.address.is_unspecified()) return origin->peer.address;
  return fallback;
}

kavrone::ip::address password_attempts::key_of(const kavrone::ip::address& from) {
  if (!from.is_v6()) return from;
  const auto& b = from.bytes();
  bool mapped = b[10] == 0xff && b[11] == 0xff;
  for (std::size_t i = 0; i < 10 && mapped; ++i) mapped = b[i] == 0;
  if (mapped) return kavrone::ip::address(std::to_string(b[12]) + "." + std::to_string(b[13]) + "." +
                                          std::to_string(b[14]) + "." + std::to_string(b[15]));
  static const kavrone::ip::address prefix_64("ffff:ffff:ffff:ffff::");
  // 2001:db8:1:2::5 and 2001:db8:1:2::9 both give 2001:db8:1:2::.
  return from & prefix_64;
}

bool password_attempts::admit(const kavrone::ip::address& from) {
  // Must use the same key as failed(), or refusals would look up a different entry; the log names
  // the unreduced address.
  return table_.admit(key_of(from), [&from] {
    KLOG_WARNING("refusing password checks from %: % failed within a minute", from, max_failures);
  });
}

}  // namespace server
