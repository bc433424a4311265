#pragma once
// A stream filter that takes what a connection writes in place of the wire, so that a fuzz
// target can drive a server connection without a socket peer and read its answers.

#include <string>
#include <utility>
#include <vector>

#include "kavrone/buffer.h"
#include "kavrone/stream_filter.h"

namespace fuzz {

class capture final : public kavrone::stream::filter {
public:
  explicit capture(std::string& into) : into_(into) {}
  const std::string& name() const override {
    static const std::string n = "capture";
    return n;
  }
  state_t state() const override { return state_t::connected; }
  state_t send(kavrone::buffer& in, kavrone::buffer&) override {
    into_.append(reinterpret_cast<const char*>(in.data()), in.size());
    return state_t::connected;
  }
  state_t recv(std::vector<kavrone::buffer>& in, kavrone::buffer&, std::vector<kavrone::buffer>& delivered) override {
    delivered = std::move(in);
    return state_t::connected;
  }
  void reset() override {}

private:
  std::string& into_;
};

}  // namespace fuzz
