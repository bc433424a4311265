#include <algorithm>
#include <string>
#include <utility>

#include "kavrone/log.h"
#include "libipp/message.h"

namespace ipp {

namespace {

value collection_value(collection_t&& members) {
  value v(tags::begin_collection);
  v.collection = std::move(members);
  return v;
}

}  // namespace

// ---- collection stack --------------------------------------------------------------------

void parser::collection_stack_t::append_value(const std::string& name, value v) {
  if (frames_.empty()) {
    KLOG_ERROR("internal error: collection_stack_t.append_value()");
    return;
  }
  frames_.back().collection[name].push_back(std::move(v));
}

const std::string* parser::collection_stack_t::top_name() const {
  if (frames_.empty()) {
    KLOG_ERROR("internal error: empty collection_stack_t");
    return nullptr;
  }
  return &frames_.back().name;
}

void parser::collection_stack_t::end_collection(message& m, const group_t& group) {
  if (frames_.empty()) {
    KLOG_WARNING("endCollection without begCollection");
    return;
  }
  frame closed = std::move(frames_.back());
  frames_.pop_back();
  if (frames_.empty()) {
    // As for any value: an attribute without a name is never written, so it is not kept.
    if (!closed.name.empty()) m.add(group, closed.name, collection_value(std::move(closed.collection)));
  } else {
    frames_.back().collection[closed.name].push_back(collection_value(std::move(closed.collection)));
  }
}

// ---- parser ------------------------------------------------------------------------------

void parser::fail(std::string reason) {
  message_.mark_malformed(std::move(reason));
  // Nothing more is built: what is half-read goes now rather than with the message.
  collections_.clear();
  bytes_t().swap(value_bytes_);
  std::string().swap(name_);
}

void parser::feed(const std::uint8_t* bytes, std::size_t count) {
  if (message_.malformed()) return;
  if (attributes_done_) {
    hand_off(bytes, count);
    return;
  }
  const limits_t& bounds = limits();
  std::size_t i = 0;
  while (i < count) {
    if (attribute_bytes_ >= bounds.max_attribute_bytes) {
      fail("attribute part over " + std::to_string(bounds.max_attribute_bytes) + " bytes");
      return;
    }
    const std::uint8_t b = bytes[i];
    // Name and value bytes are taken in runs: same result as a byte at a time.
    if (state_ == 13 || state_ == 16) {
      std::size_t take = std::min(count - i, bounds.max_attribute_bytes - attribute_bytes_);
      if (state_ == 13) {
        take = std::min<std::size_t>(take, name_length_ - name_.size());
        name_.append(reinterpret_cast<const char*>(bytes + i), take);
        if (name_.size() == name_length_) state_ = 14;
      } else {
        take = std::min<std::size_t>(take, value_length_ - value_bytes_.size());
        value_bytes_.insert(value_bytes_.end(), bytes + i, bytes + i + take);
        if (value_bytes_.size() == value_length_) {
          state_ = 8;
          ahead_ = bytes + i + take;
          ahead_count_ = count - i - take;
          complete_record();
        }
      }
      i += take;
      attribute_bytes_ += take;
      if (message_.malformed()) return;
      continue;
    }
    ++i;
    ++attribute_bytes_;
    switch (state_) {
      case 0: short_acc_ = static_cast<std::uint16_t>(b << 8); state_ = 1; break;
      case 1: message_.version = short_acc_ | b; state_ = 2; break;
      case 2: short_acc_ = static_cast<std::uint16_t>(b << 8); state_ = 3; break;
      case 3: message_.op = short_acc_ | b; state_ = 4; break;
      case 4: long_acc_ = std::uint32_t{b} << 24; state_ = 5; break;
      case 5: long_acc_ |= std::uint32_t{b} << 16; state_ = 6; break;
      case 6: long_acc_ |= std::uint32_t{b} << 8; state_ = 7; break;
      case 7: message_.request_id = long_acc_ | b; state_ = 8; break;
      case 8:
        if (b == tags::end_of_attributes) {
          attributes_done_ = true;
          state_ = 0;
          attributes_ended(bytes + i, count - i);
          return;
        }
        if (b <= 0x0F) {
          // Markers count like values: each costs a table entry.
          if (++records_ > bounds.max_values) {
            fail("more than " + std::to_string(bounds.max_values) + " values");
            return;
          }
          group_ = group_t(b, message_.group_count(b));
          message_.begin_group(group_);
          current_valid_ = false;
        } else {
          value_tag_ = b;
          state_ = 11;
        }
        break;
      case 11: short_acc_ = static_cast<std::uint16_t>(b << 8); state_ = 12; break;
      case 12:
        name_length_ = short_acc_ | b;
        if (name_length_ != 0) {
          name_.clear();
          current_valid_ = false;
          state_ = 13;
        } else {
          // No name: the previous record's name stays (another value of that attribute).
          state_ = 14;
        }
        break;
      case 14: short_acc_ = static_cast<std::uint16_t>(b << 8); state_ = 15; break;
      case 15:
        value_length_ = short_acc_ | b;
        value_bytes_.clear();
        if (value_length_ == 0) {
          state_ = 8;
          ahead_ = bytes + i;
          ahead_count_ = count - i;
          complete_record();
          if (message_.malformed()) return;
        } else {
          state_ = 16;
        }
        break;
      default: break;
    }
  }
}

void parser::complete_record() {
  const limits_t& bounds = limits();
  if (++records_ > bounds.max_values) {
    fail("more than " + std::to_string(bounds.max_values) + " values");
    return;
  }
  switch (value_tag_) {
    case tags::begin_collection:
      if (collections_.size() >= bounds.max_depth) {
        fail("collections nested deeper than " + std::to_string(bounds.max_depth));
        return;
      }
      // Without a name it is one more value of what it follows: of the attribute at the top
      // level, as for any value, and of the member inside a collection.
      collections_.push(name_length_ != 0 || collections_.empty() ? name_ : member_name_);
      // Members are named inside their own collection; a name read before it would file a
      // stray value under a member of some other collection.
      member_name_.clear();
      break;
    case tags::end_collection:
      // Further values without a name belong to the member that held the collection. A
      // stray endCollection has none and leaves the member name as it was.
      if (const std::string* closing = collections_.top_name()) member_name_ = *closing;
      collections_.end_collection(message_, group_);
      break;
    case tags::member_attr_name:
      member_name_.assign(value_bytes_.begin(), value_bytes_.end());
      break;
    default: {
      if (!collections_.empty()) {
        collections_.append_value(member_name_, value(value_tag_, value_bytes_.data(), value_bytes_.size()));
      } else if (!name_.empty()) {
        if (!current_valid_) {
          // What message::add does, keeping the place for the attribute's further values.
          attribute_table& table = message_.table_;
          current_ = table.lower_bound(attribute_key_less::view{group_.tag, group_.index, name_});
          if (current_ == table.end() || current_->first.group.tag != group_.tag ||
              current_->first.group.index != group_.index || current_->first.name != name_) {
            current_ = table.emplace_hint(current_, attribute_key{group_, name_}, values_t{});
            // Never more than the values the limit still allows: the reservation stays
            // within what a message that parses may hold.
            current_->second.reserve(1 + std::min(values_ahead(), bounds.max_values - records_));
          }
          current_valid_ = true;
        }
        current_->second.emplace_back(value_tag_, value_bytes_.data(), value_bytes_.size());
      }
      // An additional value with no attribute before it has nowhere to go: an attribute
      // without a name is never written, so keeping it would only make a message that its
      // own encoding does not reproduce.
    }
  }
}

std::size_t parser::values_ahead() const noexcept {
  // Further values of one attribute follow it as records without a name; a collection
  // among them ends the count, since its members have no name either.
  std::size_t n = 0;
  const std::uint8_t* p = ahead_;
  std::size_t left = ahead_count_;
  while (left >= 5) {
    const tag_t tag = p[0];
    if (tag <= 0x0F || tag == tags::begin_collection || tag == tags::end_collection ||
        tag == tags::member_attr_name || p[1] != 0 || p[2] != 0) {
      break;
    }
    const std::size_t length = (std::size_t{p[3]} << 8) | p[4];
    if (left - 5 < length) break;
    p += 5 + length;
    left -= 5 + length;
    ++n;
  }
  return n;
}

void parser::attributes_ended(const std::uint8_t* rest, std::size_t count) {
  if (!collections_.empty()) {
    fail("collection still open at the end of the attributes");
    return;
  }
  bytes_t().swap(value_bytes_);
  if (!header_reported_) {
    header_reported_ = true;
    message_.on_ipp_header();
  }
  hand_off(rest, count);
}

void parser::hand_off(const std::uint8_t* bytes, std::size_t count) {
  // An empty chunk is no document byte: it starts nothing.
  if (count == 0) return;
  if (!data_started_) {
    data_started_ = true;
    message_.on_data_will_begin();
  }
  message_.on_data(bytes, count);
}

void parser::finish() {
  if (attributes_done_ || message_.malformed()) return;
  fail(attribute_bytes_ < 8 ? "message ends inside the header" : "message ends inside the attributes");
}

}  // namespace ipp
