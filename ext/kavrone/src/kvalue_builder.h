#pragma once
// Builds values from the events of a reader (the JSON parser, the msgpack visitor): open an
// array or object, add a key, add a value, close. Both readers share it, so that they nest
// and bound values alike; they differ only in what they do at the top level and on failure.
//
// The elements of the open arrays and the members of the open objects wait on two stacks,
// innermost last. A container is made when it closes, at its full size, and moved into its
// parent: growing it while it is read, or copying it into its parent, would cost its size
// again at every level.
//
// The builder refuses nesting deeper than max_nesting_depth and a document whose value
// would take more than its limit (see max_document_size): every value counts sizeof(any),
// every member its key and its node, every string and blob its bytes. The count is kept for
// the whole document, whatever is closed within it, and starts again with the next one.

#include <cstddef>
#include <iterator>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "kavrone/any.h"
#include "kavrone/limits.h"

namespace kavrone::detail {

class value_builder {
public:
  struct frame {
    bool object;
    // The object's last member still waits for its value.
    bool key_pending;
    // Where its elements or members begin on the stack of its sort.
    std::size_t first;
  };

  // What a member costs beyond its key and its value: its node and its slot in the table.
  static constexpr std::size_t member_cost = sizeof(std::pair<const std::string, any>) + 2 * sizeof(void*) - sizeof(any);

  explicit value_builder(std::size_t limit) noexcept : limit_(limit) {}

  bool empty() const noexcept { return frames_.empty(); }
  const std::vector<frame>& frames() const noexcept { return frames_; }
  // True once a step has been refused for the size of the document.
  bool over_limit() const noexcept { return held_ > limit_; }
  bool too_deep() const noexcept { return frames_.size() >= max_nesting_depth; }

  // Drops what is half built and starts the count again.
  void clear() noexcept {
    frames_.clear();
    elements_.clear();
    members_.clear();
    held_ = 0;
  }
  void set_limit(std::size_t limit) noexcept { limit_ = limit; }

  // False when the container would nest too deep or the document grows past the limit.
  bool open(bool object) {
    if (too_deep() || !charge(sizeof(any))) return false;
    frames_.push_back(frame{object, false, object ? members_.size() : elements_.size()});
    return true;
  }

  // A member of the innermost container, which is an object; its value comes next. The
  // member is made now, so that its key is copied once, straight into place.
  bool key(std::string_view name) {
    if (!charge(member_cost + name.size())) return false;
    members_.push_back(any::object_t::make_node(name));
    frames_.back().key_pending = true;
    return true;
  }

  // Adds a value to the innermost container; there must be one. A value for an object whose
  // member has no key goes under the empty key. False when the document grows past the
  // limit (the value is then dropped).
  template <class T>
  bool add(T&& value) {
    if constexpr (std::is_convertible_v<T&&, std::string_view>) {
      if (!charge(sizeof(any) + std::string_view(value).size())) return false;
    } else {
      if (!charge(sizeof(any))) return false;
    }
    place(std::forward<T>(value));
    return true;
  }

  // A blob's bytes count like a string's.
  bool add_bytes(const char* bytes, std::size_t size) {
    if (!charge(sizeof(any) + size)) return false;
    place(any(buffer(bytes, size, size)));
    return true;
  }

  // Closes the innermost container. When it was the outermost, it is moved into `done`,
  // the count starts again and the result is true; otherwise it joins its parent.
  bool close(any& done) {
    const frame top = frames_.back();
    any made = build(top, top.object ? members_.size() : elements_.size());
    frames_.pop_back();
    if (frames_.empty()) {
      done = std::move(made);
      held_ = 0;
      return true;
    }
    place(std::move(made));
    return false;
  }

  // The outermost container as far as it was read, for a reader that keeps a part on
  // failure: its members or elements up to where the next open container of its sort
  // begins, without a member whose value was still being read. Clears the builder.
  any outermost_part() {
    const frame outer = frames_.front();
    std::size_t end = outer.object ? members_.size() : elements_.size();
    for (std::size_t i = 1; i < frames_.size(); ++i) {
      if (frames_[i].object == outer.object) {
        end = frames_[i].first;
        break;
      }
    }
    if (outer.object && outer.key_pending) --end;
    any made = build(outer, end);
    clear();
    return made;
  }

private:
  bool charge(std::size_t bytes) noexcept {
    held_ += bytes;
    return held_ <= limit_;
  }

  template <class T>
  void place(T&& value) {
    frame& top = frames_.back();
    if (!top.object) {
      elements_.emplace_back(std::forward<T>(value));
      return;
    }
    if (top.key_pending) {
      // The member was made with its key and a null value, which has nothing to release:
      // the value is made in its place rather than made apart and moved in.
      top.key_pending = false;
      ::new (&members_.back().value()) any(std::forward<T>(value));
      return;
    }
    members_.push_back(any::object_t::make_node(std::string_view()));
    members_.back().value() = any(std::forward<T>(value));
  }

  // Makes the container of `f` from the entries [f.first, end) of its stack and takes them
  // off the stack.
  any build(const frame& f, std::size_t end) {
    if (f.object) {
      any::object_t members;
      // The first of two equal keys keeps its value: later ones stay in their nodes and go.
      members.adopt(members_.data() + f.first, members_.data() + end);
      members_.erase(members_.begin() + static_cast<std::ptrdiff_t>(f.first),
                     members_.begin() + static_cast<std::ptrdiff_t>(end));
      return any(std::move(members));
    }
    const auto first = elements_.begin() + static_cast<std::ptrdiff_t>(f.first);
    const auto last = elements_.begin() + static_cast<std::ptrdiff_t>(end);
    any made(any::array_t(std::make_move_iterator(first), std::make_move_iterator(last)));
    elements_.erase(first, last);
    return made;
  }

  std::vector<frame> frames_;
  std::vector<any> elements_;
  std::vector<any::object_t::node> members_;
  // What the document's value takes so far, as counted above.
  std::size_t held_ = 0;
  std::size_t limit_;
};

}  // namespace kavrone::detail
