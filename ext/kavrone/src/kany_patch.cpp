// Differences and patches of values, and sanitising of their strings.
//
// A patch is all or nothing: every change an operation makes is recorded in an undo log
// (the previous value is moved there, never copied), and a failure replays the log
// backwards. Operations check everything they can before they change anything, so a
// single operation that fails has usually nothing to undo; "move" is the exception, as it
// takes its source out before it knows whether the destination still fits.

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kavrone/any.h"
#include "kavrone/json.h"  // the inserter that shows a value in a log line
#include "kavrone/log.h"

namespace kavrone {

namespace {

constexpr const char* apply_function = "kavrone::any::apply";
constexpr const char* patch_function = "kavrone::any::patch";

// Logs under a fixed function name: the reason must name the public operation, not the
// helper that found the fault.
template <class... Args>
std::error_code rejected(const char* function, int line, const char* format, const Args&... args) {
  if (log::level() >= log::error) {
    try {
      log::put(log::error, __FILE__, function, line, format, args...);
    } catch (...) {
      log::logging_exception(function, line);
    }
  }
  return std::make_error_code(std::errc::invalid_argument);
}

#define KANY_REJECT(...) return rejected(apply_function, __LINE__, __VA_ARGS__)

// --- paths ---------------------------------------------------------------------------

// The pieces of a non-empty path: one leading "/" is optional, every other "/" cuts, and
// empty pieces are kept (they name the empty key), so "/" is the empty key and "/a//b"
// has three pieces.
class path_reader {
public:
  explicit path_reader(std::string_view path) : rest_(path) {
    if (!rest_.empty() && rest_.front() == '/') rest_.remove_prefix(1);
  }

  // The next piece with "~1" read as "/" and "~0" as "~"; false after the last one.
  bool next(std::string& piece) {
    if (done_) return false;
    const std::size_t cut = rest_.find('/');
    std::string_view raw = rest_.substr(0, cut);
    if (cut == std::string_view::npos) {
      done_ = true;
    } else {
      rest_.remove_prefix(cut + 1);
    }
    piece.clear();
    if (raw.find('~') == std::string_view::npos) {
      piece.assign(raw);
      return true;
    }
    // One pass gives what replacing every "~1" and then every "~0" gives: neither
    // replacement can make a new escape.
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '~' && i + 1 < raw.size() && (raw[i + 1] == '0' || raw[i + 1] == '1')) {
        piece.push_back(raw[i + 1] == '0' ? '~' : '/');
        ++i;
      } else {
        piece.push_back(raw[i]);
      }
    }
    return true;
  }

  bool at_end() const noexcept { return done_; }

private:
  std::string_view rest_;
  bool done_ = false;
};

// An array position read as strtol reads a number: leading blanks, one sign, the digits up
// to the first other character ("1x" is 1, "01" is 1). False when there are no digits, the
// number is negative or it does not fit in 32 bits.
bool read_index(std::string_view text, std::size_t& index) noexcept {
  std::size_t i = 0;
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; };
  while (i < text.size() && blank(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  const std::size_t first = i;
  std::uint64_t value = 0;
  constexpr std::uint64_t limit = std::numeric_limits<std::int32_t>::max();
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + static_cast<std::uint64_t>(text[i] - '0');
    if (value > limit + 1) return false;
  }
  if (i == first) return false;
  if (negative) {
    if (value != 0) return false;  // "-0" is 0; every other negative names nothing
  } else if (value > limit) {
    return false;
  }
  index = static_cast<std::size_t>(value);
  return true;
}

// Where a path leads. The parent is the container of the last lookup; it exists when every
// piece but the last named something, whatever the last one did.
struct location {
  enum class kind_t : std::uint8_t { nothing, member, element, end };

  any* parent = nullptr;
  kind_t kind = kind_t::nothing;  // what the last piece named in the parent
  any* target = nullptr;          // the member or element named
  std::size_t index = 0;          // the element's position; the array's size for "-"
  std::string last;               // the last piece
  bool through_watch = false;     // the parent or one of its ancestors is the watched value

  bool found() const noexcept { return kind != kind_t::nothing; }
};

any* child_of(any& node, const std::string& piece) {
  if (node.is_object()) {
    const any& member = std::as_const(node)[std::string_view(piece)];
    // A missed lookup gives the shared null; a present member, null or not, is itself.
    return &member == &any::null() ? nullptr : const_cast<any*>(&member);
  }
  if (node.is_array()) {
    // "-" is only a place to put a new element: nothing lies beyond it to walk into.
    std::size_t index = 0;
    if (!read_index(piece, index) || index >= node.size()) return nullptr;
    return node.begin() + index;
  }
  return nullptr;
}

// Resolves a non-empty path. `watch` is a value whose presence on the way to the parent is
// reported (a move must not put a value inside itself).
location resolve(any& document, std::string_view path, const any* watch = nullptr) {
  location where;
  path_reader reader(path);
  std::string piece;
  any* node = &document;
  bool through = false;
  while (reader.next(piece)) {
    through = through || node == watch;
    if (!reader.at_end()) {
      node = child_of(*node, piece);
      if (!node) return where;
      continue;
    }
    where.parent = node;
    where.through_watch = through;
    if (node->is_object()) {
      any* member = child_of(*node, piece);
      if (member) {
        where.kind = location::kind_t::member;
        where.target = member;
      }
    } else if (node->is_array()) {
      std::size_t index = 0;
      if (piece == "-") {
        where.kind = location::kind_t::end;
        where.index = node->size();
      } else if (read_index(piece, index) && index < node->size()) {
        where.kind = location::kind_t::element;
        where.index = index;
        where.target = node->begin() + index;
      }
    }
    where.last = std::move(piece);
  }
  return where;
}

// --- undo log ------------------------------------------------------------------------

// One change to take back. The place is found again from the operation's path (pointers
// would not survive a later operation that grows an enclosing array).
struct undo_step {
  enum class action_t : std::uint8_t {
    restore_root,    // the whole document was replaced: put `old` back
    erase_member,    // a member was added
    put_member,      // a member was replaced or removed: put `old` back under the key
    erase_element,   // an element was inserted at `index`
    put_element,     // the element at `index` was replaced
    insert_element,  // the element at `index` was removed
  };

  action_t action;
  std::string_view path;  // the operation's own text: the patch outlives the undo
  std::size_t index = 0;
  any old;
  // The value to put back is the one the previous undo step took out (a move's source).
  bool from_carry = false;
};

using undo_log = std::vector<undo_step>;

// Replays the log backwards. Each step takes the value it displaces into `carry`, so that a
// move's source can be put back with the value its destination held.
void undo(any& document, undo_log& log) {
  any carry;
  for (auto step = log.rbegin(); step != log.rend(); ++step) {
    any value = step->from_carry ? std::move(carry) : std::move(step->old);
    if (step->action == undo_step::action_t::restore_root) {
      carry = std::move(document);
      document = std::move(value);
      continue;
    }
    location where = resolve(document, step->path);
    if (!where.parent) continue;  // cannot happen: the log replays the exact states
    any& parent = *where.parent;
    switch (step->action) {
      case undo_step::action_t::erase_member:
        if (where.target) {
          carry = std::move(*where.target);
          parent.erase(std::string_view(where.last));
        }
        break;
      case undo_step::action_t::put_member:
        if (where.target) {
          carry = std::move(*where.target);
          *where.target = std::move(value);
        } else {
          parent[std::move(where.last)] = std::move(value);
        }
        break;
      case undo_step::action_t::erase_element:
        if (step->index < parent.size()) {
          carry = std::move(parent.begin()[step->index]);
          parent.erase(step->index);
        }
        break;
      case undo_step::action_t::put_element:
        if (step->index < parent.size()) {
          carry = std::move(parent.begin()[step->index]);
          parent.begin()[step->index] = std::move(value);
        }
        break;
      case undo_step::action_t::insert_element:
        if (step->index <= parent.size()) {
          parent.push_back(std::move(value));
          std::rotate(parent.begin() + step->index, parent.end() - 1, parent.end());
        }
        break;
      case undo_step::action_t::restore_root: break;
    }
  }
  log.clear();
}

void record(undo_log* log, undo_step::action_t action, std::string_view path, std::size_t index = 0, any old = {},
            bool from_carry = false) {
  if (log) log->push_back(undo_step{action, path, index, std::move(old), from_carry});
}

// --- operations ----------------------------------------------------------------------

enum class op_t : std::uint8_t { add, remove, replace, copy, move, test };

bool read_op(const any& op, op_t& out) {
  if (!op.is_string() || op.size() > 7) return false;
  char lower[8] = {};
  std::size_t n = 0;
  for (char c : op.text()) lower[n++] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  const std::string_view name(lower, n);
  static constexpr std::pair<std::string_view, op_t> names[] = {
      {"add", op_t::add},   {"remove", op_t::remove}, {"replace", op_t::replace},
      {"copy", op_t::copy}, {"move", op_t::move},     {"test", op_t::test},
  };
  for (const auto& [text, kind] : names) {
    if (name == text) {
      out = kind;
      return true;
    }
  }
  return false;
}

// Takes the named member or element out of its container.
any take_out(const location& where, std::string_view path, undo_log* log) {
  any value = std::move(*where.target);
  if (where.kind == location::kind_t::member) {
    where.parent->erase(std::string_view(where.last));
    record(log, undo_step::action_t::put_member, path, 0, {}, true);
  } else {
    where.parent->erase(where.index);
    record(log, undo_step::action_t::insert_element, path, where.index, {}, true);
  }
  return value;
}

// Puts a value at a resolved location whose parent exists. `insert` is "add", "copy" and
// "move"; "replace" assigns over the element.
std::error_code place(location& where, any&& value, bool insert, std::string_view path, undo_log* log) {
  any& parent = *where.parent;
  if (parent.is_array()) {
    std::size_t index = parent.size();
    if (where.last != "-") {
      // Past the end (beyond a plain append) or not a position at all: nothing to put it at.
      if (!read_index(where.last, index) || index > parent.size() || (!insert && index == parent.size())) {
        KANY_REJECT("bad path");
      }
    }
    if (insert || index == parent.size()) {
      parent.push_back(std::move(value));
      std::rotate(parent.begin() + index, parent.end() - 1, parent.end());
      record(log, undo_step::action_t::erase_element, path, index);
    } else {
      any& element = parent.begin()[index];
      record(log, undo_step::action_t::put_element, path, index, std::move(element));
      element = std::move(value);
    }
    return {};
  }
  if (parent.is_object()) {
    if (where.target) {
      record(log, undo_step::action_t::put_member, path, 0, std::move(*where.target));
      *where.target = std::move(value);
    } else {
      parent[std::move(where.last)] = std::move(value);
      record(log, undo_step::action_t::erase_member, path);
    }
    return {};
  }
  // A scalar parent has no place for a member or element: the operation does nothing.
  return {};
}

std::error_code apply_whole(any& document, op_t kind, const any& operation, undo_log* log) {
  switch (kind) {
    case op_t::remove:
      record(log, undo_step::action_t::restore_root, {}, 0, std::move(document));
      document.clear();
      return {};
    case op_t::add:
    case op_t::replace: {
      if (!operation.is_member("value")) KANY_REJECT("no value for replace/add");
      any value(operation["value"]);
      record(log, undo_step::action_t::restore_root, {}, 0, std::move(document));
      document = std::move(value);
      return {};
    }
    default: return {};  // "copy" and "move" of the whole document onto itself
  }
}

std::error_code copy_or_move(any& document, op_t kind, const any& operation, std::string_view path,
                             undo_log* log) {
  const any& from_member = operation["from"];
  if (!from_member.is_string()) KANY_REJECT("from not string");
  const std::string_view from_path = from_member.text();
  location to = resolve(document, path);
  if (!to.parent) KANY_REJECT("bad path");
  if (from_path.empty()) {
    // Copying the whole document into itself is well defined; moving it there is not.
    if (kind == op_t::move) KANY_REJECT("bad from");
    any value(document);
    return place(to, std::move(value), true, path, log);
  }
  location from = resolve(document, from_path);
  if (!from.target) KANY_REJECT("bad from");  // "-" names no value either
  if (kind == op_t::copy) {
    any value(*from.target);
    return place(to, std::move(value), true, path, log);
  }

  if (to.target == from.target) return {};  // onto itself
  if (resolve(document, path, from.target).through_watch) KANY_REJECT("cannot move a value into itself");
  // Nothing to put it in: taking it out would lose it.
  if (!to.parent->is_array() && !to.parent->is_object()) KANY_REJECT("bad path");

  // The destination is found again once the source is out, as JSON Patch does: positions
  // after the source in the same array have moved down by one.
  undo_log own;
  undo_log* changes = log ? log : &own;
  const std::size_t mark = changes->size();
  any value = take_out(from, from_path, changes);
  location again = resolve(document, path);
  std::error_code ec;
  if (!again.parent) {
    ec = rejected(apply_function, __LINE__, "bad path");
  } else if (!again.parent->is_array() && !again.parent->is_object()) {
    ec = rejected(apply_function, __LINE__, "bad path");
  } else {
    ec = place(again, std::move(value), true, path, changes);
  }
  if (ec) {
    // Put the source back before the caller sees the document.
    undo_log tail(std::make_move_iterator(changes->begin() + static_cast<std::ptrdiff_t>(mark)),
                  std::make_move_iterator(changes->end()));
    changes->resize(mark);
    tail.front().old = std::move(value);
    tail.front().from_carry = false;
    undo(document, tail);
  }
  return ec;
}

std::error_code apply_operation(any& document, const any& operation, undo_log* log) {
  op_t kind{};
  const any& op = operation["op"];
  if (!read_op(op, kind)) KANY_REJECT("op is not valid (%)", op);
  const any& path_member = operation["path"];
  if (!path_member.is_string()) KANY_REJECT("path must be string");
  const std::string_view path = path_member.text();

  if (kind == op_t::test) {
    if (path.empty()) return {};
    if (!resolve(document, path).found()) KANY_REJECT("bad path");
    return {};
  }
  if (path.empty()) return apply_whole(document, kind, operation, log);

  switch (kind) {
    case op_t::add: {
      location where = resolve(document, path);
      if (!where.parent) KANY_REJECT("no value for replace/add");
      if (!operation.is_member("value")) KANY_REJECT("no value for add");
      any value(operation["value"]);
      return place(where, std::move(value), true, path, log);
    }
    case op_t::remove: {
      location where = resolve(document, path);
      if (!where.target) KANY_REJECT("bad path");  // "-" names no element to remove
      any old = take_out(where, path, nullptr);
      if (where.kind == location::kind_t::member) {
        record(log, undo_step::action_t::put_member, path, 0, std::move(old));
      } else {
        record(log, undo_step::action_t::insert_element, path, where.index, std::move(old));
      }
      return {};
    }
    case op_t::replace: {
      location where = resolve(document, path);
      if (!where.found()) KANY_REJECT("path not found");
      if (!operation.is_member("value")) KANY_REJECT("no value for add");
      any value(operation["value"]);
      return place(where, std::move(value), false, path, log);
    }
    case op_t::copy:
    case op_t::move: return copy_or_move(document, kind, operation, path, log);
    case op_t::test: break;
  }
  return {};
}

// --- differences ---------------------------------------------------------------------

// The path is kept as a stack of steps and written out only when an operation is emitted:
// most of a write's value is unchanged, and its paths would be built for nothing.
class differ {
public:
  explicit differ(const std::vector<std::string>& excluded) : excluded_(excluded) { steps_.reserve(16); }

  void walk(const any& a, const any& b) {
    if (&a == &b) return;
    if (a.type() != b.type()) {
      emit("replace", &b);
      return;
    }
    switch (a.type()) {
      case any::type_t::null: return;
      case any::type_t::real:
        // Written out so that a NaN always differs, even from the very same value.
        if (!(a.to_real() == b.to_real())) emit("replace", &b);
        return;
      case any::type_t::boolean:
      case any::type_t::integer:
      case any::type_t::string:
      case any::type_t::blob:
        if (!(a == b)) emit("replace", &b);
        return;
      case any::type_t::array: walk_arrays(a, b); return;
      case any::type_t::object: walk_objects(a, b); return;
    }
  }

  any result;

private:
  struct step {
    const std::string* key;  // a member, or nullptr for an element
    std::size_t index;       // the element's position; end_of_array for "-"
  };
  static constexpr std::size_t end_of_array = static_cast<std::size_t>(-1);

  void walk_arrays(const any& a, const any& b) {
    const std::size_t na = a.size();
    const std::size_t nb = b.size();
    const std::size_t n = std::min(na, nb);
    for (std::size_t i = 0; i < n; ++i) {
      steps_.push_back(step{nullptr, i});
      walk(a.begin()[i], b.begin()[i]);
      steps_.pop_back();
    }
    // From the end down, so that every index still names the element it named in `a`.
    for (std::size_t i = na; i-- > n;) {
      steps_.push_back(step{nullptr, i});
      emit("remove", nullptr);
      steps_.pop_back();
    }
    if (nb > n) {
      steps_.push_back(step{nullptr, end_of_array});
      for (std::size_t i = n; i < nb; ++i) emit("add", &b.begin()[i]);
      steps_.pop_back();
    }
  }

  void walk_objects(const any& a, const any& b) {
    std::size_t shared = 0;
    for (const auto& [key, value] : a.members()) {
      const any& other = b[std::string_view(key)];
      steps_.push_back(step{&key, 0});
      if (&other == &any::null()) {
        emit("remove", nullptr);
      } else {
        ++shared;
        walk(value, other);
      }
      steps_.pop_back();
    }
    // The usual write adds no member: then there is no need to look every key up again.
    if (shared == b.size()) return;
    for (const auto& [key, value] : b.members()) {
      if (a.is_member(key)) continue;
      steps_.push_back(step{&key, 0});
      emit("add", &value);
      steps_.pop_back();
    }
  }

  void write_path() {
    path_.clear();
    for (const step& s : steps_) {
      path_.push_back('/');
      if (!s.key) {
        if (s.index == end_of_array) {
          path_.push_back('-');
        } else {
          char digits[24];
          const auto end = std::to_chars(digits, digits + sizeof digits, s.index).ptr;
          path_.append(digits, end);
        }
        continue;
      }
      for (char c : *s.key) {
        if (c == '~') {
          path_ += "~0";
        } else if (c == '/') {
          path_ += "~1";
        } else {
          path_.push_back(c);
        }
      }
    }
  }

  // A null value is written out too: leaving it away would make the operation unable to
  // write the null that the newer value holds.
  void emit(const char* op, const any* value) {
    write_path();
    for (const std::string& excluded : excluded_) {
      if (excluded == path_) return;
    }
    any record = any::object();
    record["op"] = op;
    record["path"] = path_;
    if (value) record["value"] = *value;
    result.push_back(std::move(record));
  }

  const std::vector<std::string>& excluded_;
  std::vector<step> steps_;
  std::string path_;
};

#undef KANY_REJECT

void sanitize_text(char* text, std::size_t size) noexcept {
  for (std::size_t i = 0; i < size; ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte >= 0x80 || byte == '"') text[i] = '_';
  }
}

}  // namespace

any any::diff(const any& from, const any& to, const std::vector<std::string>& excluded) {
  differ walker(excluded);
  walker.walk(from, to);
  return std::move(walker.result);
}

std::error_code any::apply(const any& operation) { return apply_operation(*this, operation, nullptr); }

std::error_code any::patch(const any& operations) {
  if (!operations.is_array()) return rejected(patch_function, __LINE__, "patches must be array");
  undo_log log;
  for (const any& operation : operations) {
    if (std::error_code ec = apply_operation(*this, operation, &log)) {
      undo(*this, log);
      return ec;
    }
  }
  return {};
}

any any::patch(const any& document, const any& operations) {
  any copy(document);
  (void)copy.patch(operations);
  return copy;
}

void any::sanitize() {
  switch (kind_) {
    case type_t::string: sanitize_text(text_data(), text_view().size()); break;
    case type_t::array:
      for (any& element : a_) element.sanitize();
      break;
    case type_t::object:
      for (auto& member : members()) member.second.sanitize();
      break;
    default: break;
  }
}

}  // namespace kavrone
