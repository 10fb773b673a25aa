// The node registry: unsigned order, duplicates, growth in steps of 500,
// re-pointing after the store arrays move, kind-checked lookups, the bulk
// path of start-up loads; and the NodeHeader's byte image and type codes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/log/ring_log.h"
#include "foundation/result_codes.h"
#include "foundation/uid/node_header.h"
#include "foundation/uid/node_registry.h"
#include "foundation/uid/uid_alloc.h"
#include "platform/file_lock.h"
#include "support/temp_dir.h"

namespace {

// A store record as the stores declare theirs.
struct TestRecord {
  // Registration stores a pointer to this header, not to the record; KindCheckedLookup expects
  // GetRecordByUID<TestRecord> to reach the whole record from it, name included.
  NodeHeader header;
  std::string name;
};

// A UID of 0 marks a record that is to be issued one when it is added. The kind defaults to user
// and the name to empty.
TestRecord Rec(UID uid, uint32_t kind = NODE_KIND_USER, const char* name = "") {
  TestRecord r;
  r.header.uid = uid;
  r.header.kind = kind;
  r.name = name;
  return r;
}

// Reads entries by index from 0 to count minus 1, so the vector shows the registry's stored order,
// which the tests compare against sorted lists.
std::vector<UID> RegistryUIDs() {
  std::vector<UID> out;
  for (size_t i = 0; i < GetNodeQACount(); ++i) out.push_back(GetNodeQAEntryAt(i)->uid);
  return out;
}

// Searches only the last log line, so a check must follow the call it looks for with no other
// logging in between.
bool LogHas(const std::string& text) { return std::string(GetLogLine()).find(text) != std::string::npos; }

class Registry : public ::testing::Test {
 protected:
  // Each test starts with an empty registry of capacity 0, which GrowsInStepsOf500 relies on. It
  // also starts with a fresh UID counter and a cleared last line, so LogHas cannot match an
  // earlier test's text.
  void SetUp() override {
    ResetNodeRegistry();
    ResetUIDAllocation();
    SetLogFileName(nullptr);
    ClearLogLine();
    testing::internal::CaptureStderr();
  }
  // GetCapturedStderr closes the capture that SetUp opened. The growth-failure switch is turned
  // off here too, so a failed ASSERT in GrowthFailureIsLoggedAndRefused cannot leave it on for
  // later tests.
  void TearDown() override {
    testing::internal::GetCapturedStderr();
    SetNodeQAGrowthFailure(false);
    ResetNodeRegistry();
    ResetUIDAllocation();
  }
};

TEST_F(Registry, OrderIsUnsigned) {
  // The UIDs straddle 0x80000000. Read as signed 32-bit values, 0x80000000 and 0xEE6B2803 are
  // negative and would sort first; the expected order puts them last.
  NodeHeader h[] = {{7, 6, 0, 0, 0}, {3, 6, 0, 0, 0}, {5, 6, 0, 0, 0}, {0xEE6B2803u, 9, 0, 0, 0},
                    {0x7FFFFFFFu, 5, 0, 0, 0}, {0x80000000u, 5, 0, 0, 0}, {1, 5, 0, 0, 0}};
  for (NodeHeader& x : h) ASSERT_EQ(AddNodeToQAArray(&x), x.uid);
  EXPECT_EQ(RegistryUIDs(), (std::vector<UID>{1, 3, 5, 7, 0x7FFFFFFFu, 0x80000000u, 0xEE6B2803u}));
  // Lookups give back the very header that was added, not a copy.
  for (NodeHeader& x : h) EXPECT_EQ(GetNodeByUID(x.uid), &x);
  // Three-way result over unsigned values: 0 against 0xFFFFFFFF gives -1, equal UIDs give 0.
  EXPECT_EQ(CompareUID(0xEE6B2803u, 0x7FFFFFFFu), 1);
  EXPECT_EQ(CompareUID(3, 3), 0);
  EXPECT_EQ(CompareUID(0, 0xFFFFFFFFu), -1);
}

TEST_F(Registry, DuplicateIsRefusedAndChangesNothing) {
  NodeHeader first{42, NODE_KIND_USER, 0, 0, 0};
  NodeHeader second{42, NODE_KIND_PERMISSION, 0, 0, 0};
  ASSERT_EQ(AddNodeToQAArray(&first), 42u);
  // The second record is refused with 0 but keeps its UID of 42. The first record's entry stays
  // the only one.
  EXPECT_EQ(AddNodeToQAArray(&second), 0u);
  EXPECT_EQ(second.uid, 42u);
  EXPECT_EQ(GetNodeQACount(), 1u);
  EXPECT_EQ(GetNodeByUID(42), &first);
}

TEST_F(Registry, NullAndZero) {
  // A null header and UID 0 are never registered or found, even once the registry holds an entry.
  EXPECT_EQ(AddNodeToQAArray(nullptr), 0u);
  EXPECT_EQ(FindNodeQAEntry(5), nullptr);  // empty registry
  NodeHeader a{5, 6, 0, 0, 0};
  ASSERT_EQ(AddNodeToQAArray(&a), 5u);
  EXPECT_EQ(GetNodeByUID(0), nullptr);
  EXPECT_EQ(FindNodeQAEntry(0), nullptr);
  EXPECT_EQ(IsUIDInNodeQA(0), 0);
  EXPECT_EQ(IsUIDInNodeQA(5), 1);
  EXPECT_EQ(IsUIDInNodeQA(6), 0);
  EXPECT_EQ(EnsureNodeInQAArray(nullptr), 0u);
}

TEST_F(Registry, RecordWithoutUIDGetsOneFromUidVal) {
  TempDir dir;
  SetUIDDirectory(dir.path.c_str());
  // uid.val holds the last issued UID as a little-endian 32-bit word: 09 00 00 00 is 9.
  WriteWholeFile(dir.File("uid.val"), std::string("\x09\x00\x00\x00", 4));
  NodeHeader a{0, NODE_KIND_PARAM_NODE, 0, 0, 0};
  // The add issues 9 + 1 = 10, stores it in the header, writes 0A 00 00 00 back to the file, and
  // registers the record under 10.
  EXPECT_EQ(AddNodeToQAArray(&a), 10u);
  EXPECT_EQ(a.uid, 10u);
  EXPECT_EQ(ReadWholeFile(dir.File("uid.val")), std::string("\x0A\x00\x00\x00", 4));
  EXPECT_EQ(GetNodeByUID(10), &a);
  // Already registered: Ensure gives its UID without a new one.
  EXPECT_EQ(EnsureNodeInQAArray(&a), 10u);
  NodeHeader b{0, NODE_KIND_PARAM_NODE, 0, 0, 0};
  // Ensure on an unregistered record with UID 0 issues the next value after 10.
  EXPECT_EQ(EnsureNodeInQAArray(&b), 11u);
}

TEST_F(Registry, NoUIDAvailableRegistersNothing) {
  TempDir dir;
  SetUIDDirectory(dir.path.c_str());
  // Keeps the attempt to lock uid.lck short while the lock below is held; the wait callback does
  // nothing.
  SetLockFileRetryPolicy(2, 0, [](uint32_t) {});
  int holder = -1;  // another process's lock on uid.val
  // Taking uid.lck first means the add cannot lock it, so no UID can be issued.
  ASSERT_EQ(TryLockFile(dir.File("uid.lck"), holder), FILE_LOCK_TAKEN);
  NodeHeader a{0, NODE_KIND_USER, 0, 0, 0};
  // With no UID to give, the add returns 0, leaves the header's UID at 0 and adds no entry.
  EXPECT_EQ(AddNodeToQAArray(&a), 0u);
  EXPECT_EQ(a.uid, 0u);
  EXPECT_EQ(GetNodeQACount(), 0u);
  ReleaseFileLock(dir.File("uid.lck"), holder);
}

TEST_F(Registry, UpdateAndRemove) {
  NodeHeader a{3, 6, 0, 0, 0}, b{5, 6, 0, 0, 0}, c{9, 6, 0, 0, 0};
  for (NodeHeader* x : {&a, &b, &c}) AddNodeToQAArray(x);
  // The copy stands in for a record that moved when its store array grew. UpdateNodeQAPointer
  // finds the entry by the copy's UID and points it at the copy, returning 0. It returns -1 for
  // null, for UID 0 and for a UID with no entry.
  NodeHeader moved = b;
  EXPECT_EQ(UpdateNodeQAPointer(&moved), 0);
  EXPECT_EQ(GetNodeByUID(5), &moved);
  NodeHeader zero{0, 6, 0, 0, 0}, absent{4, 6, 0, 0, 0};
  EXPECT_EQ(UpdateNodeQAPointer(nullptr), -1);
  EXPECT_EQ(UpdateNodeQAPointer(&zero), -1);
  EXPECT_EQ(UpdateNodeQAPointer(&absent), -1);

  EXPECT_EQ(RemoveNodeFromQAArray(5), 0);
  // A second removal of the same UID finds nothing and gives -1.
  EXPECT_EQ(RemoveNodeFromQAArray(5), -1);
  EXPECT_EQ(RemoveNodeFromQAArray(0), -1);
  EXPECT_EQ(RegistryUIDs(), (std::vector<UID>{3, 9}));
  EXPECT_EQ(GetNodeByUID(9), &c);
  // Capacity stays at 500 after entries are removed.
  EXPECT_EQ(GetNodeQACapacity(), 500u);  // never shrinks
}

TEST_F(Registry, RemoveManyInOnePass) {
  NodeHeader h[6] = {{2, 5, 0, 0, 0}, {4, 5, 0, 0, 0}, {6, 5, 0, 0, 0},
                     {8, 5, 0, 0, 0}, {10, 5, 0, 0, 0}, {12, 5, 0, 0, 0}};
  for (NodeHeader& x : h) AddNodeToQAArray(&x);
  NodeHeader copyOf8 = h[3];  // same UID, another record: its entry stays
  NodeHeader unregistered{7, 5, 0, 0, 0};
  // Removal matches on the stored pointer, not only the UID. The stored headers with UIDs 10, 2
  // and 6 go, giving 3. The copy of 8, the never-added 7 and the null are passed over, and the
  // list's order does not matter.
  std::vector<const NodeHeader*> doomed{&h[4], &h[0], &copyOf8, &unregistered, nullptr, &h[2]};
  EXPECT_EQ(RemoveNodesFromQAArray(doomed), 3u);
  EXPECT_EQ(RegistryUIDs(), (std::vector<UID>{4, 8, 12}));
  EXPECT_EQ(GetNodeByUID(8), &h[3]);
  // Three entries remain, so index 3 is past the end and gives nullptr.
  EXPECT_EQ(GetNodeQAEntryAt(3), nullptr);
  EXPECT_EQ(RemoveNodesFromQAArray({}), 0u);

  // A copy listed before the stored record does not hide the stored one.
  std::vector<const NodeHeader*> copyFirst{&copyOf8, &h[3]};
  // The copy matches nothing; the stored 8 behind it does, so 1 entry goes.
  EXPECT_EQ(RemoveNodesFromQAArray(copyFirst), 1u);
  EXPECT_EQ(RegistryUIDs(), (std::vector<UID>{4, 12}));
}

// An exchange is checked whole by its prepare, which changes no entry; its
// apply takes the leaving records' entries out and merges the coming ones in
// order, a coming record taking a UID that a leaving one held.
TEST_F(Registry, AnExchangeIsPreparedWholeAndAppliedInOnePass) {
  // The leaving records below hold 4 and 8, and the records with 2 and 6 stay. Among the coming
  // records, 4 takes the UID the leaving h[1] held.
  NodeHeader h[4] = {{2, 5, 0, 0, 0}, {4, 5, 0, 0, 0}, {6, 5, 0, 0, 0}, {8, 5, 0, 0, 0}};
  for (NodeHeader& x : h) AddNodeToQAArray(&x);
  NodeHeader in[4] = {{1, 5, 0, 0, 0}, {4, 5, 0, 0, 0}, {9, 5, 0, 0, 0}, {5, 5, 0, 0, 0}};
  struct Refusal {
    const char* id;
    std::vector<NodeHeader*> coming;
  };
  NodeHeader zero{0, 5, 0, 0, 0};
  NodeHeader twice{9, 5, 0, 0, 0};
  NodeHeader heldBy6{6, 5, 0, 0, 0};
  // Each case is refused as a whole: UID 0; UID 9 brought twice; UID 6, which the staying h[2]
  // holds.
  const Refusal refusals[] = {
      {"a UID of 0", {&in[0], &zero}},
      {"a UID twice", {&in[2], &twice}},
      {"a UID a staying record holds", {&in[0], &heldBy6}},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.id);
    NodeRegistryExchange x;
    EXPECT_EQ(FR_INVALID_PARAMETER, PrepareNodeRegistryExchange({&h[1], &h[3]}, r.coming, x));
    // A refused prepare leaves the exchange inert, so applying it changes nothing.
    ApplyNodeRegistryExchange(x);  // not prepared: nothing
    EXPECT_EQ(RegistryUIDs(), (std::vector<UID>{2, 4, 6, 8}));
  }
  NodeRegistryExchange x;
  ASSERT_EQ(FR_OK, PrepareNodeRegistryExchange({&h[1], &h[3]}, {&in[0], &in[1], &in[2], &in[3]}, x));
  EXPECT_EQ(RegistryUIDs(), (std::vector<UID>{2, 4, 6, 8})) << "the prepare changes no entry";
  ApplyNodeRegistryExchange(x);
  // 2 and 6 stay and 1, 4, 5 and 9 come in, for {1, 2, 4, 5, 6, 9}. 8 is gone, and 4 now points at
  // the coming record.
  EXPECT_EQ(RegistryUIDs(), (std::vector<UID>{1, 2, 4, 5, 6, 9}));
  EXPECT_EQ(GetNodeByUID(4), &in[1]);
  EXPECT_EQ(GetNodeByUID(2), &h[0]);
  EXPECT_EQ(GetNodeByUID(8), nullptr);
  ApplyNodeRegistryExchange(x);  // applied once only
  EXPECT_EQ(RegistryUIDs(), (std::vector<UID>{1, 2, 4, 5, 6, 9}));
}

TEST_F(Registry, GrowsInStepsOf500) {
  EXPECT_EQ(GetNodeQACapacity(), 0u);  // unallocated at start
  std::vector<NodeHeader> h(1001);
  for (size_t i = 0; i < h.size(); ++i) {
    h[i].uid = static_cast<UID>(i + 1);
    ASSERT_EQ(AddNodeToQAArray(&h[i]), h[i].uid);
    // i counts from 0, so entries 1 to 500 fit in 500, entries 501 to 1000 in 1000, and entry 1001
    // brings 1500.
    size_t want = i < 500 ? 500 : (i < 1000 ? 1000 : 1500);
    ASSERT_EQ(GetNodeQACapacity(), want) << "after entry " << i + 1;
  }
}

TEST_F(Registry, GrowthFailureIsLoggedAndRefused) {
  // The first add must allocate the initial 500 entries. It fails, the byte count is logged, and
  // the add is refused with 0.
  SetNodeQAGrowthFailure(true);
  NodeHeader a{1, 6, 0, 0, 0};
  EXPECT_EQ(AddNodeToQAArray(&a), 0u);
  EXPECT_TRUE(LogHas("Unable to allocate " + std::to_string(500 * sizeof(NodeQAEntry)) +
                     " bytes for node qa array"));
  SetNodeQAGrowthFailure(false);
  std::vector<NodeHeader> h(500);
  for (size_t i = 0; i < h.size(); ++i) {
    h[i].uid = static_cast<UID>(i + 1);
    ASSERT_EQ(AddNodeToQAArray(&h[i]), h[i].uid);
  }
  // The registry is now full at 500, so entry 501 needs a resize to 1000 entries. When that fails,
  // the count stays 500 and UID 1000 is absent.
  SetNodeQAGrowthFailure(true);
  NodeHeader b{1000, 6, 0, 0, 0};
  EXPECT_EQ(AddNodeToQAArray(&b), 0u);
  EXPECT_TRUE(LogHas("Unable to resize node qa array to " + std::to_string(1000 * sizeof(NodeQAEntry)) +
                     " bytes"));
  EXPECT_EQ(GetNodeQACount(), 500u);
  EXPECT_EQ(IsUIDInNodeQA(1000), 0);
}

TEST_F(Registry, KindCheckedLookup) {
  TestRecord user = Rec(20, NODE_KIND_USER, "alice");
  TestRecord perm = Rec(21, NODE_KIND_PERMISSION);
  AddNodeToQAArray(&user.header);
  AddNodeToQAArray(&perm.header);
  // out starts non-null to show that a wrong kind overwrites it with nullptr.
  NodeHeader* out = &user.header;
  EXPECT_EQ(GetNodeOfKind(21, NODE_KIND_PERMISSION, &out), FR_OK);
  EXPECT_EQ(out, &perm.header);
  EXPECT_EQ(GetNodeOfKind(20, NODE_KIND_PERMISSION, &out), FR_WRONG_NODE_KIND);
  EXPECT_EQ(out, nullptr);
  // An absent UID and UID 0 both give FR_NO_SUCH_NODE rather than a kind error.
  EXPECT_EQ(GetNodeOfKind(22, NODE_KIND_PERMISSION, &out), FR_NO_SUCH_NODE);
  EXPECT_EQ(GetNodeOfKind(0, NODE_KIND_APPLICATION, &out), FR_NO_SUCH_NODE);
  TestRecord* got = GetRecordByUID<TestRecord>(20, NODE_KIND_USER);
  ASSERT_EQ(got, &user);
  EXPECT_EQ(got->name, "alice");
  // A kind mismatch gives nullptr for the record too.
  EXPECT_EQ(GetRecordByUID<TestRecord>(20, NODE_KIND_GROUP), nullptr);
}

// The store pattern: records by value in a vector that grows, is sorted and
// loses records; the registry must follow every move.
TEST_F(Registry, VectorHelpersKeepEntriesInStep) {
  // Without reserve, each reallocation moves every record, and the registry must be repointed to
  // follow.
  std::vector<TestRecord> users;  // no reserve: every growth moves the records
  for (UID u = 1001; u <= 1300; ++u) {
    // Scrambles names so that sorting by name reorders the records. For example, 1001 * 37 = 37037
    // and 37037 % 301 = 14, giving "u14". Since 37 is invertible mod 301, the 300 consecutive UIDs
    // give distinct names.
    std::string name = "u" + std::to_string((u * 37) % 301);
    ASSERT_EQ(AppendRegisteredRecord(users, Rec(u, NODE_KIND_USER, name.c_str())), u);
    // Counts records whose entry does not point at them; 0 after every append shows each growth
    // was followed.
    ASSERT_EQ(CountStaleRegistryEntries(users), 0u);
  }
  // Insert in the middle, with a UID to be issued (in-process counter).
  EXPECT_EQ(InsertRegisteredRecord(users, 10, Rec(0, NODE_KIND_USER, "fresh")), 1u);
  EXPECT_EQ(users[10].name, "fresh");
  EXPECT_EQ(users.size(), 301u);
  // A registered UID is refused and leaves the array as it was.
  EXPECT_EQ(InsertRegisteredRecord(users, 3, Rec(1005, NODE_KIND_USER, "dup")), 0u);
  EXPECT_EQ(users.size(), 301u);
  // Index 3 still holds 1001 + 3, showing the refused insert left the array as it was.
  EXPECT_EQ(users[3].header.uid, 1004u);
  // Inserting at 10 shifts "fresh" to 11 and moves every later record.
  UID ok = InsertRegisteredRecord(users, 10, Rec(5000, NODE_KIND_USER, "mid"));
  EXPECT_EQ(ok, 5000u);
  EXPECT_EQ(users[10].name, "mid");
  EXPECT_EQ(CountStaleRegistryEntries(users), 0u);

  {
    // The inner braces end the scope before the stale count is taken, so the repointing at scope
    // end has already run.
    ScopedRepoint<TestRecord> rp(users);
    std::sort(users.begin(), users.end(), [](const TestRecord& a, const TestRecord& b) { return a.name < b.name; });
  }
  EXPECT_EQ(CountStaleRegistryEntries(users), 0u);

  // The UID is read first because the erase shifts the next record into slot 7.
  UID gone = users[7].header.uid;
  EXPECT_EQ(EraseRegisteredRecord(users, 7), 0);
  EXPECT_EQ(IsUIDInNodeQA(gone), 0);
  // An index equal to the size is out of range and gives -1.
  EXPECT_EQ(EraseRegisteredRecord(users, users.size()), -1);
  EXPECT_EQ(CountStaleRegistryEntries(users), 0u);
  for (const TestRecord& r : users) EXPECT_EQ(GetRecordByUID<TestRecord>(r.header.uid, NODE_KIND_USER), &r);
  // 300 appends, plus 2 inserts, minus 1 erase leaves 301 records, each with exactly one entry.
  EXPECT_EQ(GetNodeQACount(), users.size());
}

TEST_F(Registry, RepointPassesOverUnregisteredRecords) {
  std::vector<TestRecord> groups = {Rec(kUIDEveryoneGroup, NODE_KIND_GROUP), Rec(0, NODE_KIND_GROUP)};
  // Repointing only updates existing entries. Neither record is registered, so it touches nothing
  // and adds nothing.
  EXPECT_EQ(RepointRegistry(groups), 0u);
  EXPECT_EQ(GetNodeQACount(), 0u);
}

// The bulk path gives exactly the results of one-by-one adds: the same
// result per add (duplicates refused at once, against entries from before
// the load too), the same final order and addresses.
TEST_F(Registry, BulkMatchesOneByOne) {
  const size_t n = 3000;
  std::vector<NodeHeader> pre = {{1500, 6, 0, 0, 0}, {0xEE6B2802u, 6, 0, 0, 0}};
  std::vector<NodeHeader> load(n);
  for (size_t i = 0; i < n; ++i) {
    // Name order, not UID order, with repeats and reserved UIDs mixed in.
    load[i].uid = (i % 97 == 0) ? static_cast<UID>(0xEE6B2800u + i % 5)
                                : static_cast<UID>((i * 7919) % (n / 2) + 1);
    load[i].kind = NODE_KIND_USER;
  }

  // Each run resets the registry and re-adds the same pre headers. Both runs register the same
  // load addresses, so pointers can be compared across them.
  auto run = [&](bool bulk, std::vector<UID>& results, std::vector<UID>& refused) {
    ResetNodeRegistry();
    for (NodeHeader& h : pre) AddNodeToQAArray(&h);
    if (bulk) BeginBulkRegistration();
    for (NodeHeader& h : load) results.push_back(AddNodeToQAArray(&h));
    if (bulk) {
      EXPECT_TRUE(InBulkRegistration());
      // Returns how many adds were refused and fills the vector with their UIDs in load order, as
      // expectRefused is built.
      size_t count = EndBulkRegistration(&refused);
      EXPECT_EQ(count, refused.size());
      EXPECT_FALSE(InBulkRegistration());
    }
  };
  std::vector<UID> oneResults, oneRefused, bulkResults, bulkRefused;
  run(false, oneResults, oneRefused);
  std::vector<UID> oneOrder = RegistryUIDs();
  std::vector<NodeHeader*> onePtrs;
  for (UID u : oneOrder) onePtrs.push_back(GetNodeByUID(u));
  run(true, bulkResults, bulkRefused);

  EXPECT_EQ(bulkResults, oneResults);
  EXPECT_EQ(RegistryUIDs(), oneOrder);
  for (size_t i = 0; i < oneOrder.size(); ++i) EXPECT_EQ(GetNodeByUID(oneOrder[i]), onePtrs[i]);
  std::vector<UID> expectRefused;
  for (size_t i = 0; i < n; ++i)
    if (oneResults[i] == 0) expectRefused.push_back(load[i].uid);
  EXPECT_EQ(bulkRefused, expectRefused);
  // Guards that the data really produced duplicates to compare.
  EXPECT_FALSE(bulkRefused.empty());
  EXPECT_TRUE(std::is_sorted(oneOrder.begin(), oneOrder.end()));
}

TEST_F(Registry, OperationsDuringBulk) {
  BeginBulkRegistration();
  // A second begin while already in bulk has no effect.
  BeginBulkRegistration();  // nothing
  NodeHeader h[] = {{50, 6, 0, 0, 0}, {10, 6, 0, 0, 0}, {30, 6, 0, 0, 0}, {20, 6, 0, 0, 0}};
  for (NodeHeader& x : h) ASSERT_EQ(AddNodeToQAArray(&x), x.uid);
  EXPECT_EQ(GetNodeByUID(30), &h[2]);
  NodeHeader moved = h[3];
  EXPECT_EQ(UpdateNodeQAPointer(&moved), 0);
  EXPECT_EQ(GetNodeByUID(20), &moved);
  EXPECT_EQ(RemoveNodeFromQAArray(10), 0);
  EXPECT_EQ(IsUIDInNodeQA(10), 0);
  NodeHeader late{5, 6, 0, 0, 0}, dup{30, 6, 0, 0, 0};
  EXPECT_EQ(AddNodeToQAArray(&late), 5u);
  EXPECT_EQ(AddNodeToQAArray(&dup), 0u);
  // Lookup, repoint and remove behave during bulk as outside it. The late UID 5 lands first in
  // order.
  EXPECT_EQ(RegistryUIDs(), (std::vector<UID>{5, 20, 30, 50}));
  std::vector<UID> refused;
  // Only the refused 30 is reported. A second end while idle gives 0 and empties the vector.
  EXPECT_EQ(EndBulkRegistration(&refused), 1u);
  EXPECT_EQ(refused, std::vector<UID>{30});
  EXPECT_EQ(EndBulkRegistration(&refused), 0u);  // idle
  EXPECT_TRUE(refused.empty());
  EXPECT_EQ(GetHighestOrdinaryRegisteredUID(), 50u);
}

// The start-up load: 100,000 users in name order must not cost a shift each.
TEST_F(Registry, BulkLoadOfHundredThousand) {
  const size_t n = 100000;
  std::vector<TestRecord> users;
  users.reserve(n);
  BeginBulkRegistration();
  for (size_t i = 0; i < n; ++i) {
    // 48271 shares no factor with 100000, so i * 48271 mod n visits every value once, and adding 1
    // gives 1..n.
    users.push_back(Rec(static_cast<UID>(((i * 48271) % n) + 1)));  // a permutation of 1..n
    ASSERT_NE(AddNodeToQAArray(&users.back().header), 0u);
  }
  EXPECT_EQ(EndBulkRegistration(), 0u);
  ASSERT_EQ(GetNodeQACount(), n);
  // Capacity ends at exactly n, with no spare step.
  EXPECT_EQ(GetNodeQACapacity(), n);  // n is a multiple of 500
  // Once sorted, entry i holds UID i + 1; sampling every 997th entry spot-checks this.
  for (size_t i = 0; i < n; i += 997) EXPECT_EQ(GetNodeQAEntryAt(i)->uid, i + 1);
  EXPECT_EQ(CountStaleRegistryEntries(users), 0u);
}

// ---- NodeHeader ----------------------------------------------------------------

TEST(NodeHeaderImage, EncodesFiveLittleEndianWords) {
  // Each field is a 32-bit little-endian word; spare encodes as zeros.
  const unsigned char expected[20] = {0x03, 0x28, 0x6B, 0xEE,  // UID 0xEE6B2803
                                      0x09, 0x00, 0x00, 0x00,  // kind 9 (permission)
                                      0x78, 0x56, 0x34, 0x12,  // time 0x12345678
                                      0x02, 0x00, 0x00, 0x00,  // flags 0x2
                                      0x00, 0x00, 0x00, 0x00};
  // The constants here are the UID 0xEE6B2803 and flag 2 that the expected bytes show.
  NodeHeader h{kUIDDefaultPermission, NODE_KIND_PERMISSION, 0x12345678u, kNodeFlagUserBlockHasAdUserLevel, 0};
  unsigned char out[20];
  // Filling with 0xAA makes any byte the encoder skips differ from expected.
  std::memset(out, 0xAA, sizeof out);
  EncodeNodeHeader(h, out);
  EXPECT_EQ(std::memcmp(out, expected, 20), 0);
  NodeHeader back = DecodeNodeHeader(expected);
  EXPECT_EQ(back.uid, 0xEE6B2803u);
  EXPECT_EQ(back.kind, 9u);
  EXPECT_EQ(back.timeStamp, 0x12345678u);
  EXPECT_EQ(back.flags, 2u);
  EXPECT_EQ(back.spare, 0u);
}

// Codes are the main type times 256 plus the subtype: user 3 gives 6 * 256 + 3 = 0x603. Names
// match in any case. A subtype outside 0..255, an unknown name, an empty name or null gives 0.
TEST(NodeHeaderImage, TypeCodes) {
  struct Case {
    const char* name;
    int subtype;
    uint32_t code;
  } cases[] = {
      {"user", 3, 0x603},      {"Configuration", 0, 0x500}, {"PERMISSION", 255, 0x5FF}, {"root", 1, 0x101},
      {"Environment", 7, 0x307}, {"application", 0, 0x400}, {"GROUP", 2, 0x702},      {"ROOT", 256, 0},
      {"USER", -1, 0},         {"USERS", 1, 0},             {"", 0, 0},                {nullptr, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name ? c.name : "(null)");
    EXPECT_EQ(MakeNodeTypeCode(c.name, c.subtype), c.code);
  }
  EXPECT_EQ(GetNodeMainType(0x603), 6u);
  EXPECT_EQ(GetNodeSubType(0x603), 3u);
}

}  // namespace
