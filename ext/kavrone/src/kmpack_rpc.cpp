// The msgpack-RPC connection: one msgpack map per WebSocket frame, sent in binary frames.

#include "kavrone/log.h"
#include "kavrone/log_categories.h"
#include "kavrone/mpack.h"
#include "kavrone/rpc.h"
#include "krpc_connection_kind.h"

namespace kavrone::mpack::rpc {

namespace cat = kavrone::log::categories;
namespace detail = kavrone::rpc::detail;

namespace {

constexpr const char* kind = "msgpack";

// Binary frames: msgpack is not UTF-8, and strict peers close on text frames that are not.
const detail::registration<connection> schemes("msgpackrpc", true,
                                                []() -> const log::marker& { return cat::connection_rpc_msgpack; }, kind);

}  // namespace

}  // namespace kavrone::mpack::rpc

void kavrone::rpc::detail::link_msgpack_rpc() {}

namespace kavrone::mpack::rpc {

connection::connection(const uri& destination) : kavrone::rpc::connection(destination) {
  KLOG_CAT(cat::connection_rpc_msgpack, "this = %", static_cast<const void*>(this));
}

connection::connection(ip::tcp::socket&& accepted) : kavrone::rpc::connection(std::move(accepted)) {
  KLOG_CAT(cat::connection_rpc_msgpack, "this = %", static_cast<const void*>(this));
}

connection::~connection() { KLOG_CAT(cat::connection_rpc_msgpack, "this = %", static_cast<const void*>(this)); }

bool connection::process(buffer& bytes) {
  const auto self = weak_from_this().lock();
  if (!self) return true;
  message_.clear();
  if (read_value(message_, bytes.data(), static_cast<std::size_t>(bytes.size())) != error_t::ok) {
    KLOG_ERROR("unable to process msgpack encoded rpc message");
    return true;
  }
  any message = std::move(message_);
  message_.clear();
  detail::dispatch_from(self, message);
  return true;
}

buffer connection::encode(const any& message) { return deflate(message); }

}  // namespace kavrone::mpack::rpc
