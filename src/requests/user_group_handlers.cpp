// The user and group requests (6500-6508, 6607-6613, 6654 and the legacy
// password setter): argument reads, the rights of the caller, the directory
// store's operation, the save and the reply words of each.
// The whole lists go out from the shared list of the records of one moment
// (directory/record_lists.h).
// Requests layer: calls the handler conventions (current caller), the
// directory store and its record lists, the wire primitives, the password
// hashing, the server settings, the clock and the log.
#include "requests/user_group_handlers.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "directory/group_blocks.h"
#include "directory/groups.h"
#include "directory/groups_file.h"
#include "directory/passwords.h"
#include "directory/record_lists.h"
#include "directory/user_blocks.h"
#include "directory/user_records.h"
#include "directory/users_files.h"
#include "directory/users_tree.h"
#include "foundation/crypto/password_hash.h"
#include "foundation/log/ring_log.h"
#include "foundation/result_codes.h"
#include "foundation/settings/server_settings.h"
#include "foundation/uid/node_header.h"
#include "foundation/wire/wire.h"
#include "platform/clock.h"
#include "requests/handler_conventions.h"
#include "sessions/connection_table.h"
#include "sessions/logon_slots.h"
#include "sessions/logons.h"

namespace {

// ---- The caller ---------------------------------------------------------------------

// The requests that change the directory for any logged-on caller refuse a
// guest slot: an unauthenticated guest logon must not add, delete or edit
// users and groups.
bool CallerIsGuest() { return IsGuestSlot(GetCurrentLogonSlot()); }

bool CallerIsAdmin() { return IsCurrentUserAdmin() != 0; }

const char* Home() { return GetServerSettings().homeDirectory; }

// The save of a change of users made as the request's last use of the
// store: the request may step aside while files are written (other requests
// run meanwhile; the caller holds nothing of the store across it).
int32_t SaveAsLastStep(const char* name) {
  SaveMayWaitForFile save;
  return SaveUsers(Home(), name);
}

// ---- Reads ------------------------------------------------------------------------------

// Sends one status word; a failed send is logged with `failure` when given.
void Reply(int sock, int32_t code, const char* failure = nullptr) {
  if (!SendReplyStatus(sock, code) && failure != nullptr) WriteLog(1, "%s", failure);
}

const char* TextOrNull(const std::optional<std::string>& text) { return text ? text->c_str() : nullptr; }

// ---- Password hashes -------------------------------------------------------------------

// Whose password hashes the caller may receive, read from its logon slot.
struct HashRights {
  bool every = false;    // an administrator or a server connection
  bool hasOwn = false;   // a logon of a user: its own
  uint32_t ownUID = 0;
  bool Sees(uint32_t uid) const { return every || (hasOwn && uid == ownUID); }
};

HashRights CallerHashRights() {
  HashRights rights;
  const LUS* slot = GetCurrentLogonSlot();
  rights.every = CallerIsAdmin() || (slot != nullptr && slot->userUID == kServerLogonUID);
  rights.hasOwn = slot != nullptr;
  rights.ownUID = slot != nullptr ? slot->userUID : 0;
  return rights;
}

// ---- Sending blocks -------------------------------------------------------------------

// Appends a list entry, the block's size and bytes, to `out`.
bool AppendListEntry(std::vector<unsigned char>& out, const std::vector<unsigned char>& block) {
  try {
    out.reserve(out.size() + 4 + block.size());
    AppendLE32(out, static_cast<uint32_t>(block.size()));
    out.insert(out.end(), block.begin(), block.end());
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

// One block out on the socket: 0, the size and the bytes (with status) in
// one run, or the size and the bytes. A failure is logged with the first
// word it may have cut short.
struct PutMessages {
  const char* status;
  const char* size;
};
int SendRecordReply(int sock, const std::vector<unsigned char>& block, bool withStatus, const PutMessages& messages) {
  if (withStatus) {
    if (SendReplyBlock(sock, block)) return PUT_RECORD_SENT;
    WriteLog(1, "%s", messages.status);
    return PUT_RECORD_SEND_FAILED;
  }
  std::vector<unsigned char> entry;
  if (!AppendListEntry(entry, block)) return PUT_RECORD_NO_BLOCK;
  int length = static_cast<int>(entry.size());
  if (SendAll(sock, entry.data(), length, 0) == length) return PUT_RECORD_SENT;
  WriteLog(1, "%s", messages.size);
  return PUT_RECORD_SEND_FAILED;
}

const PutMessages kPutUserMessages = {"PutUser:Error sending ok status to client",
                                      "PutUser:Error sending space needed to client"};
const PutMessages kPutGroupMessages = {"PutGroup:Error sending ok status to client",
                                       "PutGroup:Error sending space needed to client"};

// The block of a user as this caller may see it.
bool MakeUserBlock(UserStruct* user, std::vector<unsigned char>& block) {
  if (!ConvertUserToTransportBlock(user, block)) return false;
  if (!CallerMaySeePasswordHashes(*user) && !HidePasswordHashesInUserBlock(block)) {
    block.clear();
    return false;
  }
  return true;
}

// ---- Lists (6502, 6609) -----------------------------------------------------------------

// The list shape: 0, the server time, 1, the count, then each record's size
// and block, all of one list of the records at one moment (record_lists.h)
// that the request holds while it sends: other requests run at every wait
// of the sends and may add, change or delete records, and the reply still
// holds exactly the records its count announces, each once, as they were
// when it began. The first failed send ends the list (logged); the client
// then holds part of it and must ask again.
//
// The entries the caller may see whole go out straight from the list, run
// after run; a user's entry whose hashes it may not see goes out without
// them, in pieces around them. So a reader holds no copy of its own: many
// slow readers of one version hold that one list between them.
constexpr size_t kListRunBytes = 1024 * 1024;  // the most one send of a run is given

// Sends bytes of the held list (or of the caller's stack), a run at a time.
bool SendListBytes(int sock, const unsigned char* bytes, size_t length) {
  while (length > 0) {
    const int piece = static_cast<int>(std::min(length, kListRunBytes));
    if (SendOwnedBytes(sock, bytes, piece, 0) != piece) return false;
    bytes += piece;
    length -= static_cast<size_t>(piece);
  }
  return true;
}

// A user's entry (size word and block) as a caller without the right to its
// hashes receives it: PASSWORD 0 and PASSWORDV2 absent, HidePasswordHashesInUserBlock's
// block and its size. False when a send failed or the block does not hold
// its strings.
bool SendEntryWithoutHashes(int sock, const unsigned char* entry, size_t length) {
  const unsigned char* block = entry + 4;
  const size_t size = length - 4;
  PasswordV2Place place;
  if (!FindPasswordV2(block, size, &place)) return false;
  unsigned char word[4];
  PutLE32(word, static_cast<uint32_t>(size - (place.end - place.at) + 4));
  const unsigned char zero[4] = {};
  return SendListBytes(sock, word, 4) && SendListBytes(sock, block, kUserBlockPasswordOffset) &&
         SendListBytes(sock, zero, 4) &&
         SendListBytes(sock, block + kUserBlockPasswordOffset + 4, place.at - kUserBlockPasswordOffset - 4) &&
         SendListBytes(sock, zero, 4) && SendListBytes(sock, block + place.end, size - place.end);
}

// `seesWhole(block)`: true when the caller may have that block as it is.
template <typename SeesWhole>
void SendRecordList(int sock, const RecordList& list, SeesWhole seesWhole) {
  unsigned char header[16];
  PutLE32(header, 0);
  PutLE32(header + 4, NowTime32());
  PutLE32(header + 8, 1);
  PutLE32(header + 12, static_cast<uint32_t>(list.Count()));
  bool ok = SendListBytes(sock, header, sizeof header);
  const unsigned char* run = nullptr;  // entries seen whole, not sent yet
  size_t runLength = 0;
  for (size_t i = 0; ok && i < list.Count(); ++i) {
    const unsigned char* entry = list.EntryAt(i);
    const size_t length = list.EntryLength(i);
    if (seesWhole(entry + 4)) {
      if (runLength == 0) run = entry;
      runLength += length;  // the entries lie back to back
      continue;
    }
    ok = SendListBytes(sock, run, runLength) && SendEntryWithoutHashes(sock, entry, length);
    runLength = 0;
  }
  ok = ok && SendListBytes(sock, run, runLength);
  if (!ok) WriteLog(1, "Error during communication with client");
}

// ---- Index and name requests shared by both families ----------------------------------

struct ByIndexMessages {
  const MessageArguments& arguments;  // n, version, stamp
  const char* badVersionSend;
  const char* badNSend;
  const char* putFailed;
};

// 6501 / 6608: n, version, stamp; 3 for a version other than 1 (tested
// first), 2 for n outside 0..count-1 (signed), else the record with status.
template <typename Count, typename Put>
void ServeByIndex(int sock, const ByIndexMessages& m, Count count, Put put) {
  ArgumentValues a;
  if (ReadArguments(sock, m.arguments, a) != FR_OK) return;
  const int32_t n = a.Word(0);
  if (a.Word(1) != 1) {
    Reply(sock, FR_INVALID_VERSION, m.badVersionSend);
    return;
  }
  if (n < 0 || n >= count()) {
    Reply(sock, FR_INVALID_PARAMETER, m.badNSend);
    return;
  }
  if (put(n) != PUT_RECORD_SENT) WriteLog(1, "%s", m.putFailed);
}

// 6503 / 6610 up to the lookup: the name, version and stamp (a short name
// comes in one receive with the two words: the reader's kNameWithTwoWords). An
// absent name, or one over the caller's ceiling, has been answered 2 by the
// reader; a version other than 1 is 2 as well. Gives true with the name when
// the lookup is to be made; the stamp is read and not used.
bool ReadNamedRequest(int sock, const MessageArguments& arguments, std::string* name) {
  ArgumentValues a;
  if (ReadArguments(sock, arguments, a) != FR_OK) return false;
  if (a.Word(1) != 1) {
    Reply(sock, FR_INVALID_PARAMETER);
    return false;
  }
  *name = std::move(*a.Text(0));
  return true;
}

// 6502 / 6609 up to the list: 5 when the stamp is not older than the data
// (tested before the version), 3 for a version other than 1. True when the
// list is to be sent.
template <typename ChangedSince>
bool ReadListRequest(int sock, const MessageArguments& arguments, ChangedSince changedSince) {
  ArgumentValues a;  // version, stamp
  if (ReadArguments(sock, arguments, a) != FR_OK) return false;
  const int32_t version = a.Word(0);
  if (!changedSince(a.Word(1))) {
    Reply(sock, FR_CLIENT_CURRENT);
    return false;
  }
  if (version != 1) {
    Reply(sock, FR_INVALID_VERSION);
    return false;
  }
  return true;
}

// ---- Users: add and delete --------------------------------------------------------------

// 6504 / 6507 after the name and the rights.
int32_t AddNamedUser(const std::optional<std::string>& name) {
  const char* text = TextOrNull(name);
  if (!IsValidUserName(text)) return FR_INVALID_PARAMETER;
  if (UserExists(text)) return FR_ALREADY_EXISTS;
  if (!CallerIsAdmin() && static_cast<size_t>(GetUserCount()) >= PlainCallersUsersBound()) {
    WriteLog(1, "User >%s< is not added: there are %d users, as many as a caller without the administration bit "
                "may add to", text, GetUserCount());
    return FR_NO_MEMORY;
  }
  const int index = AddUserFromClient(text, 0);
  if (index < 0) return FR_NO_MEMORY;
  NoteUserAddedByCaller(index);
  return SaveAsLastStep(text);
}

// 6506 / 6508 after the name and the rights.
int32_t DeleteNamedUser(const std::optional<std::string>& name) {
  const char* text = TextOrNull(name);
  int32_t code = DeleteUserAndNode(text, false);
  if (code == FR_OK) code = SaveAsLastStep(text);
  return code;
}

// groups.xml after a change of the groups, the handler's last use of the
// store: the request steps aside while the file is written.
int32_t WriteGroups() { return WriteGroupsXML(GetGroupsFilePath(), true); }

// The holder a change of the groups by the request's caller is charged to:
// a plain caller's (its limits'), none for an administrator.
UID GroupsChargedTo(const Request& rq) { return CallerIsAdmin() ? 0 : rq.limits.holder; }

// True when the request's caller may make a change that takes `removed`
// bytes out of the groups and puts `added` in: an administrator always;
// another caller when it does not grow them, or leaves them within
// kMaxPlainCallerGroupsBytes and its holder within its share of them
// (PlainCallersGroupsShare).
bool GroupsChangeAllowed(const Request& rq, size_t removed, size_t added) {
  if (CallerIsAdmin() || added <= removed) return true;
  const size_t now = AllGroupsBytes();
  const size_t after = now - std::min(now, removed) + added;
  if (after > kMaxPlainCallerGroupsBytes) {
    WriteLog(1, "The groups would hold %zu bytes, more than the %zu a caller without the administration bit may leave",
             after, kMaxPlainCallerGroupsBytes);
    return false;
  }
  const size_t share = PlainCallersGroupsShare();
  const size_t held = GroupBytesChargedTo(GroupsChargedTo(rq));
  if (added - removed <= share - std::min(share, held)) return true;
  WriteLog(1, "A change of the groups is refused: its caller's share is charged for %zu bytes of the %zu one share "
              "may hold", held, share);
  return false;
}

// GroupsChangeAllowed for a change of the group that `record` names into
// `record`; a group that is not there is left to UpdateGroup to refuse.
bool GroupUpdateAllowed(const Request& rq, const GroupStruct& record) {
  const GroupStruct* stored = record.name ? FindGroupByName(record.name->c_str()) : nullptr;
  return stored == nullptr || GroupsChangeAllowed(rq, GroupBytes(*stored), GroupBytes(record));
}

}  // namespace

// ---- Password hashes in user blocks -----------------------------------------------------

bool CallerMaySeeEveryPasswordHash() { return CallerHashRights().every; }

bool CallerMaySeePasswordHashes(const UserStruct& user) { return CallerHashRights().Sees(user.header.uid); }

bool FindPasswordV2(const unsigned char* block, size_t size, PasswordV2Place* place) {
  size_t offset = kUserBlockFixedBytes;
  // USERNAME, FORENAME, SURNAME, EMAIL, GROUPLIST come before PASSWORDV2.
  for (size_t i = 0; i + 1 < kUserBlockStringCount; ++i) {
    uint32_t length = 0;
    if (!ReadLE32(block, size, &offset, &length) || length > size - offset) return false;
    offset += length;
  }
  const size_t at = offset;
  uint32_t length = 0;
  if (!ReadLE32(block, size, &offset, &length) || length > size - offset) return false;
  place->at = at;
  place->end = offset + length;
  return true;
}

bool HidePasswordHashesInUserBlock(std::vector<unsigned char>& block) {
  PasswordV2Place place;
  if (!FindPasswordV2(block.data(), block.size(), &place)) return false;
  PutLE32(block.data() + kUserBlockPasswordOffset, 0);
  PutLE32(block.data() + place.at, 0);
  block.erase(block.begin() + static_cast<std::ptrdiff_t>(place.at + 4),
              block.begin() + static_cast<std::ptrdiff_t>(place.end));
  return true;
}

// ---- Single blocks ----------------------------------------------------------------------

int PutUser(int sock, UserStruct* user, bool withStatus) {
  if (user == nullptr) {
    if (withStatus) SendReplyStatus(sock, FR_INVALID_PARAMETER);
    return PUT_RECORD_NO_RECORD;
  }
  if (CallerMaySeePasswordHashes(*user)) {
    // The kept block, held by the reply while it goes out.
    const SharedUserBlock kept = KeptUserBlock(user);
    if (kept == nullptr) {
      if (withStatus) SendReplyStatus(sock, FR_NO_MEMORY);
      return PUT_RECORD_NO_BLOCK;
    }
    return SendRecordReply(sock, *kept, withStatus, kPutUserMessages);
  }
  std::vector<unsigned char> block;
  if (!MakeUserBlock(user, block)) {
    if (withStatus) SendReplyStatus(sock, FR_NO_MEMORY);
    return PUT_RECORD_NO_BLOCK;
  }
  return SendRecordReply(sock, block, withStatus, kPutUserMessages);
}

int PutGroup(int sock, const GroupStruct* group, bool withStatus) {
  if (group == nullptr) {
    if (withStatus) SendReplyStatus(sock, FR_INVALID_PARAMETER);
    return PUT_RECORD_NO_RECORD;
  }
  std::vector<unsigned char> block;
  if (!ConvertGroupToTransportBlock(group, block)) {
    if (withStatus) SendReplyStatus(sock, FR_NO_MEMORY);
    return PUT_RECORD_NO_BLOCK;
  }
  return SendRecordReply(sock, block, withStatus, kPutGroupMessages);
}

// ---- Users -------------------------------------------------------------------------------

int IPGetUserCount(Request& rq) {
  const int sock = rq.sock;
  Reply(sock, GetUserCount(), "IPGetUserCount:Error sending client user count");
  return 0;
}

int IPGetUserN(Request& rq) {
  const int sock = rq.sock;
  static const ByIndexMessages messages = {
      kIPGetUserNArguments,
      "IPGetUserN:Error sending invalid version requested reply to client",
      "IPGetUserN:Error sending invalid value of n reply to client",
      "IPGetUserN:Error sending user to client",
  };
  ServeByIndex(sock, messages, [] { return GetUserCount(); },
               [sock](int32_t n) { return PutUser(sock, GetUserByIndex(n), true); });
  return 0;
}

int IPGetAllUsers(Request& rq) {
  const int sock = rq.sock;
  if (!ReadListRequest(sock, kIPGetAllUsersArguments, [](int32_t stamp) { return UsersChangedSince(stamp); })) {
    return 0;
  }
  // The users and the caller's rights as they are now: the whole reply is
  // of this moment, whatever changes while it goes out.
  const SharedRecordList list = TakeUserList();
  if (!list) {
    Reply(sock, FR_NO_MEMORY);  // no list to be had: refused whole, in step
    return 0;
  }
  const HashRights rights = CallerHashRights();
  SendRecordList(sock, *list, [rights](const unsigned char* block) { return rights.Sees(GetLE32(block)); });
  return 0;
}

int IPGetNamedUser(Request& rq) {
  const int sock = rq.sock;
  std::string name;
  if (!ReadNamedRequest(sock, kIPGetNamedUserArguments, &name)) {
    return 0;
  }
  UserStruct* user = GetNamedUser(name.c_str());
  if (user == nullptr) {
    Reply(sock, FR_USER_NOT_FOUND);
    return 0;
  }
  PutUser(sock, user, true);
  return 0;
}

int IPAddUser(Request& rq) {
  const int sock = rq.sock;
  ArgumentValues a;  // name
  if (ReadArguments(sock, kIPAddUserArguments, a) != FR_OK) return 0;
  const std::optional<std::string>& name = a.Text(0);
  Reply(sock, CallerIsAdmin() ? AddNamedUser(name) : FR_PERMISSION_DENIED);
  return 0;
}

int IPAddUserNoAdminCheck(Request& rq) {
  const int sock = rq.sock;
  ArgumentValues a;  // name
  if (ReadArguments(sock, kIPAddUserNoAdminCheckArguments, a) != FR_OK) return 0;
  const std::optional<std::string>& name = a.Text(0);
  Reply(sock, CallerIsGuest() ? FR_PERMISSION_DENIED : AddNamedUser(name));
  return 0;
}

int IPDeleteUser(Request& rq) {
  const int sock = rq.sock;
  ArgumentValues a;  // name
  if (ReadArguments(sock, kIPDeleteUserArguments, a) != FR_OK) return 0;
  const std::optional<std::string>& name = a.Text(0);
  Reply(sock, CallerIsAdmin() ? DeleteNamedUser(name) : FR_PERMISSION_DENIED);
  return 0;
}

int IPDeleteUserNoAdminCheck(Request& rq) {
  const int sock = rq.sock;
  ArgumentValues a;  // name
  if (ReadArguments(sock, kIPDeleteUserNoAdminCheckArguments, a) != FR_OK) return 0;
  const std::optional<std::string>& name = a.Text(0);
  int32_t code = FR_OK;
  if (CallerIsGuest()) {
    code = FR_PERMISSION_DENIED;
  } else {
    // Only an administrator may delete an administrator.
    const UserStruct* target = FindUser(TextOrNull(name));
    if (target != nullptr && (target->LEVEL & kUserLevelAdministrator) != 0 && !CallerIsAdmin()) {
      code = FR_PERMISSION_DENIED;
    } else {
      code = DeleteNamedUser(name);
    }
  }
  Reply(sock, code);
  return 0;
}

int IPUpdateUser(Request& rq) {
  const int sock = rq.sock;
  ArgumentValues a;  // version, size, block
  if (ReadArguments(sock, kIPUpdateUserArguments, a) != FR_OK) return 0;
  const std::vector<unsigned char>& block = a.Block(2);
  if (!CallerIsAdmin()) {
    Reply(sock, FR_PERMISSION_DENIED);
    return 0;
  }
  UserStruct record;
  int32_t code = ConvertTransportBlockToUser(block.data(), static_cast<int32_t>(block.size()), &record,
                                             kUserTransportVersion);
  if (code != FR_OK) {
    WriteLog(0, "IPUpdateUser:ConvertTransportBlockToUser failed with code %d", code);
  } else {
    code = UpdateUser(&record);
    if (code == FR_OK) {
      // Every user without a password date gets one before any save: a save
      // may step aside, and after it the users may be others (the one
      // updated deleted and another added under its name).
      SaveMayWaitForFile save;
      InitPasswordDates();  // saves every user when it gave any a date
      code = SaveAsLastStep(TextOrNull(record.USERNAME));
    }
  }
  FreeUserStruct(&record);
  Reply(sock, code);
  return 0;
}

int IPSetUserPasswordV2(Request& rq) {
  const int sock = rq.sock;
  ArgumentValues a;  // name, password
  if (ReadArguments(sock, kIPSetUserPasswordV2Arguments, a) != FR_OK) return 0;
  const std::optional<std::string>& name = a.Text(0);
  std::optional<std::string>& password = a.Text(1);
  int32_t code = FR_OK;
  // The user whose password is set is the one of that name now: the hash
  // runs on a worker, and the change lands on that same user (name and UID)
  // or on nobody.
  const UserRef target = RefOfUser(FindUser(TextOrNull(name)));
  if (!CallerIsAdmin()) {
    code = FR_PERMISSION_DENIED;
  } else if (!password || password->empty()) {
    // No text to hash, or the empty one (no password is no password, as at
    // the initialisation): refused before the hashing.
    code = FR_INVALID_PARAMETER;
  } else if (target.name.empty()) {
    code = name && !name->empty() ? FR_USER_NOT_FOUND : FR_INVALID_PARAMETER;  // nothing to hash for
  } else {
    char setting[kPasswordFieldSize] = {};
    char hash[kPasswordFieldSize] = {};
    if (GeneratePasswordHashOffThread(password->c_str(), setting, hash) != 0) {
      WriteLog(1, "IPSetUserPasswordV2:Failed to generate new password hash");
      code = FR_HASH_FAILED;
    } else if (!CallerIsAdmin()) {
      code = FR_PERMISSION_DENIED;  // read again: others ran while it hashed
    } else {
      // 6 when the user was deleted meanwhile, or another took its name.
      code = SetUserPasswordV2OfUID(target.name.c_str(), target.uid, hash);
      if (code == FR_OK) code = SaveAsLastStep(target.name.c_str());
    }
    explicit_bzero(setting, sizeof setting);
    explicit_bzero(hash, sizeof hash);
  }
  if (password) explicit_bzero(password->data(), password->size());
  Reply(sock, code, "IPSetUserPasswordV2:Unable to send result to client");
  return 0;
}

int IPSetUserPassword(Request& rq) {
  const int sock = rq.sock;
  ArgumentValues a;  // name, legacy hash
  if (ReadArguments(sock, kIPSetUserPasswordArguments, a) != FR_OK) return 0;
  const std::optional<std::string>& name = a.Text(0);
  const int32_t hash = a.Word(1);
  int32_t code = FR_PERMISSION_DENIED;
  if (CallerIsAdmin()) {
    code = SetUserPassword(TextOrNull(name), static_cast<uint32_t>(hash), 1);
    if (code == FR_OK) code = SaveAsLastStep(TextOrNull(name));
  }
  Reply(sock, code, "IPSetUserPassword:Unable to send result to client");
  return 0;
}

// ---- Groups ------------------------------------------------------------------------------

int IPGetGroupCount(Request& rq) {
  const int sock = rq.sock;
  Reply(sock, GetGroupCount(), "IPGetGroupCount:Error sending client group count");
  return 0;
}

int IPGetGroupN(Request& rq) {
  const int sock = rq.sock;
  static const ByIndexMessages messages = {
      kIPGetGroupNArguments,
      "IPGetGroupN:Error sending invalid version requested reply to client",
      "IPGetGroupN:Error sending invalid value of n reply to client",
      "IPGetGroupN:Error sending user to client",
  };
  ServeByIndex(sock, messages, [] { return GetGroupCount(); },
               [sock](int32_t n) { return PutGroup(sock, GetGroupByIndex(n), true); });
  return 0;
}

int IPGetAllGroups(Request& rq) {
  const int sock = rq.sock;
  if (!ReadListRequest(sock, kIPGetAllGroupsArguments, [](int32_t stamp) { return HaveGroupsChangedSince(stamp); })) {
    return 0;
  }
  const SharedRecordList list = TakeGroupList();  // the groups of this moment
  if (!list) {
    Reply(sock, FR_NO_MEMORY);
    return 0;
  }
  SendRecordList(sock, *list, [](const unsigned char*) { return true; });
  return 0;
}

int IPGetNamedGroup(Request& rq) {
  const int sock = rq.sock;
  std::string name;
  if (!ReadNamedRequest(sock, kIPGetNamedGroupArguments, &name)) {
    return 0;
  }
  const GroupStruct* group = FindGroupByName(name.c_str());
  if (group == nullptr) {
    Reply(sock, FR_GROUP_NOT_FOUND);
    return 0;
  }
  PutGroup(sock, group, true);
  return 0;
}

int IPAddGroup(Request& rq) {
  const int sock = rq.sock;
  ArgumentValues a;  // name
  if (ReadArguments(sock, kIPAddGroupArguments, a) != FR_OK) return 0;
  const std::optional<std::string>& name = a.Text(0);
  const char* text = TextOrNull(name);
  int32_t code = FR_OK;
  if (CallerIsGuest()) {
    code = FR_PERMISSION_DENIED;
  } else if (!IsValidGroupName(text)) {
    code = FR_INVALID_PARAMETER;
  } else if (GroupExists(text)) {
    code = FR_ALREADY_EXISTS;
  } else if (!GroupsChangeAllowed(rq, 0, kGroupRecordBytes + std::strlen(text))) {
    code = FR_NO_MEMORY;
  } else if (AddGroup(text, GroupsChargedTo(rq)) < 0) {
    code = FR_NO_MEMORY;
  } else {
    code = WriteGroups();
  }
  Reply(sock, code);
  return 0;
}

int IPUpdateGroup(Request& rq) {
  const int sock = rq.sock;
  ArgumentValues a;  // version, size, block
  if (ReadArguments(sock, kIPUpdateGroupArguments, a) != FR_OK) return 0;
  const std::vector<unsigned char>& block = a.Block(2);
  if (CallerIsGuest()) {
    Reply(sock, FR_PERMISSION_DENIED);
    return 0;
  }
  GroupStruct record;
  int32_t code = ConvertTransportBlockToGroup(block.data(), static_cast<int32_t>(block.size()), &record,
                                              kGroupTransportVersion);
  if (code != FR_OK) {
    WriteLog(0, "IPUpdateGroup:ConvertTransportBlockToGroup failed with code %d", code);
  } else if (!GroupUpdateAllowed(rq, record)) {
    code = FR_NO_MEMORY;
  } else {
    code = UpdateGroup(&record, GroupsChargedTo(rq));
    if (code == FR_OK) code = WriteGroups();
  }
  FreeGroupStruct(&record);
  Reply(sock, code);
  return 0;
}

int IPDeleteGroup(Request& rq) {
  const int sock = rq.sock;
  ArgumentValues a;  // name
  if (ReadArguments(sock, kIPDeleteGroupArguments, a) != FR_OK) return 0;
  const std::optional<std::string>& name = a.Text(0);
  int32_t code = FR_PERMISSION_DENIED;
  if (!CallerIsGuest()) {
    code = DeleteGroup(TextOrNull(name));
    if (code == FR_OK) code = WriteGroups();
  }
  Reply(sock, code);
  return 0;
}
