// What only the users-files parts share (the USER serialiser, the list on
// disk, the saves and their write order, the removals, the two readers, the
// conversion, the login sections and the load state): the state a load
// leaves for the saves, and the helpers more than one part calls. Nothing
// outside those files includes it; their public contract is users_files.h.
// Directory layer.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "directory/user_records.h"
#include "directory/users_files.h"
#include "foundation/util/file_read_ahead.h"
#include "platform/atomic_file.h"
#include "platform/serving_clients.h"
#include "platform/write_order.h"

struct XMLNode;           // foundation/xml/xml_tree.h
struct XML_ParserStruct;  // <expat.h>

namespace users_files_detail {

// ---- Load state (users_load_state.cpp) -----------------------------------------------------

extern UsersLoadState g_loadState;
// The UIDs of the last list read, in file order.
extern std::vector<UID> g_listUIDs;
// Per-user files of users the last load skipped: not rewritten until the next load.
extern std::unordered_set<UID> g_protectedUIDs;
// The highest UID of a users file the last version-2 load found unlisted.
extern UID g_highestUnlistedUID;
// The names in users/ of the unlisted files logged so far in this process:
// each is logged by the first load of the process that finds it, not again.
extern std::unordered_set<std::string> g_loggedUnlistedFiles;
// The version-2 read passed over a file or part of the list: the load is partial.
extern bool g_readSkipped;
// The bounds of the version-2 load's read-ahead (SetUsersFileReadAhead).
extern FileReadAheadOptions g_readAheadOptions;

// ---- USER serialiser (users_file_serializer.cpp) ----------------------------------------------

// Appends the name of a per-user file within users/: "%08X.xml".
void AppendUserFileName(std::string& out, UID uid);

// The record's name for a log line ("" without one).
const char* NameForLog(const UserStruct* user);

// Appends "%08X" of the value.
void AppendHex8(std::string& out, uint32_t value);

// The steps of a settings node list as the users files hold it, for
// StepNodeWalk (xml_node_walk.h), the list's nodes at `depth` (1 below
// USERDATA): a node's start ("<name attributes>text\n"; 2, logged, for a name
// that is not an XML name, a nesting deeper than kMaxUserDataDepth or a
// text that is not valid XML text), and its end ("</name>\n").
// With `walk`, a text longer than `pieceBytes` is written in pieces of that
// size (kWalkPausedInText between them), each checked as it is written.
struct UsersFileNodeStart {
  std::string& out;
  int depth;
  NodeWalk* walk = nullptr;
  size_t pieceBytes = 0;
  int operator()(const XMLNode* n, size_t openCount) const;
};
struct UsersFileNodeEnd {
  std::string& out;
  int operator()(const XMLNode* n) const;
};

// Writes `text` to `fp`. 0, 15.
int WriteBuffer(FILE* fp, const std::string& text);

// The record's per-user file text, refusing a record the save must not
// write. 0, 2, 15 (a file of a skipped user).
int BuildUserFile(const UserStruct* user, std::string& text);

// The first line of userlist.xml and users.xml.
constexpr const char kDeclarationLine[] = "<?xml version=\"1.0\"?>\n";

// ---- List on disk (users_list_on_disk.cpp) ------------------------------------------------------

// The list on disk is no longer known: the next save writes userlist.xml.
void ForgetListOnDisk();

// After a load that made every listed user: the list on disk is known when
// its bytes are exactly what the writer would write for the array.
void NoteListAfterLoad(const std::string& path);

// Brings the list kept in memory up to the array: a line per edit of the
// array since (GetUserArrayEditsSince), whole only after a change that is
// no such edit. `saved`: the index of the user a one-user save writes (its
// line is compared too: its caller may have changed the name in place), or -1.
void KeepListUpToDate(int saved);

// A write of userlist.xml on the writer thread and the saves that share it
// (ListWriteGroup below).
struct ListWriteGroup;

// Writes userlist.xml when the kept list differs from the file (a change
// since, a failed write, the first save after a partial load, which keeps
// the old list as userlist.xml.bad first). With `mayWait` in a task the
// write goes to the writer thread, in the order of the saves, joining the
// write of the list already queued and not started if there is one (one
// write and one sync for all the saves that join it), and the request steps
// aside until it has run: its code is the group's. Otherwise, while a write
// of the list is outstanding and clients are served, it joins or queues one
// the same way without waiting (0; a failure is logged later and the next
// save writes the list again); else it is written on this thread. `after`
// is the group of a write handed to the writer (null otherwise), for the
// removals that must follow it. 0, 1, 14, 15.
int SaveKeptList(const std::string& home, bool mayWait, std::shared_ptr<const ListWriteGroup>* after);

// True when `group`'s write ran and failed (false for none).
bool ListWriteFailed(const ListWriteGroup* group);

// While a write of the list handed to the writer has not run: true, with
// the UIDs of the kept list in `uids` (what the file is about to hold; a
// read of the files in the order of the writes reads them after it).
bool KeptListUIDsWhileQueued(std::vector<UID>* uids);

// ---- Saves and their write order (users_file_saves.cpp) -----------------------------------------

// A text handed to the writer for a user's file: what the file holds once
// the writes handed over before it have run. Made on the server thread and
// never changed after; the writer sets `written` once it is done with it
// (on disk, or failed and logged).
struct QueuedUserFileText {
  std::string text;
  std::atomic<bool> written{false};
};
using QueuedUserFileTexts = std::unordered_map<UID, std::shared_ptr<const QueuedUserFileText>>;

// The newest text handed over for each user's file that the writer has not
// written yet: a read of the files started now reads these in place of the
// files (a write queued behind its wait would land after the read).
QueuedUserFileTexts TextsStillQueuedForUserFiles();

// Writes `text` into a new atomic replacement of `path` and finishes it:
// synced and renamed (commit) or only closed for a later batch rename.
// 0, 14 (cannot create), 15. Logs nothing (the writer thread uses it too).
int WriteAtomicQuietly(AtomicFile& af, const std::string& path, const std::string& text, bool commit);

// WriteAtomicQuietly, its failure logged: `openMessage` (a format of the
// path) when the file could not be made, else the write's.
int WriteAtomic(AtomicFile& af, const std::string& path, const std::string& text, bool commit, const char* openMessage);

// A line the writer thread could not log: the server thread logs it (a
// format of the path).
struct LateLine {
  int level;
  const char* format;
  std::string path;
};

// The lines of one write or removal, logged by whoever waited for it, or
// left for the next save when nobody did.
struct WriteLines {
  std::vector<LateLine> lines;
  void Note(int level, const char* format, const std::string& path);
  void NoteFailure(int rc, const std::string& path, const char* openMessage);
  void Log();
  // On the writer thread, for a write nobody waits for.
  void Leave();
};

// The saves that share one write of userlist.xml: set by the writer once
// it has run (its code, and its lines for whoever waited; with no one
// waiting it leaves them for the next save). `path` and `waited` are set
// under the list's lock while the group is open.
struct ListWriteGroup {
  std::string path;
  bool waited = false;
  int rc = 0;
  std::atomic<bool> done{false};  // the write has run (rc and lines are set)
  WriteLines lines;
};

// Runs W::Run on `write`, a write that holds its own copies and its lines,
// in the order of the saves. A save that may not wait (its caller goes on
// with the store) while writes are still queued hands the write over and
// goes on at once while it serves clients: it runs later in its order
// (before the stop ends), and its lines are logged at a later save. Outside
// serving (the start-up, the stop) the calling thread waits for the writer. Otherwise the job
// has run and its lines are logged when this returns; with `mayWait` in a
// task the request stepped aside meanwhile. False when handed over unrun.
template <typename W>
bool WriteInOrder(std::unique_ptr<W>& write, bool mayWait) {
  if (!mayWait && ServingClientsNow() && WritesInOrderPending()) {
    const auto unwaited = [](void* data) {
      std::unique_ptr<W> owned(static_cast<W*>(data));
      W::Run(owned.get());
      owned->lines.Leave();
    };
    if (HandToWriterInOrder(unwaited, write.get())) {
      write.release();
      return false;
    }
  }
  RunInWriteOrder(W::Run, write.get(), mayWait);
  write->lines.Log();
  return true;
}

// ---- Removals (users_file_removals.cpp) ---------------------------------------------------------

// The UIDs of deleted users whose per-user files a save is still to remove:
// each goes once a list without the user is on disk.
extern std::vector<UID> g_filesOfDeletedUsers;

// Moves the users deleted since the last save onto the files to remove.
void NoteFilesOfDeletedUsers();

// Once the list on disk names exactly the users in memory: removes the file
// of each deleted user (after every write handed over before); after
// `list`, a write of the list handed to the writer, only when it did not fail.
void RemoveFilesOfDeletedUsers(const std::string& home, std::shared_ptr<const ListWriteGroup> list);

// ---- Readers (users_v2_reader.cpp) --------------------------------------------------------------

// The parse error of a users read: its error code and line where it stopped.
void LogParseErrorAt(int error, unsigned long line);
void LogParseError(XML_ParserStruct* parser);

// Ends a read: the parser freed, the gathered texts released, no cursor.
void EndParse(XML_ParserStruct* parser);

// Starts a load: an old tree is dropped; the array and the registry get
// room for `expected` more users at once.
void PrepareLoad(size_t expected);

// ---- Conversion runs (users_conversion.cpp) -------------------------------------------------------
//
// Every conversion of many USER nodes is a run: BeginConversionRun, one
// ConvertRunNode per node in document order, EndConversionRun. The
// whole-tree conversion (a version-1 file, client text) runs over the
// root's children; the version-2 load converts each file's node as soon as
// that file is parsed, so that what the records take over is freed before
// the next file is read.
void BeginConversionRun(UsersConvertMode mode);
int ConvertRunNode(XMLNode* node, UID source);
int EndConversionRun();

// No run in progress and the scratch record released (ResetUsersFiles).
void ResetConversionRun();

// ---- Login sections (users_login_sections.cpp) ----------------------------------------------------

// Gives one record the login section through its own node (`node` when the
// caller found it already, else through the link or a walk). 0 or 1.
int EnsureLoginSectionOf(UserStruct* user, XMLNode* node);

}  // namespace users_files_detail
