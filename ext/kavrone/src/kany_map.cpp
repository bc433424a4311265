#include "kavrone/any_map.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <stdexcept>
#include <tuple>

#include "kany_pool.h"
#include "kavrone/any.h"

namespace kavrone::detail {

// --- hashing -------------------------------------------------------------------------

namespace {

std::uint64_t load64(const char* p) noexcept {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

std::uint64_t load32(const char* p) noexcept {
  std::uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// The full 128-bit product folded to 64 bits: every input bit reaches every output bit.
std::uint64_t fold(std::uint64_t a, std::uint64_t b) noexcept {
  const unsigned __int128 product = static_cast<unsigned __int128>(a) * b;
  return static_cast<std::uint64_t>(product) ^ static_cast<std::uint64_t>(product >> 64);
}

constexpr std::uint64_t k0 = 0x9E3779B97F4A7C15ull;
constexpr std::uint64_t k1 = 0xC2B2AE3D27D4EB4Full;
constexpr std::uint64_t k2 = 0x165667B19E3779F9ull;

// Drawn once per process, so that keys sent from outside cannot be chosen to collide. Made
// on first use rather than at start-up: values built by static constructors hash too.
std::uint64_t process_seed() noexcept {
  static const std::uint64_t seed = system_random_seed();
  return seed;
}

// Inline into make_node, which runs for every member a reader makes.
[[gnu::always_inline]] inline std::size_t hash_key(std::string_view key) noexcept {
  // Keys are mostly short names: up to 16 bytes take two overlapping loads and one fold.
  const char* p = key.data();
  std::size_t n = key.size();
  std::uint64_t seed = process_seed() ^ (static_cast<std::uint64_t>(n) * k1);
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  if (n <= 16) {
    if (n >= 8) {
      a = load64(p);
      b = load64(p + n - 8);
    } else if (n >= 4) {
      a = load32(p);
      b = load32(p + n - 4);
    } else if (n > 0) {
      a = (static_cast<std::uint64_t>(static_cast<unsigned char>(p[0])) << 16) |
          (static_cast<std::uint64_t>(static_cast<unsigned char>(p[n / 2])) << 8) |
          static_cast<unsigned char>(p[n - 1]);
    }
  } else {
    while (n > 16) {
      seed = fold(load64(p) ^ k1, load64(p + 8) ^ seed);
      p += 16;
      n -= 16;
    }
    a = load64(p + n - 16);
    b = load64(p + n - 8);
  }
  return static_cast<std::size_t>(fold(a ^ k1, b ^ seed ^ k2) ^ k0);
}

}  // namespace

std::size_t any_key_hash(std::string_view key) noexcept { return hash_key(key); }

// --- storage -------------------------------------------------------------------------

namespace {

using entry = any_map::value_type;

// Open tables grow at three quarters full; the smallest compact table has four slots.
constexpr std::size_t min_capacity = 4;

bool fits(std::size_t size, std::size_t capacity) noexcept { return size <= capacity - capacity / 4; }

any_map_slot* allocate_slots(std::size_t capacity) {
  if (capacity > std::size_t(-1) / sizeof(any_map_slot)) throw std::length_error("kavrone::any: object too large");
  auto* slots = static_cast<any_map_slot*>(pool_allocate(capacity * sizeof(any_map_slot)));
  std::memset(static_cast<void*>(slots), 0, capacity * sizeof(any_map_slot));
  return slots;
}

void release_slots(any_map_slot* slots, std::size_t capacity) noexcept {
  pool_release(slots, capacity * sizeof(any_map_slot));
}

template <class... Key>
entry* make_entry(Key&&... key) {
  void* block = pool_allocate(sizeof(entry));
  try {
    return ::new (block) entry(std::piecewise_construct, std::forward_as_tuple(std::forward<Key>(key)...),
                               std::forward_as_tuple());
  } catch (...) {
    pool_release(block, sizeof(entry));
    throw;
  }
}

entry* copy_entry(const entry& source) {
  void* block = pool_allocate(sizeof(entry));
  try {
    return ::new (block) entry(source);
  } catch (...) {
    pool_release(block, sizeof(entry));
    throw;
  }
}

void destroy_entry(entry* e) noexcept {
  e->~entry();
  pool_release(e, sizeof(entry));
}

}  // namespace

any_map::any_map(const any_map& other) {
  if (other.size_ == 0) return;
  // Same capacity, same hash function: every member goes to the slot it has there, and a
  // compact table stays in hash order.
  const std::size_t capacity = other.capacity();
  slots_ = allocate_slots(capacity);
  capacity_ = capacity;
  try {
    for (std::size_t i = 0; i < capacity; ++i) {
      if (!other.slots_[i].entry) continue;
      slots_[i].entry = copy_entry(*other.slots_[i].entry);
      slots_[i].hash = other.slots_[i].hash;
      ++size_;
    }
  } catch (...) {
    release();
    throw;
  }
}

void any_map::release() noexcept {
  if (!slots_) return;
  // Members are scattered and mostly cold: asking for all of them first lets their misses
  // overlap instead of queueing one behind the other.
  for (std::size_t i = 0; i < capacity_; ++i) {
    if (slots_[i].entry) __builtin_prefetch(slots_[i].entry, 1);
  }
  for (std::size_t i = 0; i < capacity_ && size_ > 0; ++i) {
    if (slots_[i].entry) {
      destroy_entry(slots_[i].entry);
      --size_;
    }
  }
  release_slots(slots_, capacity_);
  slots_ = nullptr;
  size_ = 0;
  capacity_ = 0;
}

any_map_slot* any_map::free_slot(std::size_t hash) const noexcept {
  std::size_t i = hash & mask();
  while (slots_[i].entry) i = (i + 1) & mask();
  return slots_ + i;
}

any_map_slot* any_map::find_slot(std::string_view key, std::size_t hash) const noexcept {
  if (compact()) {
    // In hash order: the scan stops at the first greater hash.
    for (any_map_slot *s = slots_, *last = slots_ + size_; s != last && s->hash <= hash; ++s) {
      if (s->hash == hash && std::string_view(s->entry->first) == key) return s;
    }
    return nullptr;
  }
  for (std::size_t i = hash & mask();; i = (i + 1) & mask()) {
    any_map_slot& s = slots_[i];
    if (!s.entry) return nullptr;
    if (s.hash == hash && std::string_view(s.entry->first) == key) return &s;
  }
}

void any_map::place(std::size_t hash, value_type* e) noexcept {
  if (compact()) {
    // After every slot of a hash not greater: members of equal hash keep their arrival order.
    std::size_t at = size_;
    while (at > 0 && slots_[at - 1].hash > hash) {
      slots_[at] = slots_[at - 1];
      --at;
    }
    slots_[at] = any_map_slot{hash, e};
  } else {
    *free_slot(hash) = any_map_slot{hash, e};
  }
  ++size_;
}

void any_map::rehash(std::size_t capacity) {
  any_map_slot* old = slots_;
  const std::size_t old_capacity = capacity_;
  const std::size_t count = size_;
  slots_ = allocate_slots(capacity);
  capacity_ = capacity;
  size_ = 0;
  if (old && compact() && old_capacity <= compact_capacity) {
    // Compact to compact: already in hash order.
    std::memcpy(static_cast<void*>(slots_), old, count * sizeof(any_map_slot));
    size_ = count;
  } else {
    for (std::size_t i = 0; i < old_capacity; ++i) {
      if (old[i].entry) place(old[i].hash, old[i].entry);
    }
  }
  if (old) release_slots(old, old_capacity);
}

void any_map::grow_for_one() {
  const std::size_t capacity = capacity_;
  if (capacity == 0) {
    rehash(min_capacity);
  } else if (compact()) {
    if (size_ < capacity) return;
    // A full compact table doubles; past the compact limit it opens, at twice the limit.
    rehash(capacity < compact_capacity ? std::min(capacity * 2, compact_capacity) : 2 * compact_capacity);
  } else if (!fits(size_ + 1, capacity)) {
    if (capacity > std::size_t(-1) / 2) throw std::length_error("kavrone::any: object too large");
    rehash(capacity * 2);
  }
}

void any_map::reserve(std::size_t count) {
  if (count <= compact_capacity) {
    // Exactly the room asked for: readers know the size of the objects they build.
    if (compact() && count > capacity_) rehash(count);
    return;
  }
  std::size_t capacity = 2 * compact_capacity;
  while (!fits(count, capacity)) {
    if (capacity > std::size_t(-1) / 4) throw std::length_error("kavrone::any: object too large");
    capacity *= 2;
  }
  if (capacity > capacity_) rehash(capacity);
}

any_map::value_type* any_map::lookup(std::string_view key, std::size_t hash) const noexcept {
  if (!slots_) return nullptr;
  any_map_slot* s = find_slot(key, hash);
  return s ? s->entry : nullptr;
}

any_map::iterator any_map::find(std::string_view key) noexcept {
  if (!slots_) return end();
  any_map_slot* s = find_slot(key, any_key_hash(key));
  return s ? iterator(s, slots_ + capacity()) : end();
}

any_map::const_iterator any_map::find(std::string_view key) const noexcept {
  if (!slots_) return end();
  any_map_slot* s = find_slot(key, any_key_hash(key));
  return s ? const_iterator(s, slots_ + capacity()) : end();
}

template <class Key>
std::pair<any_map::value_type*, bool> any_map::emplace_key(Key&& key) {
  const std::string_view view(key);
  const std::size_t hash = any_key_hash(view);
  if (slots_) {
    if (any_map_slot* s = find_slot(view, hash)) return {s->entry, false};
  }
  grow_for_one();
  // The entry is made before the slot is taken, so a failure leaves the map as it was.
  entry* e = make_entry(std::forward<Key>(key));
  place(hash, e);
  return {e, true};
}

std::pair<any_map::value_type*, bool> any_map::try_emplace(std::string_view key) { return emplace_key(key); }

std::pair<any_map::value_type*, bool> any_map::try_emplace(std::string&& key) { return emplace_key(std::move(key)); }

void any_map::node::reset() noexcept {
  if (entry_) destroy_entry(std::exchange(entry_, nullptr));
}

any_map::node any_map::make_node(std::string_view key) {
  node made;
  made.entry_ = make_entry(key);
  made.hash_ = hash_key(key);
  return made;
}

bool any_map::insert(node& member) {
  if (!member.entry_) return false;
  if (slots_ && find_slot(member.entry_->first, member.hash_)) return false;
  grow_for_one();
  place(member.hash_, std::exchange(member.entry_, nullptr));
  return true;
}

void any_map::adopt(node* first, node* last) {
  if (first == last) return;
  if (size_ != 0) {
    for (; first != last; ++first) insert(*first);
    return;
  }
  reserve(static_cast<std::size_t>(last - first));
  if (compact()) {
    // Each member goes into hash order at once; a key already taken can only sit among the
    // slots of the same hash just before its place.
    for (node* m = first; m != last; ++m) {
      const std::size_t hash = m->hash_;
      std::size_t at = size_;
      while (at > 0 && slots_[at - 1].hash > hash) --at;
      bool taken = false;
      for (std::size_t j = at; j > 0 && slots_[j - 1].hash == hash && !taken; --j) {
        taken = slots_[j - 1].entry->first == m->entry_->first;
      }
      if (taken) continue;
      for (std::size_t j = size_; j > at; --j) slots_[j] = slots_[j - 1];
      slots_[at] = any_map_slot{hash, std::exchange(m->entry_, nullptr)};
      ++size_;
    }
    return;
  }
  const std::size_t mask = this->mask();
  for (node* m = first; m != last; ++m) {
    const std::size_t hash = m->hash_;
    std::size_t i = hash & mask;
    bool taken = false;
    for (; slots_[i].entry; i = (i + 1) & mask) {
      if (slots_[i].hash == hash && slots_[i].entry->first == m->entry_->first) {
        taken = true;
        break;
      }
    }
    if (taken) continue;
    slots_[i] = any_map_slot{hash, std::exchange(m->entry_, nullptr)};
    ++size_;
  }
}

void any_map::erase(iterator position) noexcept {
  any_map_slot* s = position.at_;
  if (!s || !s->entry) return;
  destroy_entry(s->entry);
  s->entry = nullptr;
  --size_;
  if (compact()) {
    // The later slots move up one: the table stays dense and in hash order.
    const std::size_t at = static_cast<std::size_t>(s - slots_);
    std::memmove(static_cast<void*>(s), s + 1, (size_ - at) * sizeof(any_map_slot));
    slots_[size_] = any_map_slot{};
    return;
  }
  // Backward shift: members that probed past the freed slot move up into it, so that no
  // lookup stops early at the hole.
  std::size_t hole = static_cast<std::size_t>(s - slots_);
  const std::size_t mask = this->mask();
  for (std::size_t j = (hole + 1) & mask; slots_[j].entry; j = (j + 1) & mask) {
    const std::size_t home = slots_[j].hash & mask;
    // Stays when its home lies after the hole, on the way round to j.
    if (((j - home) & mask) < ((j - hole) & mask)) continue;
    slots_[hole] = slots_[j];
    slots_[j].entry = nullptr;
    hole = j;
  }
}

}  // namespace kavrone::detail
