// The message table as data: one section per handler family, each a comment
// line and the family's rows in ID order, each row naming its message's
// arguments. The rows are sorted by ID once, at
// compile time, for the bisection of FindMessageEntry; a duplicated ID does
// not compile. A family whose handlers are not built has no rows yet: its IDs
// take the dispatcher's unknown-ID path.
// Requests layer: names the handlers of every family; calls nothing itself.
#include "requests/message_table.h"

#include <algorithm>
#include <array>

#include "requests/config_handlers.h"
#include "requests/counter_handlers.h"
#include "requests/directory_xml_handlers.h"
#include "requests/locator_handlers.h"
#include "requests/message_arguments.h"
#include "requests/own_user_handlers.h"
#include "requests/server_info_handlers.h"
#include "requests/session_handlers.h"
#include "requests/settings_xml_handlers.h"
#include "requests/user_group_handlers.h"

namespace {

// MessageNeedsLogon returns this flag for a listed ID, so switching a row between kLogon and
// kNoLogon changes whether the request reader demands a logon for that message.
constexpr bool kLogon = true;     // type-0 requests need the connection's own authenticated logon
constexpr bool kNoLogon = false;  // accepted on any connection

// Every row names its message's arguments (message_arguments.h).
constexpr MessageTableEntry Row(int32_t id, RequestHandler fn, bool logon, const char* name,
                                const MessageArguments* args) {
  // Aggregate initialisation in the member order of MessageTableEntry; being constexpr, each call
  // is evaluated while compiling, so the whole table is constant data.
  return {id, fn, logon, name, args};
}

// Rows are grouped by family, not by ID (6004 precedes 6662 and 6677, then 6500 follows), so
// nothing here may rely on their order. Distinct IDs may share a handler and its arguments, as
// 6650, 6651 and 6652 all do with IPSetUserXML.
constexpr MessageTableEntry kFamilyRows[] = {
    // The logon: the request reader performed it and replied; the dispatcher only logs its duration.
    Row(6003, nullptr, kNoLogon, "LogonCommand", &kLogonCommandArguments),

    // Session administration
    Row(6004, IPLogoff, kLogon, "IPLogoff", &kIPLogoffArguments),
    Row(6662, IPLogoffOther, kNoLogon, "IPLogoffOther", &kIPLogoffOtherArguments),
    Row(6677, IPGetLUSArrayXML, kLogon, "IPGetLUSArrayXML", &kIPGetLUSArrayXMLArguments),
    Row(6678, IPSanityCheckTokens, kLogon, "IPSanityCheckTokens", &kIPSanityCheckTokensArguments),
    Row(6679, IPCloseIdleConnections, kLogon, "IPCloseIdleConnections", &kIPCloseIdleConnectionsArguments),
    Row(6680, IPKickUsers, kLogon, "IPKickUsers", &kIPKickUsersArguments),
    Row(6685, IPLogoffClient, kLogon, "IPLogoffClient", &kIPLogoffClientArguments),

    // User and group handlers
    Row(6500, IPGetUserCount, kLogon, "IPGetUserCount", &kIPGetUserCountArguments),
    Row(6501, IPGetUserN, kLogon, "IPGetUserN", &kIPGetUserNArguments),
    Row(6502, IPGetAllUsers, kLogon, "IPGetAllUsers", &kIPGetAllUsersArguments),
    Row(6503, IPGetNamedUser, kLogon, "IPGetNamedUser", &kIPGetNamedUserArguments),
    Row(6504, IPAddUser, kLogon, "IPAddUser", &kIPAddUserArguments),
    Row(6505, IPUpdateUser, kLogon, "IPUpdateUser", &kIPUpdateUserArguments),
    Row(6506, IPDeleteUser, kLogon, "IPDeleteUser", &kIPDeleteUserArguments),
    Row(6507, IPAddUserNoAdminCheck, kLogon, "IPAddUserNoAdminCheck", &kIPAddUserNoAdminCheckArguments),
    Row(6508, IPDeleteUserNoAdminCheck, kLogon, "IPDeleteUserNoAdminCheck", &kIPDeleteUserNoAdminCheckArguments),
    Row(6607, IPGetGroupCount, kLogon, "IPGetGroupCount", &kIPGetGroupCountArguments),
    Row(6608, IPGetGroupN, kLogon, "IPGetGroupN", &kIPGetGroupNArguments),
    Row(6609, IPGetAllGroups, kLogon, "IPGetAllGroups", &kIPGetAllGroupsArguments),
    Row(6610, IPGetNamedGroup, kLogon, "IPGetNamedGroup", &kIPGetNamedGroupArguments),
    Row(6611, IPAddGroup, kLogon, "IPAddGroup", &kIPAddGroupArguments),
    Row(6612, IPUpdateGroup, kLogon, "IPUpdateGroup", &kIPUpdateGroupArguments),
    Row(6613, IPDeleteGroup, kLogon, "IPDeleteGroup", &kIPDeleteGroupArguments),
    Row(6654, IPSetUserPasswordV2, kLogon, "IPSetUserPasswordV2", &kIPSetUserPasswordV2Arguments),

    // Configuration handlers
    Row(6614, IPGetEnvNameList, kLogon, "IPGetEnvNameList", &kIPGetEnvNameListArguments),
    Row(6615, IPAddEnvironment, kLogon, "IPAddEnvironment", &kIPAddEnvironmentArguments),
    Row(6616, IPAddApplicationToEnvironment, kLogon, "IPAddApplicationToEnvironment", &kIPAddApplicationToEnvironmentArguments),
    Row(6617, IPGetApp, kLogon, "IPGetApp", &kIPGetAppArguments),
    Row(6618, IPGetAppNameListForEnv, kLogon, "IPGetAppNameListForEnv", &kIPGetAppNameListForEnvArguments),
    Row(6619, IPSetParamValueFromString, kLogon, "IPSetParamValueFromString", &kIPSetParamValueFromStringArguments),
    Row(6620, IPGetParamTreeNode, kLogon, "IPGetParamTreeNode", &kIPGetParamTreeNodeArguments),
    Row(6621, IPDeleteSetting, kLogon, "IPDeleteSetting", &kIPDeleteSettingArguments),
    Row(6622, IPGetParamTree, kLogon, "IPGetParamTree", &kIPGetParamTreeArguments),
    Row(6623, IPDeleteApplication, kLogon, "IPDeleteApplication", &kIPDeleteApplicationArguments),
    Row(6624, IPDeleteEnvironment, kLogon, "IPDeleteEnvironment", &kIPDeleteEnvironmentArguments),

    // Settings-file, schema and server-list XML handlers
    Row(6642, IPSetApplicationSchemaVersion, kLogon, "IPSetApplicationSchemaVersion", &kIPSetApplicationSchemaVersionArguments),
    Row(6643, IPGetApplicationSchema, kLogon, "IPGetApplicationSchema", &kIPGetApplicationSchemaArguments),
    Row(6644, IPGetSchemaList, kLogon, "IPGetSchemaList", &kIPGetSchemaListArguments),
    Row(6645, IPGetMasterEnvXML, kLogon, "IPGetMasterEnvXML", &kIPGetMasterEnvXMLArguments),
    Row(6646, IPGetEnvAppXML, kLogon, "IPGetEnvAppXML", &kIPGetEnvAppXMLArguments),
    Row(6647, IPSetEnvAppXML, kLogon, "IPSetEnvAppXML", &kIPSetEnvAppXMLArguments),
    Row(6653, IPSetApplicationSchema, kLogon, "IPSetApplicationSchema", &kIPSetApplicationSchemaArguments),
    Row(6656, IPGetEnvDescription, kLogon, "IPGetEnvDescription", &kIPGetEnvDescriptionArguments),
    Row(6657, IPSetEnvDescription, kLogon, "IPSetEnvDescription", &kIPSetEnvDescriptionArguments),
    Row(6675, IPGetAppServerListXML, kLogon, "IPGetAppServerListXML", &kIPGetAppServerListXMLArguments),
    Row(6676, IPSetAppServerListXML, kLogon, "IPSetAppServerListXML", &kIPSetAppServerListXMLArguments),

    // Own-user handlers
    Row(6625, IPSetCurUserField, kLogon, "IPSetCurUserField", &kIPSetCurUserFieldArguments),
    Row(6626, IPGetCurUserField, kLogon, "IPGetCurUserField", &kIPGetCurUserFieldArguments),
    Row(6629, IPGetCurUserDetails, kLogon, "IPGetCurUserDetails", &kIPGetCurUserDetailsArguments),
    Row(6630, IPSetCurUserPassword, kLogon, "IPSetCurUserPassword", &kIPSetCurUserPasswordArguments),
    Row(6636, IPGetUserNameForSID, kLogon, "IPGetUserNameForSID", &kIPGetUserNameForSIDArguments),
    Row(6666, IPGetCurUserDefaultEnv, kLogon, "IPGetCurUserDefaultEnv", &kIPGetCurUserDefaultEnvArguments),
    Row(6667, IPSetCurUserDefaultEnv, kLogon, "IPSetCurUserDefaultEnv", &kIPSetCurUserDefaultEnvArguments),
    Row(6668, IPGetCurUserDefaultLang, kLogon, "IPGetCurUserDefaultLang", &kIPGetCurUserDefaultLangArguments),
    Row(6669, IPSetCurUserDefaultLang, kLogon, "IPSetCurUserDefaultLang", &kIPSetCurUserDefaultLangArguments),
    Row(6670, IPGetCurUserFieldEx, kLogon, "IPGetCurUserFieldEx", &kIPGetCurUserFieldExArguments),
    Row(6671, IPGetSIDEnv, kLogon, "IPGetSIDEnv", &kIPGetSIDEnvArguments),
    Row(6673, IPSetCurEnv, kLogon, "IPSetCurEnv", &kIPSetCurEnvArguments),

    // Directory XML handlers
    Row(6637, IPGetUserSettingsXML, kLogon, "IPGetUserSettingsXML", &kIPGetUserSettingsXMLArguments),
    Row(6639, IPSetUserSettingsXML, kLogon, "IPSetUserSettingsXML", &kIPSetUserSettingsXMLArguments),
    Row(6640, IPAddUserEnv, kLogon, "IPAddUserEnv", &kIPAddUserEnvArguments),
    Row(6641, IPDeleteUserEnv, kLogon, "IPDeleteUserEnv", &kIPDeleteUserEnvArguments),
    Row(6648, IPGetUsersXML, kLogon, "IPGetUsersXML", &kIPGetUsersXMLArguments),
    Row(6649, IPGetUserXML, kLogon, "IPGetUserXML", &kIPGetUserXMLArguments),
    Row(6650, IPSetUserXML, kLogon, "IPSetUserXML", &kIPSetUserXMLArguments),
    Row(6651, IPSetUserXML, kLogon, "IPSetUserXML", &kIPSetUserXMLArguments),
    Row(6652, IPSetUserXML, kLogon, "IPSetUserXML", &kIPSetUserXMLArguments),
    Row(6655, IPSetUsersXML, kLogon, "IPSetUsersXML", &kIPSetUsersXMLArguments),
    Row(6660, IPGetAppUsersXML, kLogon, "IPGetAppUsersXML", &kIPGetAppUsersXMLArguments),
    Row(6661, IPSetUserAppSetting, kLogon, "IPSetUserAppSetting", &kIPSetUserAppSettingArguments),
    Row(6664, IPSetUserAppBranchXML, kLogon, "IPSetUserAppBranchXML", &kIPSetUserAppBranchXMLArguments),
    Row(6674, IPSetCurUserAppBranchXML, kLogon, "IPSetCurUserAppBranchXML", &kIPSetCurUserAppBranchXMLArguments),
    Row(6681, IPGetGroupsXML, kLogon, "IPGetGroupsXML", &kIPGetGroupsXMLArguments),
    Row(6682, IPSetGroupsXML, kLogon, "IPSetGroupsXML", &kIPSetGroupsXMLArguments),
    Row(6686, IPAddUserEnvNoAdminCheck, kLogon, "IPAddUserEnvNoAdminCheck", &kIPAddUserEnvNoAdminCheckArguments),
    Row(6687, IPDeleteUserEnvNoAdminCheck, kLogon, "IPDeleteUserEnvNoAdminCheck", &kIPDeleteUserEnvNoAdminCheckArguments),

    // Server locator
    Row(6683, IPFindServer, kNoLogon, "IPFindServer", &kIPFindServerArguments),
    Row(6684, IPFindServers, kLogon, "IPFindServers", &kIPFindServersArguments),

    // VozozUdade counters
    Row(6631, IPIncrementGreenDataValues, kLogon, "IPIncrementGreenDataValues", &kIPIncrementGreenDataValuesArguments),
    Row(6632, IPSetGreenDataValues, kLogon, "IPSetGreenDataValues", &kIPSetGreenDataValuesArguments),
    Row(6633, IPGetGreenDataValues, kLogon, "IPGetGreenDataValues", &kIPGetGreenDataValuesArguments),
    Row(6634, IPInitGreenData, kLogon, "IPInitGreenData", &kIPInitGreenDataArguments),
    Row(6635, IPResetGreenAdHocCounts, kLogon, "IPResetGreenAdHocCounts", &kIPResetGreenAdHocCountsArguments),

    // Server information
    Row(6606, IPGetNewNodeID, kLogon, "IPGetNewNodeID", &kIPGetNewNodeIDArguments),
    Row(6627, IPGetServerInformation, kLogon, "IPGetServerInformation", &kIPGetServerInformationArguments),
    Row(6628, IPGetServerVer, kNoLogon, "IPGetServerVer", &kIPGetServerVerArguments),
    Row(6663, IPGetPWRules, kNoLogon, "IPGetPWRules", &kIPGetPWRulesArguments),
    Row(6665, IPSetPWRules, kLogon, "IPSetPWRules", &kIPSetPWRulesArguments),
};

// Taken from the built-in array at compile time, so adding or removing a row resizes the sorted
// copy and the search bounds with no other edit.
constexpr size_t kRowCount = std::size(kFamilyRows);

constexpr std::array<MessageTableEntry, kRowCount> SortedByID() {
  // Value-initialised so that constant evaluation starts from defined elements; the copy below
  // then overwrites every one of them.
  std::array<MessageTableEntry, kRowCount> rows{};
  std::copy(std::begin(kFamilyRows), std::end(kFamilyRows), rows.begin());
  // Sorts on messageID alone, in ascending signed order. Rows with equal IDs would end up
  // adjacent, which is what EachIDOnce relies on.
  std::sort(rows.begin(), rows.end(),
            [](const MessageTableEntry& a, const MessageTableEntry& b) { return a.messageID < b.messageID; });
  return rows;
}

// Evaluated once while compiling. FindMessageEntry and MessageTableRows read only this copy, never
// kFamilyRows.
constexpr std::array<MessageTableEntry, kRowCount> kSortedRows = SortedByID();

constexpr bool EachIDOnce() {
  // Because kSortedRows is sorted, a duplicated ID must sit next to its twin, so one pass over
  // neighbouring pairs finds it. With zero or one row the loop never runs and the result is true.
  for (size_t i = 1; i < kRowCount; ++i) {
    // For example, two rows for 6650 would land at i - 1 and i, and this comparison would return
    // false.
    if (kSortedRows[i - 1].messageID == kSortedRows[i].messageID) return false;
  }
  return true;
}
// A false result stops the build, so a duplicated ID can never reach the bisection, which would
// otherwise return just one of the rows at random.
static_assert(EachIDOnce(), "a message ID has two rows in the message table");

// Compile-time string equality. It advances both pointers while the characters match and a has not
// ended.
constexpr bool SameText(const char* a, const char* b) {
  while (*a != '\0' && *a == *b) {
    ++a;
    ++b;
  }
  // This is true only when both strings end at the same place. Comparing "IPGetApp" with
  // "IPGetAppNameListForEnv" stops with a at '\0' and b at 'N', so the result is false.
  return *a == *b;
}

// Each row's arguments are its own handler's declaration, so that a row
// cannot borrow another message's by mistake (a null one does not compile:
// it is read here).
constexpr bool EachRowHasItsOwnArguments() {
  for (const MessageTableEntry& row : kSortedRows) {
    // The null test on the arguments' handler name comes first, so SameText is never handed a null
    // pointer. A row fails when its arguments declare a different handler name than the row's own.
    if (row.arguments->handler == nullptr || !SameText(row.arguments->handler, row.handlerName)) return false;
  }
  return true;
}
// Like the ID check, this fails at compile time, so the check costs nothing at run time.
static_assert(EachRowHasItsOwnArguments(), "a row of the message table names another handler's arguments");

}  // namespace

// Bisection over the half-open range [lo, hi) of kSortedRows. It takes about log2 of the row count
// steps, roughly seven for the rows here.
const MessageTableEntry* FindMessageEntry(int32_t messageID) {
  size_t lo = 0;
  size_t hi = kRowCount;
  while (lo < hi) {
    // Written as lo + (hi - lo) / 2 so that the sum of the bounds is never formed. For example,
    // with lo 0 and hi 5, mid is 2.
    size_t mid = lo + (hi - lo) / 2;
    int32_t id = kSortedRows[mid].messageID;
    // The address is inside the static sorted array, so callers may keep it for as long as the
    // program runs.
    if (id == messageID) return &kSortedRows[mid];
    // A smaller ID at mid means the target lies above it, so mid and everything below it are
    // dropped.
    if (id < messageID) {
      lo = mid + 1;
    } else {
      // hi becomes mid rather than mid - 1 because hi is exclusive; this also keeps a size_t from
      // going below zero when mid is 0.
      hi = mid;
    }
  }
  // Reached when the range empties, which happens for any unlisted ID, including 0 and negative
  // numbers.
  return nullptr;
}

bool MessageNeedsLogon(int32_t messageID) {
  // Shares FindMessageEntry's lookup, so both functions always agree on which IDs exist.
  const MessageTableEntry* row = FindMessageEntry(messageID);
  // An unknown ID counts as needing a logon. For example, 6628 finds a row whose flag is false and
  // returns false, while an unlisted 9999 returns true.
  return row == nullptr || row->logonNeeded;
}

// A view of the static sorted array, valid for the life of the program. Rows come in ascending ID
// order, each ID once, as the static_asserts above guarantee.
std::span<const MessageTableEntry> MessageTableRows() { return kSortedRows; }
