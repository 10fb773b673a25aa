// The hash table of the users by name beside the sorted array (linear
// probing, removals by backward shift, no tombstones).
// Directory layer: calls the utilities' hash and comparison.
#include "directory/user_name_index.h"

#include <algorithm>
#include <cassert>
#include <new>
#include <string_view>
#include <utility>

#include "directory/user_records.h"
#include "foundation/util/util.h"

namespace {

constexpr size_t kSmallestTable = 64;  // entries of the first table

std::string_view NameOf(const UserStruct& user) {
  return user.USERNAME ? std::string_view(*user.USERNAME) : std::string_view();
}

// A seed for a new table: its address (the heap's place moves from run to
// run) and a count of the tables made, spread. Names that collide in one
// table do not in the next, and no name's place can be told in advance.
uint64_t NewSeed(const void* table) {
  static uint64_t made = 0;
  return HashNoCase(std::string_view(), reinterpret_cast<uintptr_t>(table) ^ (++made * 0x9E3779B97F4A7C15ull));
}

}  // namespace

void UserNameIndex::Place(UserStruct* user, uint64_t hash) {
  const size_t mask = capacity_ - 1;
  size_t i = static_cast<size_t>(hash) & mask;
  while (entries_[i].user != nullptr) i = (i + 1) & mask;
  entries_[i] = Entry{user, hash};
  ++count_;
}

bool UserNameIndex::Reserve(size_t count) {
  // At most half full: a hit reads one or two entries, a miss few more.
  if (count <= capacity_ / 2) return true;
  size_t capacity = capacity_ != 0 ? capacity_ : kSmallestTable;
  while (count > capacity / 2) capacity *= 2;
  Entry* grown = new (std::nothrow) Entry[capacity]();
  if (grown == nullptr) return false;
  Entry* old = entries_;
  const size_t oldCapacity = capacity_;
  if (old == nullptr) seed_ = NewSeed(grown);
  entries_ = grown;
  capacity_ = capacity;
  count_ = 0;
  // The hashes are kept: no record is read again.
  for (size_t i = 0; i < oldCapacity; ++i) {
    if (old[i].user != nullptr) Place(old[i].user, old[i].hash);
  }
  delete[] old;
  return true;
}

void UserNameIndex::Insert(UserStruct* user) {
  assert(count_ < capacity_ / 2);  // reserved: a probe always meets an empty entry
  Place(user, HashNoCase(NameOf(*user), seed_));
}

UserStruct* UserNameIndex::Find(std::string_view name) const {
  if (count_ == 0) return nullptr;
  const uint64_t hash = HashNoCase(name, seed_);
  const size_t mask = capacity_ - 1;
  for (size_t i = static_cast<size_t>(hash) & mask;; i = (i + 1) & mask) {
    const Entry& e = entries_[i];
    if (e.user == nullptr) return nullptr;
    if (e.hash == hash && EqualsNoCase(NameOf(*e.user), name)) return e.user;
  }
}

bool UserNameIndex::Erase(const UserStruct* user) {
  if (count_ == 0 || user == nullptr) return false;
  const size_t mask = capacity_ - 1;
  size_t i = static_cast<size_t>(HashNoCase(NameOf(*user), seed_)) & mask;
  for (; entries_[i].user != user; i = (i + 1) & mask) {
    if (entries_[i].user == nullptr) return false;
  }
  // Backward shift: each later entry of the run whose home lies at or before
  // the hole (cyclically) moves into it, so that every probe still reaches
  // its entry without crossing an empty one.
  for (size_t j = (i + 1) & mask; entries_[j].user != nullptr; j = (j + 1) & mask) {
    const size_t home = static_cast<size_t>(entries_[j].hash) & mask;
    if (((j - home) & mask) >= ((j - i) & mask)) {
      entries_[i] = entries_[j];
      i = j;
    }
  }
  entries_[i] = Entry{nullptr, 0};
  --count_;
  return true;
}

bool UserNameIndex::Rebuild(UserStruct* const* users, size_t count) {
  Clear();
  if (!Reserve(count)) return false;
  for (size_t i = 0; i < count; ++i) Insert(users[i]);
  return true;
}

void UserNameIndex::Clear() {
  if (count_ != 0) std::fill(entries_, entries_ + capacity_, Entry{nullptr, 0});
  count_ = 0;
}

void UserNameIndex::Release() {
  delete[] entries_;
  entries_ = nullptr;
  capacity_ = 0;
  count_ = 0;
}

void UserNameIndex::Swap(UserNameIndex& other) {
  std::swap(entries_, other.entries_);
  std::swap(capacity_, other.capacity_);
  std::swap(count_, other.count_);
  std::swap(seed_, other.seed_);
}
