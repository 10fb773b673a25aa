// The directory XML requests (6637, 6639-6641, 6648-6652, 6655, 6660, 6661,
// 6664, 6674, 6681, 6682, 6686, 6687): argument reads, the rights of the
// caller, the directory store's operation and the reply words of each.
// Requests layer: calls the handler conventions (current caller), the
// self-service rule, the user and group handlers' hash rule, the directory
// store, the XML toolkit, the wire primitives, the server settings and the log.
#include "requests/directory_xml_handlers.h"

#include <functional>
#include <new>
#include <optional>
#include <string>

#include "directory/groups_file.h"
#include "directory/user_records.h"
#include "directory/user_settings.h"
#include "directory/users_document_aside.h"
#include "directory/users_files.h"
#include "directory/users_documents_in_pieces.h"
#include "directory/users_xml_exchange.h"
#include "directory/users_xml_filter.h"
#include "foundation/log/ring_log.h"
#include "foundation/result_codes.h"
#include "foundation/settings/server_settings.h"
#include "foundation/util/util.h"
#include "foundation/wire/wire.h"
#include "foundation/xml/xml_tree.h"
#include "platform/task_cancel.h"
#include "requests/handler_conventions.h"
#include "requests/self_service_rule.h"
#include "requests/unread_reply_bytes.h"
#include "requests/user_group_handlers.h"
#include "sessions/connection_table.h"
#include "sessions/logon_slots.h"

namespace {

constexpr const char kGuestUserName[] = "guest";  // the settings of a guest slot

// ---- The caller ---------------------------------------------------------------------

bool CallerIsAdmin() { return IsCurrentUserAdmin() != 0; }
bool CallerIsGuest() { return IsGuestSlot(GetCurrentLogonSlot()); }

// The record `name` resolves to when it is the caller's own user (its UID is
// the slot's user UID) and the caller is not a guest; null otherwise.
const UserStruct* CallersOwnUser(const char* name) {
  const LUS* slot = GetCurrentLogonSlot();
  if (slot == nullptr || IsGuestSlot(slot) || name == nullptr) return nullptr;
  const UserStruct* user = FindUser(name);
  return user != nullptr && user->header.uid == slot->userUID ? user : nullptr;
}

// ---- Reads and replies -----------------------------------------------------------------

const char* TextOrNull(const std::optional<std::string>& text) { return text ? text->c_str() : nullptr; }

// The admission of a reply made in pieces against the request's hold.
DocumentAdmit AdmitTo(UnreadReplyHold& hold) {
  return [&hold](uint64_t total) { return AdmitReplyGrownTo(hold, total); };
}

// The UID of the caller's own user (kNoUID without a logon): its secrets stay
// in a document cut for it.
UID CallersUserUID() {
  const LUS* slot = GetCurrentLogonSlot();
  return slot != nullptr ? slot->userUID : kNoUID;
}

// Sends the one status word; a failed send is logged with `failure`.
void SendCode(int sock, int32_t code, const char* failure) {
  if (!SendReplyStatus(sock, code)) WriteLog(1, "%s", failure);
}

// ---- Documents for callers that may not see every hash ---------------------------------

// True when the caller may see the password hashes of the user `name`
// resolves to (no such user: nothing of it is sent anyway).
bool CallerMaySeeHashesOf(const char* name) {
  const UserStruct* user = name != nullptr ? FindUser(name) : nullptr;
  return user == nullptr || CallerMaySeePasswordHashes(*user);
}

// 6637 and its old form: the reads, the document made in pieces, and the
// replies. The caller's rights are read after the document is made.
int GetUserSettingsXMLRequest(int sock, bool withLogs) {
  ArgumentValues a;  // user, environment, application
  if (ReadArguments(sock, kIPGetUserSettingsXMLArguments, a) != FR_OK) return 0;
  const std::optional<std::string>& user = a.Text(0);
  const std::optional<std::string>& env = a.Text(1);
  const std::optional<std::string>& app = a.Text(2);
  UnreadReplyHold hold(GetCurrentLogonUID());
  DocumentInPieces doc;
  if (!BuildUserSettingsXMLInPieces(TextOrNull(user), TextOrNull(env), TextOrNull(app), AdmitTo(hold), &doc)) {
    return 0;
  }
  // The login subsection holds the password history.
  if (doc.code == FR_OK && env && app && EqualsNoCase(*env, kLoginSectionName) &&
      EqualsNoCase(*app, kLoginSubsectionName) && !CallerMaySeeHashesOf(TextOrNull(user)) &&
      !CutSecretsOfDocumentAside(&doc, SECRETS_LOGIN_SUBSECTION, CallersUserUID())) {
    return 0;
  }
  if (doc.refused) hold.LogRefusal("GetUserSettingsXML");
  if (!SendReplyStatus(sock, doc.code)) {
    if (withLogs) WriteLog(1, "Error sending GetUserSettingsXML result to client");
    return 0;
  }
  if (doc.code == FR_OK && SendOwnedStringPieces(sock, doc.pieces) != WIRE_OK && withLogs) {
    WriteLog(1, "Error sending XML to client");
  }
  return 0;
}

// The section requests 6640, 6641, 6686, 6687.
enum SectionChange { SECTION_ADD, SECTION_DELETE };

int UserEnvRequest(Request& rq, SectionChange change, bool adminOnly) {
  const int sock = rq.sock;
  const bool add = change == SECTION_ADD;
  ArgumentValues a;  // user, environment
  if (ReadArguments(sock, add ? kIPAddUserEnvArguments : kIPDeleteUserEnvArguments, a) != FR_OK) return 0;
  const std::optional<std::string>& user = a.Text(0);
  const std::optional<std::string>& env = a.Text(1);
  int code = FR_OK;
  if (adminOnly && !CallerIsAdmin()) {
    code = FR_PERMISSION_DENIED;
  } else if (!adminOnly && CallerIsGuest()) {
    code = FR_PERMISSION_DENIED;
  } else if (!add && !CallerIsAdmin() && !SelfServiceMayChange(TextOrNull(env), nullptr, nullptr)) {
    // The login section holds every user's passwords, history and rights.
    code = FR_PERMISSION_DENIED;
  } else {
    SaveMayWaitForFile save;  // the save is the request's last use of the store
    code = add ? AddUserEnvSection(rq.limits.settings, TextOrNull(user), TextOrNull(env))
               : DeleteUserEnvSection(TextOrNull(user), TextOrNull(env), rq.limits.settings);
  }
  SendCode(sock, code,
           add ? "Error sending result of add env to user to client"
               : "Error sending result of delete env to user to client");
  return 0;
}

// Equal optional texts, an absent one counting as the empty one (the
// writer leaves an empty text out and the reader gives none for it).
bool SameText(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  return (a ? std::string_view(*a) : std::string_view()) == (b ? std::string_view(*b) : std::string_view());
}

// The current settings of a record, for the self-service comparison.
const XMLNode* SettingsOf(const UserStruct& user) {
  return user.USERNAME ? GetUserDataNode(user.USERNAME->c_str()) : nullptr;
}

}  // namespace

// ---- Own record from XML text ----------------------------------------------------------------

int CheckOwnUserXML(int32_t messageID, const UserStruct& self, const char* text) {
  if (text == nullptr || text[0] == '\0') return FR_INVALID_PARAMETER;
  XMLNodeListPtr root(ParseXMLStringToNodeTree(text));
  if (!root) return FR_XML_ERROR;
  if (messageID == kMsgSetUserDataXML) {
    if (!EqualsNoCase(root->name, "USERDATA")) return FR_INVALID_PARAMETER;
    return SelfServiceKeepsProtectedSettings(SettingsOf(self), root.get()) ? FR_OK : FR_PERMISSION_DENIED;
  }
  if (!EqualsNoCase(root->name, "USER")) return FR_INVALID_PARAMETER;
  UserStruct given;
  XMLNode* userData = nullptr;
  ReadUserMainFields(root.get(), given, &userData);
  const bool uidKept =
      given.header.uid == self.header.uid || (messageID == kMsgUpdateUserXML && given.header.uid == kNoUID);
  if (!uidKept || given.LEVEL != self.LEVEL || given.ADUSER != self.ADUSER || given.PASSWORD != self.PASSWORD ||
      !SameText(given.PASSWORDV2, self.PASSWORDV2) || !SameText(given.GROUPLIST, self.GROUPLIST)) {
    return FR_PERMISSION_DENIED;
  }
  // 6650 keeps the settings when the text brings none; 6652 replaces them
  // with what the text holds, nothing included.
  if (userData == nullptr && messageID == kMsgUpdateUserXML) return FR_OK;
  return SelfServiceKeepsProtectedSettings(SettingsOf(self), userData) ? FR_OK : FR_PERMISSION_DENIED;
}

// ---- Getters ---------------------------------------------------------------------------------

int IPGetUserSettingsXML(Request& rq) { return GetUserSettingsXMLRequest(rq.sock, true); }

int IPGetUserSettingsXMLOld(Request& rq) { return GetUserSettingsXMLRequest(rq.sock, false); }

int IPGetUsersXML(Request& rq) {
  const int sock = rq.sock;
  // The document is read from the files as they stand now, off the server
  // thread (a wait for the writer, then for a worker when the caller may not
  // see every hash), its bytes held against the bounds of replies not yet
  // read before any of them is read. The rights are read after the read.
  UnreadReplyHold hold(GetCurrentLogonUID());
  const std::function<bool(uint64_t)> admit = [&hold](uint64_t bytes) { return hold.Take(bytes); };
  AllUsersFiles files;
  int code = FR_OK;
  if (!ReadUsersFilesAside(GetServerSettings().homeDirectory, admit, &files, &code)) return 0;
  if (code == FR_OK && !CallerMaySeeEveryPasswordHash() && !CutPasswordSecretsAside(&files, CallersUserUID())) {
    return 0;
  }
  if (hold.Refused()) hold.LogRefusal("IPGetUsersXML");
  std::optional<std::string> text;
  if (code == FR_OK) text = FinishAllUsersDocument(files, &code);
  if (!SendReplyStatus(sock, code)) {
    WriteLog(1, "IPGetUsersXML:Error sending status to client");
    return 0;
  }
  if (code == FR_OK && SendOwnedString(sock, WireText(text)) != WIRE_OK) {
    WriteLog(1, "IPGetUsersXML:Error sending xml to client");
  }
  return 0;
}

int IPGetUserXML(Request& rq) {
  ConnectionRecord* conn = rq.conn;
  const int sock = conn->socket;
  ArgumentValues a;  // user
  if (ReadArguments(sock, kIPGetUserXMLArguments, a) != FR_OK) return 0;
  std::optional<std::string>& name = a.Text(0);
  if (!name || name->empty()) {
    // The own user: guest for a guest slot.
    const LUS* slot = SlotOfConnection(conn);
    if (slot != nullptr) name = IsGuestSlot(slot) ? std::optional<std::string>(kGuestUserName) : slot->USERNAME;
  }
  WriteLog(0, "IPGetUserXML:Asked to find xml for user >%s<", name ? name->c_str() : "");
  // Made in pieces (waits): the connection record is not used after.
  UnreadReplyHold hold(GetCurrentLogonUID());
  DocumentInPieces doc;
  if (!BuildUserXMLInPieces(TextOrNull(name), AdmitTo(hold), &doc)) return 0;
  if (!CallerMaySeeHashesOf(TextOrNull(name)) && !CutSecretsOfDocumentAside(&doc, SECRETS_USERS, CallersUserUID())) {
    return 0;
  }
  if (doc.refused) hold.LogRefusal("IPGetUserXML");
  if (!SendReplyStatus(sock, doc.code)) {
    WriteLog(1, "IPGetUserXML:Error sending status to client");
    return 0;
  }
  if (doc.code != FR_OK) {
    WriteLog(0, "IPGetUserXML:Will not send xml as failReason was not OK (%d)", doc.code);
    return 0;
  }
  if (SendOwnedStringPieces(sock, doc.pieces) != WIRE_OK) WriteLog(1, "IPGetUserXML:Error sending xml to client");
  return 0;
}

int IPGetAppUsersXML(Request& rq) {
  const int sock = rq.sock;
  ArgumentValues a;  // environment, application
  if (ReadArguments(sock, kIPGetAppUsersXMLArguments, a) != FR_OK) return 0;
  UnreadReplyHold hold(GetCurrentLogonUID());
  DocumentInPieces doc;
  if (!BuildUsersXMLForAppInPieces(a.TextOrNull(0), a.TextOrNull(1), AdmitTo(hold), &doc)) return 0;
  if (!CallerMaySeeEveryPasswordHash() && !CutSecretsOfDocumentAside(&doc, SECRETS_USERS, CallersUserUID())) {
    return 0;
  }
  if (doc.refused) hold.LogRefusal("IPGetAppUsersXML");
  if (!SendReplyStatus(sock, doc.code)) {
    WriteLog(1, "IPGetAppUsersXML:Unable to send result to client");
    return 0;
  }
  if (doc.code == FR_OK) SendOwnedStringPieces(sock, doc.pieces);
  return 0;
}

int IPGetGroupsXML(Request& rq) {
  const int sock = rq.sock;
  // groups.xml is read on the writer thread, between its writes: a wait, after
  // which the logon is the one thing to hold again (the wait fails when it
  // ended). Its bytes are held against the bounds of replies not yet read
  // before any of them is read.
  UnreadReplyHold hold(GetCurrentLogonUID());
  StoreFileRead read;
  if (!ReadStoreFileForReply(hold, GetGroupsFilePath(), "IPGetGroupsXML", &read)) return 0;
  const int code = read.code;
  SendReplyStatus(sock, code);
  if (code == FR_OK && SendOwnedString(sock, WireText(read.text)) != WIRE_OK) {
    WriteLog(1, "IPGetGroupsXML:Unable to send group XML file to client");
  }
  return 0;
}

// ---- Setters ---------------------------------------------------------------------------------

int IPSetUserSettingsXML(Request& rq) {
  const int sock = rq.sock;
  ArgumentValues a;  // user, environment, application, text
  if (ReadArguments(sock, kIPSetUserSettingsXMLArguments, a) != FR_OK) return 0;
  SaveMayWaitForFile save;  // the save is the request's last use of the store
  const int code = CallerIsAdmin() ? SetUserSettingsXML(a.TextOrNull(0), a.TextOrNull(1), a.TextOrNull(2),
                                                        a.TextOrNull(3))
                                   : FR_PERMISSION_DENIED;
  SendCode(sock, code, "Error sending SetUserSettingsXML result to client");
  return 0;
}

int IPAddUserEnv(Request& rq) { return UserEnvRequest(rq, SECTION_ADD, true); }
int IPDeleteUserEnv(Request& rq) { return UserEnvRequest(rq, SECTION_DELETE, true); }
int IPAddUserEnvNoAdminCheck(Request& rq) { return UserEnvRequest(rq, SECTION_ADD, false); }
int IPDeleteUserEnvNoAdminCheck(Request& rq) { return UserEnvRequest(rq, SECTION_DELETE, false); }

namespace {

// Whether the caller may make this change of the user `name` by `text`: an
// administrator any; anyone else only of the caller's own record, and only
// within the self-service rule. 0 or the refusal's code.
int CallerMaySetUserXML(int32_t messageID, const char* name, const char* text) {
  if (CallerIsAdmin()) return FR_OK;
  const UserStruct* self = CallersOwnUser(name);
  return self != nullptr ? CheckOwnUserXML(messageID, *self, text) : FR_PERMISSION_DENIED;
}

// 6650 and 6652 once the caller may: the text is prepared first (parsed, its
// plain passwords hashed on the workers, which is a wait), then the logon,
// the rights and the user are checked again and the change is made in one
// step. False when the request was called off during the wait.
bool SetOrUpdateUserXML(int32_t messageID, const char* name, const char* text, int* code) {
  const bool update = messageID == kMsgUpdateUserXML;
  // A user to update must exist before its text costs a hash.
  if (update && (name == nullptr || name[0] == '\0' || text == nullptr || text[0] == '\0')) {
    *code = FR_INVALID_PARAMETER;
    return true;
  }
  if (update && FindUser(name) == nullptr) {
    *code = FR_USER_NOT_FOUND;
    return true;
  }
  UserText prepared;
  if (!PrepareUserText(text, update, &prepared)) return false;
  if ((*code = CallerMaySetUserXML(messageID, name, text)) != FR_OK) return true;
  *code = update ? UpdateUserXML(name, prepared) : SetUserXML(name, prepared);
  return true;
}

}  // namespace

int IPSetUserXML(Request& rq) {
  const int sock = rq.sock;
  const int32_t messageID = rq.messageID;
  ArgumentValues a;  // user, text
  if (ReadArguments(sock, kIPSetUserXMLArguments, a) != FR_OK) return 0;
  const std::optional<std::string>& name = a.Text(0);
  const std::optional<std::string>& text = a.Text(1);
  SaveMayWaitForFile save;  // the save is the request's last use of the store
  int code = CallerMaySetUserXML(messageID, TextOrNull(name), TextOrNull(text));
  if (code == FR_OK) {
    if (messageID == kMsgSetUserDataXML) {
      code = SetUserDataXML(TextOrNull(name), TextOrNull(text));
    } else if (!SetOrUpdateUserXML(messageID, TextOrNull(name), TextOrNull(text), &code)) {
      return 0;
    }
  }
  SendCode(sock, code, "IPSetUserXML:Unable to send result to client");
  return 0;
}

int IPSetUsersXML(Request& rq) {
  const int sock = rq.sock;
  ArgumentValues a;  // text
  if (ReadArguments(sock, kIPSetUsersXMLArguments, a) != FR_OK) return 0;
  // The new store is built aside and swapped in without a wait; the save
  // after it may step aside (the request's last use of the store).
  SaveMayWaitForFile save;
  const int code = CallerIsAdmin() ? SetUsersXML(a.TextOrNull(0)) : FR_PERMISSION_DENIED;
  SendCode(sock, code, "IPSetUsersXML:Unable to send result to client");
  return 0;
}

int IPSetUserAppSetting(Request& rq) {
  const int sock = rq.sock;
  ArgumentValues a;  // user, environment, application, path, value
  if (ReadArguments(sock, kIPSetUserAppSettingArguments, a) != FR_OK) return 0;
  SaveMayWaitForFile save;  // the save is the request's last use of the store
  const int code = CallerIsAdmin() ? SetUserSetting(rq.limits.settings, a.TextOrNull(0), a.TextOrNull(1),
                                                    a.TextOrNull(2), a.TextOrNull(3), a.TextOrNull(4))
                                   : FR_PERMISSION_DENIED;
  SendCode(sock, code, "Error sending SetUserAppSetting result to client");
  return 0;
}

int IPSetUserAppBranchXML(Request& rq) {
  const int sock = rq.sock;
  ArgumentValues a;  // user, environment, application, branch, text, clearExisting
  if (ReadArguments(sock, kIPSetUserAppBranchXMLArguments, a) != FR_OK) return 0;
  const std::optional<std::string>& user = a.Text(0);
  const std::optional<std::string>& env = a.Text(1);
  const std::optional<std::string>& app = a.Text(2);
  const std::optional<std::string>& branch = a.Text(3);
  const std::optional<std::string>& text = a.Text(4);
  const int32_t clearExisting = a.Word(5);
  // A long text is parsed first, on a worker: this is a wait, and every
  // check below (the logon, the rights, the user by name and UID) comes
  // after it.
  const UserRef target = RefOfUser(FindUser(TextOrNull(user)));
  SettingsTextParse aside;
  if (!ParseLongSettingsTextAside(text, &aside)) return 0;
  int code = FR_OK;
  if (!target.name.empty() && FindUserAgain(target) == nullptr) {
    code = FR_USER_NOT_FOUND;  // the user went during the wait (or is another of that name)
  } else if (!CallerIsAdmin() &&
      (CallersOwnUser(TextOrNull(user)) == nullptr ||
       !SelfServiceMayReplaceBranch(TextOrNull(user), TextOrNull(env), TextOrNull(app), TextOrNull(branch),
                                    clearExisting, TextOrNull(text)))) {
    code = FR_PERMISSION_DENIED;
  } else {
    SaveMayWaitForFile save;  // the save is the request's last use of the store
    code = SetUserAppBranchXML(rq.limits.settings, TextOrNull(user), TextOrNull(env), TextOrNull(app),
                               TextOrNull(branch), clearExisting, TextOrNull(text), &aside);
  }
  if (!SendReplyStatus(sock, code)) WriteLog(1, "IPSetUserAppBranchXML:Error sending result (%d) to client", code);
  return 0;
}

int IPSetCurUserAppBranchXML(Request& rq) {
  ConnectionRecord* conn = rq.conn;
  const int sock = conn->socket;
  ArgumentValues a;  // environment, application, branch, text, clearExisting
  if (ReadArguments(sock, kIPSetCurUserAppBranchXMLArguments, a) != FR_OK) return 0;
  const std::optional<std::string>& env = a.Text(0);
  const std::optional<std::string>& app = a.Text(1);
  const std::optional<std::string>& branch = a.Text(2);
  const std::optional<std::string>& text = a.Text(3);
  const int32_t clearExisting = a.Word(4);
  // A long text is parsed first, on a worker: this is a wait, and the slot,
  // the rights and the user are looked up after it.
  SettingsTextParse aside;
  if (!ParseLongSettingsTextAside(text, &aside)) return 0;
  const LUS* slot = SlotOfConnection(conn);
  int code = FR_OK;
  const char* user = slot != nullptr ? TextOrNull(slot->USERNAME) : nullptr;
  if (slot == nullptr || IsGuestSlot(slot)) {
    code = FR_PERMISSION_DENIED;
  } else if (user == nullptr || FindUser(user) == nullptr || FindUser(user)->header.uid != slot->userUID) {
    // Found by the logon's name and UID: a user of that name made during
    // the wait is not the caller's.
    WriteLog(1, "Cannot find user %s", user != nullptr ? user : "");
    code = FR_USER_NOT_FOUND;
  } else if (!CallerIsAdmin() && !SelfServiceMayReplaceBranch(user, TextOrNull(env), TextOrNull(app),
                                                              TextOrNull(branch), clearExisting, TextOrNull(text))) {
    code = FR_PERMISSION_DENIED;
  } else {
    SaveMayWaitForFile save;  // the save is the request's last use of the store
    code = SetUserAppBranchXML(rq.limits.settings, user, TextOrNull(env), TextOrNull(app), TextOrNull(branch),
                               clearExisting, TextOrNull(text), &aside);
    if (code != FR_OK) WriteLog(0, "IPSetCurUserAppBranchXML:Failed with %d", code);
  }
  if (!SendReplyStatus(sock, code)) {
    WriteLog(1, "IPSetCurUserAppBranchXML:Error sending result (%d) to client", code);
  }
  return 0;
}

int IPSetGroupsXML(Request& rq) {
  const int sock = rq.sock;
  ArgumentValues a;  // text
  if (ReadArguments(sock, kIPSetGroupsXMLArguments, a) != FR_OK) return 0;
  // The request steps aside while groups.xml is written.
  SendReplyStatus(sock, CallerIsAdmin() ? ReplaceGroupsXML(a.TextOrNull(0), true) : FR_PERMISSION_DENIED);
  return 0;
}
