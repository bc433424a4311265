#pragma once
// Sets the readers' document limit for the length of a test and puts the previous one back.

#include <cstddef>

#include "kavrone/limits.h"

namespace kavrone::test {

class document_limit {
public:
  explicit document_limit(std::size_t bytes) : previous_(max_document_size()) { set_max_document_size(bytes); }
  ~document_limit() { set_max_document_size(previous_); }
  document_limit(const document_limit&) = delete;
  document_limit& operator=(const document_limit&) = delete;

private:
  std::size_t previous_;
};

}  // namespace kavrone::test
