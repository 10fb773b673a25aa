// Tests of the groups and permissions in memory: name rules, the sorted group
// array and the namespace it shares with users, member lists, UpdateGroup's
// rules, and the registered permission array with its UID lists.
#include "directory/groups.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "directory/user_records.h"
#include "foundation/result_codes.h"
#include "foundation/uid/node_registry.h"
#include "foundation/uid/uid_alloc.h"
#include "support/directory_reset.h"

namespace {

// Directory state lives in shared globals rather than in the fixture, so it is reset both before
// and after each test; a test starts with no users, groups or permissions and leaves none behind
// for the next one.
class GroupsTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetAll(); }
  void TearDown() override { ResetAll(); }
  // Everything that gets reset goes through ResetDirectoryState. Any new global state the tests
  // touch has to be cleared there, or it will leak from one test into the next.
  static void ResetAll() {
    ResetDirectoryState();
  }

  // Adds a group and gives it a UID, as a load does.
  static GroupStruct* AddGroupWithUID(const char* name, UID uid) {
    // AddGroup leaves the UID and kind at zero, as the run-time group check further down shows.
    // This helper fills both in afterwards, so the group looks like one that came from a load.
    int32_t index = AddGroup(name);
    if (index < 0) return nullptr;
    GroupStruct* g = GetGroupByIndex(index);
    g->header.uid = uid;
    g->header.kind = NODE_KIND_GROUP;
    return g;
  }

  // Reads the names by index, so the result shows the array's stored order rather than the order
  // the groups were added in.
  static std::vector<std::string> GroupNames() {
    std::vector<std::string> names;
    for (int32_t i = 0; i < GetGroupCount(); ++i) names.push_back(*GetGroupByIndex(i)->name);
    return names;
  }
};

// ---- Names ----------------------------------------------------------------------

TEST_F(GroupsTest, GroupNameRules) {
  // The rules these cases pin down: the first byte must be a letter; later bytes may be letters,
  // digits, '.', '-' or '_'; the name must be 1 to 31 bytes long; any byte of 0x80 or above is
  // refused.
  struct Case {
    const char* name;
    int valid;
  } cases[] = {
      {"A.b-c_9", 1},
      {"Everyone", 1},
      {"z", 1},
      {"Abcdefghijklmnopqrstuvwxyz01234", 1},    // 31 bytes
      {"Abcdefghijklmnopqrstuvwxyz012345", 0},   // 32 bytes
      {"1abc", 0},
      {"_abc", 0},
      {".abc", 0},
      {"ab c", 0},
      {"ab\xc3\xa9", 0},  // a byte of 0x80 or above
      {"ab;c", 0},
      {"", 0},
      {nullptr, 0},
  };
  // The null name is printed as "(null)" so that a failing case can still be named in the output.
  for (const Case& c : cases) {
    EXPECT_EQ(IsValidGroupName(c.name), c.valid) << (c.name ? c.name : "(null)");
  }
}

// ---- The group array -------------------------------------------------------------

TEST_F(GroupsTest, AddKeepsCaseInsensitiveOrderAcrossGrowth) {
  // Fourteen names in mixed case, plus one that starts with '_', are enough to force the array
  // past its first 10 slots.
  const char* names[] = {"mike", "Alpha", "zulu", "Bravo", "echo", "Delta", "charlie", "Foxtrot",
                         "golf", "Hotel", "india", "Juliet", "kilo", "_under"};
  for (const char* n : names) ASSERT_GE(AddGroup(n), 0) << n;
  EXPECT_EQ(GetGroupCount(), 14);
  // The capacity goes 10, then 20 when the eleventh group arrives. It grows by a fixed 10 slots
  // rather than doubling, unlike the permission array below.
  EXPECT_EQ(GetGroupArrayCapacity(), 20);  // 10, then 10 more
  // In this order "_under" comes first and "charlie" sits between "Bravo" and "Delta". Only a
  // comparison that ignores case gives that order.
  std::vector<std::string> expected = {"_under", "Alpha", "Bravo", "charlie", "Delta", "echo", "Foxtrot",
                                       "golf", "Hotel", "india", "Juliet", "kilo", "mike", "zulu"};
  EXPECT_EQ(GroupNames(), expected);
  for (const char* n : names) {
    int32_t i = FindGroupIndex(n);
    ASSERT_GE(i, 0) << n;
    EXPECT_EQ(*GetGroupByIndex(i)->name, n);
  }
  // The lookup ignores case, so both spellings must land on the same index.
  EXPECT_EQ(FindGroupIndex("HOTEL"), FindGroupIndex("hotel"));
  EXPECT_EQ(FindGroupIndex("nope"), -1);
  EXPECT_EQ(FindGroupIndex(""), -1);
  EXPECT_EQ(FindGroupIndex(nullptr), -1);
  // Index 14 equals the count, so it is one past the end. Out-of-range indexes on either side give
  // null rather than a slot.
  EXPECT_EQ(GetGroupByIndex(14), nullptr);
  EXPECT_EQ(GetGroupByIndex(-1), nullptr);
}

TEST_F(GroupsTest, AddReturnsIndexAndRefusesDuplicatesAndEmptyNames) {
  // The return value is the group's sorted position. "Administrators" sorts before "Everyone", so
  // it also comes back as 0, and "Everyone" moves to index 1.
  EXPECT_EQ(AddGroup("Everyone"), 0);
  EXPECT_EQ(AddGroup("Administrators"), 0);
  // A duplicate is detected without regard to case, so "everyone" is refused and the count stays
  // at 2.
  EXPECT_EQ(AddGroup("everyone"), -1);
  EXPECT_EQ(AddGroup(""), -1);
  EXPECT_EQ(AddGroup(nullptr), -1);
  EXPECT_EQ(GetGroupCount(), 2);
  GroupStruct* g = FindGroupByName("EVERYONE");
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->header.uid, 0u);  // a run-time group has no UID and no kind yet
  EXPECT_EQ(g->header.kind, 0u);
  EXPECT_FALSE(g->description.has_value());
  EXPECT_TRUE(g->members.empty());
}

TEST_F(GroupsTest, UsersAndGroupsShareOneNamespace) {
  ASSERT_GE(AddUser("administrator", kUIDAdministrator), 0);
  ASSERT_GE(AddGroup("Everyone"), 0);
  // AddGroup and AddUser each check the other's table as well, so a user name blocks a group name
  // in any case, and the reverse holds too.
  EXPECT_EQ(AddGroup("Administrator"), -1);  // a user's name, other case
  EXPECT_EQ(AddUser("EVERYONE", 0), -1);     // a group's name, other case
  EXPECT_EQ(GetGroupCount(), 1);
  EXPECT_EQ(GetUserCount(), 1);
  // GroupExists only looks at groups, so a name held by a user gives 0.
  EXPECT_EQ(GroupExists("administrator"), 0);
  EXPECT_EQ(GroupExists("everyone"), 1);
}

TEST_F(GroupsTest, DeleteInTheMiddleThenAddGivesACleanGroup) {
  // "b2" is given a UID, a description and a member before it is deleted. This lets the test see
  // whether any of that shows up again in a later group.
  for (const char* n : {"a1", "b2", "c3"}) ASSERT_GE(AddGroup(n), 0);
  GroupStruct* b = FindGroupByName("b2");
  b->header.uid = 77;
  b->description = "old";
  ASSERT_EQ(AddUserToGroup(b, "bob"), 0);
  // Deletion looks the name up without regard to case. A second delete of the same group gives -1.
  EXPECT_EQ(DeleteGroup("B2"), 0);
  EXPECT_EQ(DeleteGroup("b2"), -1);
  EXPECT_EQ(GroupNames(), (std::vector<std::string>{"a1", "c3"}));
  // Once "b2" is gone, "d4" sorts after "c3" into index 2, the slot "c3" had before the shift. The
  // checks below expect that slot to come back with no UID, description or members.
  int32_t i = AddGroup("d4");
  ASSERT_EQ(i, 2);
  GroupStruct* d = GetGroupByIndex(i);
  EXPECT_EQ(d->header.uid, 0u);
  EXPECT_FALSE(d->description.has_value());
  EXPECT_TRUE(d->members.empty());
}

TEST_F(GroupsTest, SetGroupArrayCapacityCodes) {
  EXPECT_EQ(SetGroupArrayCapacity(15), FR_OK);
  EXPECT_EQ(GetGroupArrayCapacity(), 15);
  // A request of 14, below the current capacity of 15, is refused. Asking for the same 15 again is
  // accepted.
  EXPECT_EQ(SetGroupArrayCapacity(14), FR_INVALID_PARAMETER);
  EXPECT_EQ(SetGroupArrayCapacity(15), FR_OK);
  FreeGroupArray();
  EXPECT_EQ(GetGroupArrayCapacity(), 0);
  EXPECT_EQ(GetGroupCount(), 0);
}

TEST_F(GroupsTest, SortGroupArrayRestoresOrderAfterRenames) {
  for (const char* n : {"b", "c", "d"}) ASSERT_GE(AddGroup(n), 0);
  // Renaming in place bypasses AddGroup's sorted insert, so the array is out of order until
  // SortGroupArray is called.
  GetGroupByIndex(2)->name = "a";
  SortGroupArray();
  EXPECT_EQ(GroupNames(), (std::vector<std::string>{"a", "b", "c"}));
}

// ---- Members ---------------------------------------------------------------------

TEST_F(GroupsTest, MembersSortedUniqueWithoutRegardToCase) {
  GroupStruct g;
  // Members are kept sorted without regard to case, and "Bob" sorts between "alice" and "carol".
  // "BOB" is then refused as a duplicate of "Bob".
  EXPECT_EQ(AddUserToGroup(&g, "carol"), 0);
  EXPECT_EQ(AddUserToGroup(&g, "alice"), 0);
  EXPECT_EQ(AddUserToGroup(&g, "Bob"), 0);
  EXPECT_EQ(AddUserToGroup(&g, "BOB"), -1);
  EXPECT_EQ(AddUserToGroup(&g, ""), -1);
  EXPECT_EQ(AddUserToGroup(&g, nullptr), -1);
  EXPECT_EQ(AddUserToGroup(nullptr, "x"), -1);
  EXPECT_EQ(g.members, (std::vector<std::string>{"alice", "Bob", "carol"}));
  // The member list starts with room for 5. The sixth member grows it to 10.
  EXPECT_EQ(g.members.capacity(), 5u);
  for (const char* n : {"d", "e", "f"}) ASSERT_EQ(AddUserToGroup(&g, n), 0);
  EXPECT_EQ(g.members.capacity(), 10u);  // grows 5 slots at a time
  EXPECT_EQ(FindUserInGroup(&g, "bob"), 1);
  EXPECT_EQ(FindUserInGroup(&g, "zed"), -1);
  // Removal matches without regard to case. Once "alice" is gone, "Bob" moves to the front.
  EXPECT_EQ(RemoveUserFromGroup(&g, "ALICE"), FR_OK);
  EXPECT_EQ(RemoveUserFromGroup(&g, "alice"), FR_USER_NOT_FOUND);
  EXPECT_EQ(RemoveUserFromGroup(&g, nullptr), FR_INVALID_PARAMETER);
  EXPECT_EQ(RemoveUserFromGroup(nullptr, "a"), FR_INVALID_PARAMETER);
  EXPECT_EQ(g.members.front(), "Bob");
}

TEST_F(GroupsTest, MemberSearchCopesWithAClientOrderedList) {
  GroupStruct g;
  // The list is deliberately out of order. FindUserInGroup still finds "KIM" at index 2, so the
  // search does not depend on the list being sorted.
  g.members = {"zed", "amy", "Kim"};  // as UpdateGroup stores a client's list
  EXPECT_EQ(FindUserInGroup(&g, "KIM"), 2);
  EXPECT_EQ(AddUserToGroup(&g, "kim"), -1);
  // Adding to an unsorted list leaves the whole list sorted afterwards, the new member included.
  EXPECT_EQ(AddUserToGroup(&g, "bea"), 0);
  EXPECT_EQ(g.members, (std::vector<std::string>{"amy", "bea", "Kim", "zed"}));
}

TEST_F(GroupsTest, SetGroupMemberListGivesWhatAddingOneByOneGives) {
  // The list holds an empty name and several spellings of the same names. Adding them one by one
  // keeps the first spelling of each, "carol" and "Bob", and skips the empty name.
  const std::vector<std::string> names = {"carol", "", "Bob", "alice", "BOB", "zed", "bob", "Carol"};
  GroupStruct oneByOne;
  for (const std::string& n : names) AddUserToGroup(&oneByOne, n.c_str());
  GroupStruct g;
  g.members = {"stale"};
  // SetGroupMemberList replaces the old contents ("stale" disappears) rather than appending to
  // them. Empty names and duplicates are dropped the same way AddUserToGroup drops them.
  ASSERT_EQ(SetGroupMemberList(&g, names), 0);
  EXPECT_EQ(g.members, oneByOne.members);
  EXPECT_EQ(g.members, (std::vector<std::string>{"alice", "Bob", "carol", "zed"}));
  EXPECT_EQ(SetGroupMemberList(nullptr, names), -1);
}

// Unlike SetGroupMemberList, this check refuses a list outright when it holds an empty name or a
// duplicate. It also refuses control bytes and bytes that are not valid UTF-8, while the two-byte
// UTF-8 "é" passes.
TEST_F(GroupsTest, MemberListCheck) {
  struct Case {
    std::vector<std::string> members;
    int rc;
  } cases[] = {
      {{}, FR_OK},
      {{"alice", "bob"}, FR_OK},
      {{"alice", ""}, FR_INVALID_PARAMETER},
      {{"alice", "bob", "ALICE"}, FR_INVALID_PARAMETER},
      {{"bad\x01"}, FR_INVALID_PARAMETER},
      {{"bad\xff"}, FR_INVALID_PARAMETER},
      {{"bob\n"}, FR_INVALID_PARAMETER},  // would read back as bob
      {{"a\rb"}, FR_INVALID_PARAMETER},   // would read back with a line feed
      {{"a\tb"}, FR_INVALID_PARAMETER},
      {{"caf\xc3\xa9"}, FR_OK},
  };
  for (const Case& c : cases) EXPECT_EQ(CheckGroupMemberList(c.members), c.rc);
}

// ---- Copy and update ---------------------------------------------------------------

TEST_F(GroupsTest, CopyGroupStructIsDeep) {
  GroupStruct src;
  // In order, the fields are uid 9, kind NODE_KIND_GROUP, timeStamp 100, flags 3 and a fifth field
  // of 0.
  src.header = {9, NODE_KIND_GROUP, 100, 3, 0};
  src.name = "Staff";
  // The extra reserve lets the test check that the copy keeps at least the source's member
  // capacity.
  src.members.reserve(7);
  src.members = {"alice", "bob"};
  GroupStruct dst;
  // The destination starts with a description. An absent description in the source must overwrite
  // it rather than leave "leftover" in place.
  dst.description = "leftover";
  EXPECT_EQ(CopyGroupStruct(&dst, &src), FR_OK);
  EXPECT_EQ(dst.header.uid, 9u);
  EXPECT_EQ(dst.header.timeStamp, 100u);
  EXPECT_EQ(dst.header.flags, 3u);
  EXPECT_EQ(dst.name, src.name);
  EXPECT_FALSE(dst.description.has_value());  // none stays none
  EXPECT_EQ(dst.members, src.members);
  EXPECT_GE(dst.members.capacity(), 7u);
  // The source is changed after copying. The destination's member strings are its own, so "alice"
  // is still there.
  src.members[0] = "changed";
  EXPECT_EQ(dst.members[0], "alice");
  EXPECT_EQ(CopyGroupStruct(nullptr, &src), FR_INVALID_PARAMETER);
  EXPECT_EQ(CopyGroupStruct(&dst, nullptr), FR_INVALID_PARAMETER);
}

TEST_F(GroupsTest, UpdateGroupRules) {
  GroupStruct* stored = AddGroupWithUID("Staff", 500);
  ASSERT_NE(stored, nullptr);
  stored->description = "before";
  ASSERT_EQ(AddUserToGroup(stored, "old"), 0);

  // Every record this builder makes names "Staff" in different letters. It also carries a kind and
  // a timestamp that differ from the stored group's, so the test can see which header fields an
  // accepted update takes over.
  auto given = [](UID uid, std::vector<std::string> members) {
    GroupStruct g;
    g.header.uid = uid;
    g.header.kind = NODE_KIND_PERMISSION;  // a client's block may say anything
    g.header.timeStamp = 42;
    g.name = "STAFF";
    g.description = "after";
    g.members = std::move(members);
    return g;
  };
  struct Case {
    const char* id;
    GroupStruct record;
    int rc;
  } refused[] = {
      {"other uid", given(501, {"a"}), FR_UID_MISMATCH},
      {"empty member", given(0, {"a", ""}), FR_INVALID_PARAMETER},
      {"duplicate member", given(0, {"bob", "BOB"}), FR_INVALID_PARAMETER},
      {"member not xml", given(500, {"a\x02"}), FR_INVALID_PARAMETER},
  };
  for (Case& c : refused) {
    EXPECT_EQ(UpdateGroup(&c.record), c.rc) << c.id;
    GroupStruct* g = FindGroupByName("staff");
    EXPECT_EQ(*g->name, "Staff") << c.id;
    EXPECT_EQ(g->description, "before") << c.id;
    EXPECT_EQ(g->members, (std::vector<std::string>{"old"})) << c.id;
  }
  GroupStruct nameless;
  // A group with no name and a group with an empty name are both refused before any lookup. An
  // unknown name gets the separate FR_GROUP_NOT_FOUND.
  EXPECT_EQ(UpdateGroup(&nameless), FR_INVALID_PARAMETER);
  nameless.name = "";
  EXPECT_EQ(UpdateGroup(&nameless), FR_INVALID_PARAMETER);
  EXPECT_EQ(UpdateGroup(nullptr), FR_INVALID_PARAMETER);
  GroupStruct unknown = given(0, {});
  unknown.name = "Nobody";
  EXPECT_EQ(UpdateGroup(&unknown), FR_GROUP_NOT_FOUND);

  // The accepted update sends UID 0 and an unsorted member list.
  GroupStruct ok = given(0, {"zed", "amy"});
  EXPECT_EQ(UpdateGroup(&ok), FR_OK);
  GroupStruct* g = FindGroupByName("staff");
  EXPECT_EQ(g->header.uid, 500u);                // UID 0 keeps the stored UID
  EXPECT_EQ(g->header.kind, NODE_KIND_PERMISSION);  // the rest of the header is the caller's
  EXPECT_EQ(g->header.timeStamp, 42u);
  EXPECT_EQ(*g->name, "STAFF");                  // letters as sent
  EXPECT_EQ(g->description, "after");
  // UpdateGroup stores the member list as the caller sent it, unsorted. This is the case that the
  // order-independent member search above is built to handle.
  EXPECT_EQ(g->members, (std::vector<std::string>{"zed", "amy"}));  // in the order it came
  // Sending the stored UID, 500, is accepted just as 0 is.
  GroupStruct same = given(500, {});
  EXPECT_EQ(UpdateGroup(&same), FR_OK);
}

// ---- What holders of shares are charged for the groups ----------------------------------

// Two holders and the administrator (0) change one group, "Team", a step at
// a time; after each, what each holder is charged for. A growth is charged
// to whoever made it; a shrink gives back the changer's own charge first,
// then cuts the others down to what the group holds; a delete gives back
// everything; a failed change charges nothing.
TEST_F(GroupsTest, ChangesOfAGroupAreChargedToTheHoldersThatMadeThem) {
  // A UID of 0 is treated as the administrator here and is never charged for anything.
  constexpr UID kAnn = 0x2001, kBob = 0x2002, kNoOne = 0;
  // Charges are counted in bytes: a fixed record size plus the bytes of the name, so 4 for "Team"
  // and 5 for "Other".
  constexpr size_t kTeam = kGroupRecordBytes + 4;  // the record and its name
  enum Action { kAdd, kUpdate, kDelete };
  struct Step {
    const char* id;
    Action action;
    UID by;
    size_t description;  // bytes of its description
    std::vector<std::string> members;
    size_t ann, bob;     // what each is charged for after the step
    int rc = FR_OK;
  };
  // Two worked steps: "bob adds a member" charges bob 3, the length of "bob". "ann grows it again"
  // takes the description from 100 to 300 bytes, which charges ann the 200-byte growth on top of
  // her 0.
  const Step steps[] = {
      {"ann adds it", kAdd, kAnn, 0, {}, kTeam, 0},
      {"ann describes it", kUpdate, kAnn, 1000, {}, kTeam + 1000, 0},
      {"bob adds a member", kUpdate, kBob, 1000, {"bob"}, kTeam + 1000, 3},
      {"the administrator takes the description out", kUpdate, kNoOne, 0, {"bob"}, kTeam, 3},
      {"bob takes his member out", kUpdate, kBob, 0, {}, kTeam, 0},
      {"bob describes it", kUpdate, kBob, 500, {}, kTeam, 500},
      {"ann shrinks it: her own charge first, then bob's cut to what is left", kUpdate, kAnn, 100, {}, 0, kTeam + 100},
      {"a refused change", kUpdate, kBob, 2000, {"", ""}, 0, kTeam + 100, FR_INVALID_PARAMETER},
      {"ann grows it again", kUpdate, kAnn, 300, {}, 200, kTeam + 100},
      {"the administrator grows it", kUpdate, kNoOne, 900, {}, 200, kTeam + 100},
      {"bob deletes it: every charge on it given back", kDelete, kBob, 0, {}, 0, 0},
      {"bob adds it again", kAdd, kBob, 0, {}, 0, kTeam},
  };
  // This two-argument AddGroup overload records who added the group, and the added group is
  // charged to that UID.
  ASSERT_GE(AddGroup("Other", kAnn), 0);  // ann's other group counts in her sum throughout
  // This fixed charge for "Other" is added to ann's expected total after every step, so only
  // changes to "Team" should move her numbers.
  const size_t other = kGroupRecordBytes + 5;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.id);
    if (step.action == kAdd) {
      ASSERT_GE(AddGroup("Team", step.by), 0);
    } else if (step.action == kDelete) {
      ASSERT_EQ(DeleteGroup("TEAM"), FR_OK);
    } else {
      GroupStruct g;
      g.name = "team";
      g.description = std::string(step.description, 'd');
      g.members = step.members;
      // The update passes the changer as its second argument; this is what decides who gets
      // charged.
      EXPECT_EQ(UpdateGroup(&g, step.by), step.rc);
    }
    EXPECT_EQ(GroupBytesChargedTo(kAnn), other + step.ann);
    EXPECT_EQ(GroupBytesChargedTo(kBob), step.bob);
    EXPECT_EQ(GroupBytesChargedTo(kNoOne), 0u);
  }
  // The groups replaced whole, or freed: no one is charged for anything.
  GroupArrays none;
  // Swapping in an empty set of arrays replaces every group at once. Afterwards no holder is
  // charged for the groups that were dropped.
  ASSERT_EQ(SwapGroupArrays(none), FR_OK);
  EXPECT_EQ(GroupBytesChargedTo(kAnn), 0u);
  EXPECT_EQ(GroupBytesChargedTo(kBob), 0u);
  ASSERT_GE(AddGroup("Team", kBob), 0);
  FreeGroupArray();
  EXPECT_EQ(GroupBytesChargedTo(kBob), 0u);
}

// ---- The groups time --------------------------------------------------------------

TEST_F(GroupsTest, HaveGroupsChangedSinceComparesSigned) {
  // HaveGroupsChangedSince is true only when the stored time is strictly later than the one given.
  SetGroupsTime(1000);
  EXPECT_TRUE(HaveGroupsChangedSince(999));
  EXPECT_FALSE(HaveGroupsChangedSince(1000));
  EXPECT_FALSE(HaveGroupsChangedSince(1001));
  // With a signed comparison, -5 counts as earlier than 1000. If -5 were converted to unsigned it
  // would wrap to a very large value, and the call would return false.
  EXPECT_TRUE(HaveGroupsChangedSince(-5));
}

// ---- Permissions -------------------------------------------------------------------

TEST_F(GroupsTest, PermissionsFoundAtTheirCurrentAddressAcrossGrowth) {
  std::vector<UID> uids;
  for (int i = 0; i < 25; ++i) {
    // Even-numbered calls pass 0, so a UID is allocated for them. Odd-numbered calls ask for
    // 1000+i.
    PermissionStruct* p = AddNewPerm(i % 2 == 0 ? 0 : 1000 + static_cast<UID>(i));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->header.kind, NODE_KIND_PERMISSION);
    uids.push_back(p->header.uid);
  }
  EXPECT_EQ(GetPermissionCount(), 25);
  // The permission array grows by doubling: 10 slots, then 20, then 40 for the twenty-first
  // permission, so 25 permissions leave capacity at 40.
  EXPECT_EQ(GetPermissionArrayCapacity(), 40);  // 10, then by its own size: 20, 40
  for (int32_t i = 0; i < GetPermissionCount(); ++i) {
    PermissionStruct* p = GetPermissionByIndex(i);
    EXPECT_EQ(p->header.uid, uids[static_cast<size_t>(i)]);  // order of addition
    // Growth moves the records. FindPermission must return each one's current address, not one
    // taken before a reallocation.
    EXPECT_EQ(FindPermission(p->header.uid), p) << i;
  }
  EXPECT_EQ(AddNewPerm(1001), nullptr);  // a registered UID is refused, not shared
  EXPECT_EQ(GetPermissionCount(), 25);
  FreePermissionArray();
  EXPECT_EQ(GetPermissionCount(), 0);
  // Freeing the array also removes every UID from the node registry.
  for (UID u : uids) EXPECT_EQ(GetNodeByUID(u), nullptr);
}

TEST_F(GroupsTest, AddToPermissionCodesAndLists) {
  PermissionStruct* p = AddNewPerm(kUIDDefaultPermission);
  ASSERT_NE(p, nullptr);
  ASSERT_GE(AddUser("bob", 20), 0);
  // The last two arguments choose the read list and the write list. Here 30 goes into both lists.
  EXPECT_EQ(AddToPermission(kUIDDefaultPermission, 30, true, true), FR_OK);
  EXPECT_EQ(AddToPermission(kUIDDefaultPermission, 10, true, false), FR_OK);
  // The member UID does not have to be a registered node, so 0xF0000000 is accepted.
  EXPECT_EQ(AddToPermission(kUIDDefaultPermission, 0xF0000000u, true, false), FR_OK);
  EXPECT_EQ(AddToPermission(kUIDDefaultPermission, 30, true, true), FR_OK);  // no change
  p = FindPermission(kUIDDefaultPermission);
  // The lists are sorted as unsigned values. That is why 0xF0000000 comes after 30 rather than
  // first, where it would go if compared as a signed number.
  EXPECT_EQ(p->read, (std::vector<UID>{10, 30, 0xF0000000u}));  // unsigned order
  EXPECT_EQ(p->write, (std::vector<UID>{30}));
  // 20 is bob's user UID. A node that exists but is not a permission gets its own result code,
  // distinct from an unknown UID.
  EXPECT_EQ(AddToPermission(20, 30, true, false), FR_NOT_A_PERMISSION);  // a user's UID
  EXPECT_EQ(AddToPermission(12345, 30, true, false), FR_NO_SUCH_NODE);
  EXPECT_EQ(AddToPermission(0, 30, true, false), FR_INVALID_PARAMETER);
  EXPECT_EQ(AddToPermission(kUIDDefaultPermission, 0, true, false), FR_INVALID_PARAMETER);
  EXPECT_EQ(RemoveFromPermission(kUIDDefaultPermission, 30, true, false), FR_OK);
  EXPECT_EQ(p->read, (std::vector<UID>{10, 0xF0000000u}));
  EXPECT_EQ(p->write, (std::vector<UID>{30}));
  // Removing a UID that is in neither list still gives FR_OK.
  EXPECT_EQ(RemoveFromPermission(kUIDDefaultPermission, 99, true, true), FR_OK);
  EXPECT_EQ(RemoveFromPermission(20, 30, true, true), FR_NOT_A_PERMISSION);
  EXPECT_EQ(RemoveFromPermission(12345, 30, true, true), FR_NO_SUCH_NODE);
  EXPECT_EQ(RemoveFromPermission(kUIDDefaultPermission, 0, true, true), FR_INVALID_PARAMETER);
}

// Lists read from groups.xml keep the file's order, duplicates and zeros: a
// member already there must still be found, and adding must not duplicate it.
TEST_F(GroupsTest, AddToPermissionCopesWithFileOrderedLists) {
  PermissionStruct* p = AddNewPerm(kUIDDefaultPermission);
  ASSERT_NE(p, nullptr);
  // Both lists are set directly to file order, with a duplicate 50 and a zero in the read list.
  p->read = {50, 7, 50, 0, 30};
  p->write = {9, 3};
  EXPECT_EQ(AddToPermission(kUIDDefaultPermission, 7, true, false), FR_OK);
  EXPECT_EQ(p->read, (std::vector<UID>{50, 7, 50, 0, 30}));  // present: unchanged
  EXPECT_EQ(AddToPermission(kUIDDefaultPermission, 3, false, true), FR_OK);
  EXPECT_EQ(p->write, (std::vector<UID>{9, 3}));
  // Adding 8, which is new to both lists, sorts each list and drops duplicates. The read list goes
  // from {50, 7, 50, 0, 30} to {0, 7, 8, 30, 50}, keeping the zero and only one 50.
  EXPECT_EQ(AddToPermission(kUIDDefaultPermission, 8, true, true), FR_OK);
  EXPECT_EQ(p->read, (std::vector<UID>{0, 7, 8, 30, 50}));
  EXPECT_EQ(p->write, (std::vector<UID>{3, 8, 9}));
  p->read = {5, 5};
  EXPECT_EQ(RemoveFromPermission(kUIDDefaultPermission, 5, true, false), FR_OK);
  EXPECT_TRUE(p->read.empty());  // every occurrence goes
}

TEST_F(GroupsTest, IsAnyInReadAndWriteLists) {
  ASSERT_NE(AddNewPerm(kUIDDefaultPermission), nullptr);
  ASSERT_EQ(AddToPermission(kUIDDefaultPermission, 10, true, false), FR_OK);
  ASSERT_EQ(AddToPermission(kUIDDefaultPermission, 20, false, true), FR_OK);
  ASSERT_GE(AddUser("bob", 20), 0);
  UID some[] = {5, 10};
  UID other[] = {20};
  // One match is enough: 10 is in the read list, so the answer is 1. The write list holds only 20,
  // so the same array gives 0 there.
  EXPECT_EQ(IsAnyInReadList(kUIDDefaultPermission, some, 2), 1);
  EXPECT_EQ(IsAnyInWriteList(kUIDDefaultPermission, some, 2), 0);
  EXPECT_EQ(IsAnyInWriteList(kUIDDefaultPermission, other, 1), 1);
  // A count of 0 or a null array gives 0 without looking at the list.
  EXPECT_EQ(IsAnyInReadList(kUIDDefaultPermission, some, 0), 0);
  EXPECT_EQ(IsAnyInReadList(kUIDDefaultPermission, nullptr, 2), 0);
  // A UID that is not a permission, or not a node at all, gives 0 rather than an error code.
  EXPECT_EQ(IsAnyInReadList(20, some, 2), 0);     // a user, not a permission
  EXPECT_EQ(IsAnyInReadList(12345, some, 2), 0);  // no node
}

TEST_F(GroupsTest, SinglePermissionRecordsRegisterAndUnregister) {
  UID uid = 0;
  {
    // CreatePermissionStruct(0) allocates a UID and registers the record. The returned owner
    // unregisters it when it goes out of scope at the closing brace below.
    PermissionRecordPtr p = CreatePermissionStruct(0);
    ASSERT_NE(p, nullptr);
    uid = p->header.uid;
    EXPECT_NE(uid, 0u);
    EXPECT_EQ(FindPermission(uid), p.get());
    EXPECT_EQ(AddToPermission(uid, 5, true, false), FR_OK);
    EXPECT_EQ(CreatePermissionStruct(uid), nullptr);  // already registered

    // A copy carrying the same UID must not take the registry entry with it.
    PermissionStruct copy = *p;
    // Freeing the copy sets its UID to 0 and keeps its kind. The registry still points at the
    // original record.
    FreePermissionStruct(&copy);
    EXPECT_EQ(copy.header.kind, NODE_KIND_PERMISSION);
    EXPECT_EQ(copy.header.uid, 0u);
    EXPECT_EQ(FindPermission(uid), p.get());
  }
  // Once the owner is destroyed, the UID no longer resolves to any node.
  EXPECT_EQ(GetNodeByUID(uid), nullptr);
}

// ---- Users and groups -------------------------------------------------------------

TEST_F(GroupsTest, BuildGroupArrayForUser) {
  ASSERT_NE(AddGroupWithUID("Everyone", kUIDEveryoneGroup), nullptr);
  ASSERT_NE(AddGroupWithUID("Admins", 77), nullptr);
  ASSERT_GE(AddGroup("Fresh"), 0);  // UID 0: not listed
  UserStruct user;
  // The list mixes case, an empty entry, a group with UID 0 ("Fresh"), an unknown name and a
  // repeat. Only Everyone and Admins contribute a UID, each once.
  user.GROUPLIST = "everyone;;Fresh;Missing;ADMINS;Everyone";
  // The unknown name gives FR_GROUP_NOT_FOUND, but the UIDs of the groups that were found are
  // still filled in. The original GROUPLIST text is left untouched.
  EXPECT_EQ(BuildGroupArrayForUser(&user), FR_GROUP_NOT_FOUND);
  EXPECT_EQ(user.groupUIDs, (std::vector<UID>{kUIDEveryoneGroup, 77}));
  EXPECT_EQ(*user.GROUPLIST, "everyone;;Fresh;Missing;ADMINS;Everyone");
  user.GROUPLIST = "Admins;Everyone";
  EXPECT_EQ(BuildGroupArrayForUser(&user), FR_OK);
  // The array is rebuilt on each call rather than appended to. Its order follows the groups'
  // sorted positions, not the order of the list: Admins comes first in the list but 77 is still
  // second.
  EXPECT_EQ(user.groupUIDs, (std::vector<UID>{kUIDEveryoneGroup, 77}));  // nothing added twice
  user.GROUPLIST = "";
  // An empty GROUPLIST clears the array and is not an error.
  EXPECT_EQ(BuildGroupArrayForUser(&user), FR_OK);
  EXPECT_TRUE(user.groupUIDs.empty());
  EXPECT_EQ(BuildGroupArrayForUser(nullptr), FR_INVALID_PARAMETER);
}

}  // namespace
