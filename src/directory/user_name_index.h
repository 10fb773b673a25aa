// The index of the users by name: a hash table of the stored records, keyed
// by their names without regard to letter case (CompareNoCase's folding of
// A-Z alone), beside the array sorted by name. Private to the user records:
// user_records.cpp is the only file that includes it and keeps it in step.
// Directory layer: calls the utilities' hash and comparison.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

struct UserStruct;

// Open addressing with linear probing over a power-of-two table at most half
// full. An entry holds the record's address (records lie in slots that never
// move from their add to their delete) and its name's hash, so that a probe
// reads a record only when the hashes agree, and a growth or a removal moves
// entries without reading any record. An entry is keyed by the record's name
// as it was when the entry was made: a change of a stored name other than in
// letter case takes the entry out first, or is followed by a Rebuild.
class UserNameIndex {
 public:
  UserNameIndex() = default;
  ~UserNameIndex() { Release(); }
  UserNameIndex(const UserNameIndex&) = delete;
  UserNameIndex& operator=(const UserNameIndex&) = delete;

  // Room for `count` records without a growth. False (nothing changed) when
  // the memory for a bigger table cannot be had.
  bool Reserve(size_t count);

  // Enters `user` under its name. The caller reserved the room and made sure
  // that no record of that name is entered (names are unique).
  void Insert(UserStruct* user);

  // Takes the entry of `user` out (found by the name it has now); false
  // when there is none.
  bool Erase(const UserStruct* user);

  // The record whose name equals `name` without regard to case, or null.
  UserStruct* Find(std::string_view name) const;

  // Every entry out, then the records given entered anew (after renames in
  // place). No memory is needed when the room holds them (Reserve); false
  // when it does not and no more can be had, and the index is then empty.
  bool Rebuild(UserStruct* const* users, size_t count);

  // Every entry out; the table's room stays (Clear) or goes too (Release).
  void Clear();
  void Release();

  // Exchanges the whole of two indexes (a store set aside takes its own).
  void Swap(UserNameIndex& other);

  size_t Count() const { return count_; }

 private:
  struct Entry {
    UserStruct* user;  // null: empty
    uint64_t hash;     // of the record's name, with this table's seed
  };
  void Place(UserStruct* user, uint64_t hash);

  Entry* entries_ = nullptr;
  size_t capacity_ = 0;  // a power of two, or 0 (no table yet)
  size_t count_ = 0;
  uint64_t seed_ = 0;  // of the names' hashes: chosen anew with each table made from none
};
