#pragma once
// Words a refusal more precisely than its code, for operations whose completion carries only
// a code (the table-driven methods of rpc_method.h build their error from the code alone).
// While a detail lives, rpc::make_error(code) for its code gives the message
// "<to_string(code)>: <text>"; any other code keeps its plain message.
//
//   {
//     kavrone::rpc::error_detail detail(kavrone::error_t::invalid_params, "member \"port\" ...");
//     reply(kavrone::error_t::invalid_params, 0, 0);   // the reply built inside says so
//   }
//
// Run-loop thread only; a detail made inside another's life hides it until it ends.

#include <string>

#include "kavrone/error.h"

namespace kavrone::rpc {

class error_detail {
public:
  error_detail(error_t code, std::string text);
  ~error_detail();
  error_detail(const error_detail&) = delete;
  error_detail& operator=(const error_detail&) = delete;

  // The text for `code` of the innermost living detail; null when there is none for it.
  static const std::string* current(error_t code) noexcept;

private:
  error_t code_;
  std::string text_;
  const error_detail* outer_;
};

}  // namespace kavrone::rpc
