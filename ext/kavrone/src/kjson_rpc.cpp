// The JSON-RPC connection: compact JSON text in WebSocket text frames.

#include <string_view>

#include "kavrone/log.h"
#include "kavrone/log_categories.h"
#include "kavrone/rpc.h"
#include "krpc_connection_kind.h"

namespace kavrone::json::rpc {

namespace cat = kavrone::log::categories;
namespace detail = kavrone::rpc::detail;

namespace {

constexpr const char* kind = "jsonrpc";

const detail::registration<connection> schemes("jsonrpc", false,
                                                []() -> const log::marker& { return cat::connection_rpc_json; }, kind);

}  // namespace

}  // namespace kavrone::json::rpc

void kavrone::rpc::detail::link_json_rpc() {}

namespace kavrone::json::rpc {

connection::connection(const uri& destination) : kavrone::rpc::connection(destination), parser_(message_) {
  // Every completed message is dispatched once, as it completes, so a frame with two
  // messages dispatches both and a frame that completes none dispatches nothing.
  parser_.handler = [this](any& completed) {
    any message = std::move(completed);
    completed.clear();
    detail::dispatch_from(shared_from_this(), message);
  };
  KLOG_CAT(cat::connection_rpc_json, "this = %", static_cast<const void*>(this));
}

connection::connection(ip::tcp::socket&& accepted) : kavrone::rpc::connection(std::move(accepted)), parser_(message_) {
  parser_.handler = [this](any& completed) {
    any message = std::move(completed);
    completed.clear();
    detail::dispatch_from(shared_from_this(), message);
  };
  KLOG_CAT(cat::connection_rpc_json, "this = %", static_cast<const void*>(this));
}

connection::~connection() { KLOG_CAT(cat::connection_rpc_json, "this = %", static_cast<const void*>(this)); }

bool connection::process(buffer& bytes) {
  // Handlers may drop the last outside reference; the parser must outlive this call.
  const auto self = weak_from_this().lock();
  if (!self) return true;
  if (parser_.process(bytes.data(), static_cast<std::size_t>(bytes.size())) != 0) {
    KLOG_ERROR("unable to process JSON encoded rpc message");
  }
  return true;
}

buffer connection::encode(const any& message) { return buffer(std::string_view(json::deflate(message))); }

}  // namespace kavrone::json::rpc
