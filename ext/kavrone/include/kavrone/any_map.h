#pragma once
// The member map of an object value (any::object_t).
//
// A table of (hash, member) slots; each member, a (key, value) pair, lives in an allocation
// of its own, so a reference to it survives inserting and erasing other members and growing
// the table. Growing moves only the slots: the cached hashes place them without touching a
// key. Iteration follows the slots, which is the map's own order: neither sorted by key nor
// the order of insertion, and it changes as the table grows.
//
// Most objects are small. Up to compact_capacity slots the table is a dense array kept in
// hash order and sized to fit (a scan of a few cache lines finds a key); beyond that it is
// an open-addressing table with linear probing, kept at most three quarters full.
//
// Members and small tables come from a recycling pool (kany_pool.cpp), because documents are
// made of many small objects whose allocation and release used to dominate parsing. The map
// itself is three words, held inside its value: an empty map owns nothing.

#include <cstddef>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>

namespace kavrone {

class any;

namespace detail {

// The hash of an object key: its exact bytes, no normalisation.
std::size_t any_key_hash(std::string_view key) noexcept;

struct any_map_slot {
  std::size_t hash;
  // Null: the slot is free.
  std::pair<const std::string, any>* entry;
};

class any_map {
public:
  using value_type = std::pair<const std::string, any>;
  using size_type = std::size_t;

  template <bool Const>
  class basic_iterator {
  public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = any_map::value_type;
    using difference_type = std::ptrdiff_t;
    using reference = std::conditional_t<Const, const value_type&, value_type&>;
    using pointer = std::conditional_t<Const, const value_type*, value_type*>;

    basic_iterator() noexcept = default;
    // An iterator converts to a const_iterator.
    template <bool C = Const>
      requires C
    basic_iterator(const basic_iterator<false>& other) noexcept : at_(other.at_), last_(other.last_) {}

    reference operator*() const noexcept { return *at_->entry; }
    pointer operator->() const noexcept { return at_->entry; }
    basic_iterator& operator++() noexcept {
      ++at_;
      skip_free();
      return *this;
    }
    basic_iterator operator++(int) noexcept {
      basic_iterator before = *this;
      ++*this;
      return before;
    }
    friend bool operator==(const basic_iterator& a, const basic_iterator& b) noexcept { return a.at_ == b.at_; }
    // The member's key hash, as any_key_hash gives it.
    std::size_t hash() const noexcept { return at_->hash; }

  private:
    friend class any_map;
    friend class basic_iterator<!Const>;
    basic_iterator(any_map_slot* at, any_map_slot* last) noexcept : at_(at), last_(last) { skip_free(); }
    void skip_free() noexcept {
      while (at_ != last_ && !at_->entry) ++at_;
    }

    any_map_slot* at_ = nullptr;
    any_map_slot* last_ = nullptr;
  };
  using iterator = basic_iterator<false>;
  using const_iterator = basic_iterator<true>;

  // A member made apart from any map, which a map can take over without copying: readers
  // build the members of an object before they know how many there are, and make the
  // table once, at the right size.
  class node {
  public:
    node() noexcept = default;
    node(node&& other) noexcept : entry_(std::exchange(other.entry_, nullptr)), hash_(other.hash_) {}
    node& operator=(node&& other) noexcept {
      if (this != &other) {
        reset();
        entry_ = std::exchange(other.entry_, nullptr);
        hash_ = other.hash_;
      }
      return *this;
    }
    ~node() { reset(); }

    explicit operator bool() const noexcept { return entry_ != nullptr; }
    // Only for a node that holds a member (defined in any.h).
    const std::string& key() const noexcept;
    any& value() noexcept;

  private:
    friend class any_map;
    void reset() noexcept;

    value_type* entry_ = nullptr;
    std::size_t hash_ = 0;
  };

  // A member with a null value.
  static node make_node(std::string_view key);

  any_map() noexcept = default;
  any_map(const any_map& other);
  // The source is left empty.
  any_map(any_map&& other) noexcept
      : slots_(std::exchange(other.slots_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        capacity_(std::exchange(other.capacity_, 0)) {}
  any_map& operator=(const any_map&) = delete;
  ~any_map() { release(); }

  size_type size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }

  iterator begin() noexcept { return iterator(slots_, slots_ + capacity()); }
  iterator end() noexcept { return iterator(slots_ + capacity(), slots_ + capacity()); }
  const_iterator begin() const noexcept { return const_iterator(slots_, slots_ + capacity()); }
  const_iterator end() const noexcept { return const_iterator(slots_ + capacity(), slots_ + capacity()); }

  iterator find(std::string_view key) noexcept;
  const_iterator find(std::string_view key) const noexcept;
  // The member under `key`, or nullptr; `hash` is any_key_hash(key).
  value_type* lookup(std::string_view key, std::size_t hash) const noexcept;

  // The member under `key`, inserted with a null value when missing; `second` tells whether
  // it was inserted.
  std::pair<value_type*, bool> try_emplace(std::string_view key);
  std::pair<value_type*, bool> try_emplace(std::string&& key);
  // Takes the member over unless its key is present already; the node is then left as it
  // was. True when it was taken.
  bool insert(node& member);

  // Takes over the members of the nodes [first, last) into this empty map, whose table is
  // made once at their number: readers build objects this way. A node whose key an earlier
  // node of the range has is left as it was (the first wins). On a map that is not empty,
  // this inserts them one by one.
  void adopt(node* first, node* last);

  // Removes the member; iterators other than `position` stay usable only until the next
  // insertion or erasure (members themselves never move).
  void erase(iterator position) noexcept;

  // Room for `count` members without growing the table.
  void reserve(size_type count);

  // Tables of up to this many slots are dense and in hash order.
  static constexpr size_type compact_capacity = 16;

private:
  size_type capacity() const noexcept { return capacity_; }
  bool compact() const noexcept { return capacity_ <= compact_capacity; }
  size_type mask() const noexcept { return capacity_ - 1; }
  // The free slot where a member of this hash goes; the table has room.
  any_map_slot* free_slot(std::size_t hash) const noexcept;
  any_map_slot* find_slot(std::string_view key, std::size_t hash) const noexcept;
  // Makes room for one more member.
  void grow_for_one();
  // Moves the slots to a table of this capacity (compact or open by its size).
  void rehash(size_type capacity);
  // Takes a slot for a member that is not present; the table has room.
  void place(std::size_t hash, value_type* entry) noexcept;
  template <class Key>
  std::pair<value_type*, bool> emplace_key(Key&& key);
  void release() noexcept;

  any_map_slot* slots_ = nullptr;
  size_type size_ = 0;
  // Slots in the table: any count up to compact_capacity, beyond it a power of two.
  size_type capacity_ = 0;
};

}  // namespace detail
}  // namespace kavrone
