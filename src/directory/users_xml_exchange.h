// The users XML exchange: the users documents that clients read (all users
// from the files on disk, one user, the users of one application) and the
// four ways client XML text changes users (one user whole, a user's main
// fields, a user's settings, the whole store), with the hashing of plain-text
// passwords in client text. Directory layer: calls the users tree and users
// files, the per-user settings, the user records, bcrypt hashing, the XML
// toolkit, the platform files, the server settings and the log.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "foundation/uid/node_header.h"
#include "foundation/util/util.h"
#include "foundation/xml/xml_tree.h"


// ---- Fixed names and sizes --------------------------------------------------------

// A client PASSWORDV2 text shorter than this is a plain password and is hashed;
// a longer one is taken as a hash and kept verbatim.
constexpr size_t kPlainPasswordLimit = 33;
// The PASSWORDV2 text of an account without a usable password: kept verbatim.
constexpr const char kNoPasswordMarker[] = "00000000";
// Bytes of margin the all-users document reserves beyond its files.
constexpr size_t kAllUsersDocumentMargin = 1024;
// The backup SetUsersXML makes of the users file: its path with this appended.
constexpr const char kUsersFileBackupSuffix[] = ".old";

// ---- Conventions -------------------------------------------------------------------
// Documents come back as new strings (std::nullopt on failure). The getters
// report their code through `failReason`; without one they do nothing and
// give nothing.
// The setters take the user's name as clients give it (case-insensitive;
// domain\user reaches an Active Directory user of the computer domain).
//
// Every change of the users here is whole or nothing: the client text is
// parsed on its own (and its plain passwords hashed, on the workers: a wait)
// before the store is looked at; then every check that can fail runs (a
// text that names another user or is not the expected element, settings the
// users files could not hold, a field or name the conversion would refuse:
// 2; a UID that is not the user's: 8); then the store changes in one step
// with no wait inside it; then the files are written (the save, which may
// step aside, is the request's last use of the store). A refusal leaves
// records, tree and files exactly as they were. Nothing reads the users back
// from their files: only a want of memory inside the step can leave a change
// half made (logged). A failed save is answered with its code and the change
// stays in memory (as for every save).

// ---- Documents for clients ------------------------------------------------------------

// GetAllUsersXMLV2 of the home directory of the server settings.
std::optional<std::string> GetUsersXML(int* failReason);

// The all-users document, built from the files on disk: `<?xml
// version="1.0"?>` directly followed by "<USERS>", the bytes of every
// per-user file listed in "userlist.xml" of `home`, in list order (a listed
// file that is missing, unreadable or empty is left out), then "</USERS>".
// The list is read as the version-2 reader reads it (an entry without a
// usable UID ends it; the UIDs before count).
//   0 the document;  14 the list cannot be opened ("Unable to open user list
//   file >%s<");  6 the list names no user ("Unable to find any users in user
//   list file >%s<");  1 no memory ("Unable to allocate combined user buffer
//   of %d bytes").
std::optional<std::string> GetAllUsersXMLV2(const char* home, int* failReason);

// ---- The all-users document in steps ---------------------------------------------------
// GetAllUsersXMLV2 is made of three steps, so that the costly one can run
// off the server thread: the list is read (on the server thread: its
// reader's state is shared), the files are read (ReadAllUsersFiles, which
// touches nothing shared and may run on any thread), and what the reads
// found is logged and the document finished (on the server thread). A step
// between may cut the texts in place (users_xml_filter.h).

// The files of the all-users document as one read found them: the document
// so far (the declaration, "<USERS>" and every readable file's bytes, in list
// order; not yet its end), where each file's bytes lie in it, the files left
// out, and what the document was reckoned to need.
struct AllUsersFiles {
  struct Piece {
    UID uid;
    size_t at;
    size_t length;
  };
  struct Unread {
    std::string path;
    FileReadResult result;
  };
  // A file left out by a later step (its text did not parse): its UID, and
  // the parser's message and line.
  struct Unparsed {
    UID uid;
    std::string error;
    int line;
  };
  std::string document;
  std::vector<Piece> pieces;
  std::vector<Unread> unread;
  std::vector<Unparsed> unparsed;
  uint64_t needed = 0;  // the margin and every file's size when the read began
  int code = 0;         // 0; 1 refused by `admit`, or no memory
  bool refused = false;  // refused by `admit`: nothing was read
};

// The list UIDs of userlist.xml in `home`, as GetAllUsersXMLV2 reads them.
// 0; 14 the list cannot be opened; 6 it names no user (each logged as
// GetAllUsersXMLV2 logs it).
int ReadAllUsersList(const char* home, std::vector<UID>* uids);

// Reads the files of `uids` in `home` into `out` (cleared first). Before
// reading a byte of them it asks `admit` (when given) for the bytes the
// document is reckoned to need (out->needed): false ends it with code 1 and
// nothing read. Logs nothing and touches nothing shared: any thread may run it.
void ReadAllUsersFiles(const std::string& home, const std::vector<UID>& uids,
                       const std::function<bool(uint64_t)>& admit, AllUsersFiles* out);

// Logs what the steps found (each file left out) and ends the document: the
// document, or nullopt with the code (1 logged as GetAllUsersXMLV2 logs it).
std::optional<std::string> FinishAllUsersDocument(AllUsersFiles& files, int* failReason);

// The one-user document: the user's USER element exactly as the users files
// hold it (WriteUserXML). 0; 2 a null or empty name, or a record the writer
// refuses; 6 no such user (FindUser, domain rule included); 1 no memory.
std::optional<std::string> GetUserXML(const char* name, int* failReason);

// The application users document: "<USERS>\n", the USER element of every user
// whose settings section `section` (any section when it is empty) holds a
// child named `subsection`, in the order of the user array, then
// "</USERS>\n"; no declaration. 0; 6 no users, or none with those settings
// (also for a null section or subsection); a writer code (2, 1). Makes the
// USERDATA node of a user whose USER node has none (UserHasAppSetting).
std::optional<std::string> GetUsersXMLForApp(const char* section, const char* subsection, int* failReason);

// ---- Client text -----------------------------------------------------------------------

// Hashes every plain-text PASSWORDV2 child of the USER node (name compared
// without regard to case; children only, in order): a text shorter than
// kPlainPasswordLimit bytes is replaced by its new cost-12 bcrypt hash text,
// made on a worker while the request steps aside (a wait: the node must be
// the request's own, not a node of the users tree). The no-password marker
// "00000000" and a PASSWORDV2 without text (or with the empty text) are left
// as they are, and so is every longer text. 0; 56 at the first hashing
// failure (the children hashed before stay hashed); 0 for a null node.
int HashPlainTextPasswords(XMLNode* userNode);

// A client's text of one user, parsed on its own and its plain passwords
// hashed before the store is looked at.
struct UserText {
  XMLNodeListPtr holder;  // the text under a detached holder node
  int code = 0;           // 0; 2 empty; 20 did not parse; 1 no memory; 56 a hash failed
};

// Parses `text` under a new holder (the USER element whole, or with
// `childrenOnly` only its children, as UpdateUserXML takes them), drops what
// the conversion will not read (RemoveSupersededUserElements) and hashes the
// plain passwords (HashPlainTextPasswords). A USER text with a plain
// password makes this a wait: other requests run meanwhile, so the caller
// checks its logon and rights after it and finds the user afterwards. False
// when the request was cancelled meanwhile (nothing is to be answered).
bool PrepareUserText(const char* text, bool childrenOnly, UserText* out);

// Replaces the user (node and record) by the one USER element of the
// prepared text, whose USERNAME must name the user: equal to `name` without
// regard to case, or, for domain\user of the computer domain, the user part
// with a non-zero ADUSER; when the user exists, its stored name. The old
// record is deleted whatever its UID (built-in accounts are replaced too)
// with its node; the new record takes the text's UID, or a new one when the
// text has none, and keeps the text's settings as its own node (no other
// node is made). Then the user is saved.
//   the text's code when it is not 0 (20 did not parse, 56 ...);
//   2 name null or empty, the text's element is not USER or names another
//     user, its settings cannot be written, its UID is held by another user
//     or node or is a built-in object's other than this account's own
//     (IsUIDAllowedForClientUser), a new user's name is a group's, its name
//     or a field the conversion refuses (nothing changed in these cases);
//   1 no memory inside the change (logged); else the save's code.
// Of an element the text repeats only the last counts.
int SetUserXML(const char* name, UserText& text);
// PrepareUserText (whole element) and SetUserXML in one call.
int SetUserXML(const char* name, const char* text);

// Replaces the user's main fields (UID, USERNAME, PASSWORD, PASSWORDV2,
// FORENAME, SURNAME, LEVEL, EMAIL, GROUPLIST, ADUSER) by those that the USER
// element of the prepared text (its children only) holds: a main field the
// text does not give is cleared. The text's USERNAME must be the user's own
// name (letter case may change). The user's settings stay, unless the text
// brings its own USERDATA, which then replaces them; its fields stay, unless
// the text brings FIELD elements, which then replace them. Then the user is
// saved.
//   6 no such user or no node of it; the text's code when it is not 0;
//   2 name null or empty, the text names no user or another one, its
//     settings cannot be written, or a field the conversion refuses;
//   8 a UID in the text that is not the user's (nothing changed in these
//   cases); 1 no memory inside the change (logged); else the save's code.
int UpdateUserXML(const char* name, UserText& text);
// The user looked up (6), PrepareUserText (children) and UpdateUserXML.
int UpdateUserXML(const char* name, const char* text);

// Replaces the user's settings by the USERDATA element of `text` and links
// the record to it; nothing else of the record changes (its hashes, level and
// main fields stay). Saves nothing.
//   0; 2 name or text null or empty, the element is not USERDATA, or the
//   users files could not hold it; 6 no such user or no node of it; 20 the
//   text does not parse. Every failure leaves the user as it was.
int ReplaceUserDataXML(const char* name, const char* text);

// ReplaceUserDataXML, then the save of the user: its non-zero code, or the
// save's code.
int SetUserDataXML(const char* name, const char* text);

// Replaces the whole store by the version-1 users document `text`: the users
// file (the users file path of the server settings) is first copied to that
// path with ".old" appended, then replaced by the text, read with
// ReadUsersXML (a bad user fails the whole text) into a new store built
// where the old one was while the old one waits aside (no wait between), and
// given UIDs where it has none; then every version-2 file is rewritten, and
// the files of the users the store held and the text does not (under their
// UIDs) are removed once the new list is written. PASSWORDV2 texts are taken
// verbatim.
//   2 text null or empty;  14 no backup could be made ("Unable to make backup
//   of old xml data"), or the users file cannot be created;  15 writing it
//   failed (the old users file stays);  1 no memory to set the store aside;
//   the read's code (-1 not well-formed, 2 ...): the old store is back as it
//   was, in memory and on disk (users.xml then holds the rejected text,
//   users.xml.old the previous one); else the code of the save of every user.
int SetUsersXML(const char* text);
