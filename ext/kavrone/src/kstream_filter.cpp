/*
 * Prints a filter state as its lower-case word; a value outside the four cases prints nothing and
 * leaves the stream as it was.
 */
#include "kavrone/stream_filter.h"

#include <ostream>

namespace kavrone::stream {

std::ostream& operator<<(std::ostream& os, filter::state_t state) {
  switch (state) {
    case filter::state_t::disconnected: return os << "disconnected";
    case filter::state_t::handshaking: return os << "handshaking";
    case filter::state_t::connected: return os << "connected";
    case filter::state_t::error: return os << "error";
  }
  return os;
}

}  // namespace kavrone::stream
