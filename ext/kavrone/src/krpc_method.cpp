#include "kavrone/rpc_method.h"

#include "kavrone/log.h"

namespace kavrone::rpc_method {

bool has_kind(const any& value, kind k) noexcept {
  switch (k) {
    case kind::string: return value.is_string();
    case kind::integer: return value.is_integer();
    case kind::boolean: return value.is_bool();
    case kind::array: return value.is_array();
    case kind::object: return value.is_object();
    case kind::blob: return value.is_blob();
    case kind::value: return true;
  }
  return false;
}

namespace detail {

void log_unanswerable(std::string_view path) {
  // A request has one response: a second answer would reach the peer under an id it has
  // already settled.
  KLOG_ERROR("% answered twice; the second answer is dropped", path);
}

void log_failed_call(error_t code, const std::string& message) { KLOG_ERROR("% (%)", static_cast<std::int32_t>(code), message); }

void log_no_connection() { KLOG_ERROR("no connection"); }

}  // namespace detail

}  // namespace kavrone::rpc_method
