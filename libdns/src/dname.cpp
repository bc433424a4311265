#include "libdns/dname.h"

#include <algorithm>
#include <ostream>
#include <string_view>
#include <utility>

#include "kavrone/buffer.h"
#include "kavrone/log.h"
#include "libdns/log_categories.h"

namespace dns {

namespace log_categories {

using kavrone::log::declare_category;
using kavrone::log::marker;

// Declared here rather than in a file of their own: a static library links only the objects
// a program refers to, and every user of the library refers to this one. A parent is
// declared before its children, as definitions in one file initialise in order.
marker& libdns = declare_category(marker::root(), "libdns");
marker& cache = declare_category(libdns, "cache");
marker& discovery = declare_category(libdns, "discovery");
marker& resolver = declare_category(libdns, "resolver");
marker& resolver_query = declare_category(resolver, "query");
marker& resolver_subscribe = declare_category(resolver, "subscribe");
marker& resolver_tcp = declare_category(resolver, "tcp");
marker& resolver_udp = declare_category(resolver, "udp");

}  // namespace log_categories

namespace {

// ASCII only: the C library's tolower depends on the locale and is undefined for the
// negative values a plain char takes on bytes above 0x7f.
constexpr char fold(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

void fold_all(std::string& s) noexcept {
  for (char& c : s) c = fold(c);
}

}  // namespace

dname::dname(const std::string& text, bool one_label) {
  if (one_label) {
    labels_.push_back(text);
    return;
  }
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t dot = text.find('.', start);
    if (dot == std::string::npos) dot = text.size();
    if (dot > start) labels_.emplace_back(text, start, dot - start);
    start = dot + 1;
  }
}

dname::dname(const char* text, bool one_label) {
  if (text != nullptr && *text != '\0') *this = dname(std::string(text), one_label);
}

dname::dname(dname&& other) noexcept
    : labels_(std::move(other.labels_)), text_(std::move(other.text_)), text_stale_(other.text_stale_) {
  other.labels_.clear();
  other.text_.clear();
  other.text_stale_ = true;
}

dname& dname::operator=(dname&& other) noexcept {
  if (this != &other) {
    labels_ = std::move(other.labels_);
    text_ = std::move(other.text_);
    text_stale_ = other.text_stale_;
    other.labels_.clear();
    other.text_.clear();
    other.text_stale_ = true;
  }
  return *this;
}

void dname::push_back(std::string label, bool lower) {
  KCHECK_RETURN(label.size() <= 63);
  if (lower) fold_all(label);
  labels_.push_back(std::move(label));
  text_stale_ = true;
}

void dname::push_front(std::string label, bool lower) {
  KCHECK_RETURN(label.size() <= 63);
  if (lower) fold_all(label);
  labels_.insert(labels_.begin(), std::move(label));
  text_stale_ = true;
}

void dname::pop_back() {
  if (labels_.empty()) return;
  labels_.pop_back();
  text_stale_ = true;
}

const std::string& dname::text() const {
  if (text_stale_) {
    std::string text;
    for (const auto& label : labels_) {
      text += label;
      // A registration type with a subtype list ("_ipp._tcp,_universal") keeps the list
      // glued to the protocol label, the form the DNS-SD registration call expects.
      if (label.find(',') == std::string::npos) text += '.';
    }
    if (labels_.empty()) text = ".";
    text_ = std::move(text);
    text_stale_ = false;
  }
  return text_;
}

std::string dname::to_string(bool trailing_dot) const {
  const std::string& text = this->text();
  const bool has_dot = !text.empty() && text.back() == '.';
  if (trailing_dot) return has_dot ? text : text + '.';
  return has_dot ? text.substr(0, text.size() - 1) : text;
}

bool dname::fits_wire() const noexcept {
  std::size_t wire = 1;  // the root's zero byte
  for (const auto& label : labels_) {
    if (label.empty() || label.size() > max_label_size) return false;
    wire += 1 + label.size();
  }
  return wire <= max_wire_size;
}

bool dname::split_service(std::string& instance, dname& type, dname& domain) const {
  instance.clear();
  type = dname();
  domain = dname();
  // Positions count from 1 so that "left of the leftmost" is 0.
  std::size_t p = labels_.size();
  while (p > 0 && labels_[p - 1] != "_tcp" && labels_[p - 1] != "_udp") {
    domain.push_front(labels_[p - 1]);
    --p;
  }
  if (p == 0) return false;
  type.push_front(labels_[p - 1]);
  if (p == 1) return false;
  std::size_t s = p - 1;
  type.push_front(labels_[s - 1]);
  if (s > 1 && labels_[s - 2] == "_sub") {
    type.push_front(labels_[s - 2]);
    if (s - 1 == 1) return false;
    type.push_front(labels_[s - 3]);
    s -= 2;
  }
  if (s == 1) return true;
  instance = labels_[s - 2];
  return s - 1 == 1;
}

std::size_t dname::hash() const {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  const std::string& text = this->text();
  for (char c : text) {
    h ^= static_cast<unsigned char>(fold(c));
    h *= 0x100000001b3ULL;
  }
  // The text form always ends with a dot except after a comma label; the hash is defined
  // over the text with its final dot.
  if (text.back() != '.') {
    h ^= static_cast<unsigned char>('.');
    h *= 0x100000001b3ULL;
  }
  return static_cast<std::size_t>(h);
}

bool operator==(const dname& a, const dname& b) noexcept {
  return a.labels_.size() == b.labels_.size() &&
         std::equal(a.labels_.begin(), a.labels_.end(), b.labels_.begin(),
                    [](const std::string& x, const std::string& y) { return kavrone::case_insensitive_equal(x, y); });
}

bool operator<(const dname& a, const dname& b) noexcept {
  if (a.labels_.size() != b.labels_.size()) return a.labels_.size() < b.labels_.size();
  for (std::size_t i = 0; i < a.labels_.size(); ++i) {
    // std::string's compare is byte-wise (char_traits<char> compares as unsigned char).
    const int c = a.labels_[i].compare(b.labels_[i]);
    if (c != 0) return c < 0;
  }
  return false;
}

dname operator+(dname a, const dname& b) {
  a.labels_.insert(a.labels_.end(), b.labels_.begin(), b.labels_.end());
  a.text_stale_ = true;
  return a;
}

std::ostream& operator<<(std::ostream& os, const dname& name) { return os << name.to_string(true); }

}  // namespace dns
