// The saves and the order of their writes: the save every change of a user
// calls (SaveUsers, WriteUserList, WriteV2UserToFile) with the refusal after
// a failed load, the version-1 file (WriteUsersXML), and the writer thread's
// work in the order of the saves (WriteInOrder): the one-user file write,
// the whole-save batch of every user's file, the texts still queued for the
// writer (which a read of the files reads in their place), the log lines the
// writer leaves, and the atomic writes the list and the files share. A save
// that may wait (SaveMayWaitForFile) steps aside meanwhile, any other goes on.
// Directory layer: calls the users tree, the user records, the login
// sections, the USER serialiser, the list on disk, the removals, atomic
// files, the file-system helpers, the workers' ordered writes and fiber
// locals, the clock and the log.
#include "directory/users_files.h"
#include "directory/users_files_private.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "directory/users_tree.h"
#include "foundation/log/ring_log.h"
#include "foundation/result_codes.h"
#include "foundation/util/util.h"
#include "platform/atomic_file.h"
#include "platform/clock.h"
#include "platform/fiber_tasks.h"
#include "platform/fs.h"
#include "platform/serving_clients.h"
#include "platform/write_order.h"

using namespace users_files_detail;

namespace {

constexpr size_t kStreamFlushSize = 64 * 1024;  // the list and version-1 writers hand text on in pieces of this size

// The log line of a failed WriteAtomicQuietly: `openMessage` (a format of
// the path) when the file could not be made, else the write's.
void LogAtomicWriteFailure(int rc, const std::string& path, const char* openMessage) {
  if (rc == FR_CANNOT_OPEN_FILE) WriteLog(1, openMessage, path.c_str());
  if (rc == FR_WRITE_FAILED) WriteLog(1, "Unable to write file %s", path.c_str());
}

// True when the file at `path` holds exactly `text` (read into `onDisk`,
// reused from call to call). A file that cannot be read does not. Logs
// nothing (the writer thread uses it).
bool FileHoldsText(const std::string& path, const std::string& text, std::string& onDisk) {
  return ReadFileQuietly(AT_FDCWD, path.c_str(), onDisk).code == FR_OK && onDisk == text;
}

// The texts handed over for users' files and maybe not yet written (the
// server thread's): the newest of each file, and every text in the order it
// was handed over. The writer runs the writes in that order, so the texts
// written are at the front of it: each hand-over and read drops them from
// there, and looks at one text not yet written at most. A save of every
// user so costs one step per user, however many texts are still queued
// (looking over all of them at each hand-over cost a save of all users the
// square of their number).
QueuedUserFileTexts g_queuedTexts;
std::deque<std::pair<UID, std::shared_ptr<const QueuedUserFileText>>> g_queuedOrder;
size_t g_queuedTextLooks = 0;  // the texts looked at to drop those written (tests)

void ForgetWrittenTexts() {
  while (!g_queuedOrder.empty()) {
    const auto& [uid, text] = g_queuedOrder.front();
    ++g_queuedTextLooks;
    if (!text->written.load()) return;
    // The file's newest text goes with it; a newer one stays.
    if (const auto newest = g_queuedTexts.find(uid); newest != g_queuedTexts.end() && newest->second == text)
      g_queuedTexts.erase(newest);
    g_queuedOrder.pop_front();
  }
}

// A text noted that is not to be handed over after all (memory ran out
// before its write was): it counts as written, and a read no longer takes it.
void UnnoteQueuedText(UID uid, const std::shared_ptr<QueuedUserFileText>& text) {
  text->written = true;
  if (const auto newest = g_queuedTexts.find(uid); newest != g_queuedTexts.end() && newest->second == text)
    g_queuedTexts.erase(newest);
}

// Notes `text` as the newest handed over for the file of `uid` (a read of
// the files may come before the writer has written it); the caller hands
// its write over next. Without memory for the note it is unnoted again and
// bad_alloc goes on (the save fails).
void NoteQueuedText(UID uid, const std::shared_ptr<QueuedUserFileText>& text) {
  ForgetWrittenTexts();
  try {
    g_queuedOrder.emplace_back(uid, text);
    g_queuedTexts[uid] = text;
  } catch (const std::bad_alloc&) {
    UnnoteQueuedText(uid, text);
    throw;
  }
}

// What the writer thread could not log: each line the server thread logs
// for it (a format of the path), taken under its own lock. A write nobody
// waited for leaves its lines here until the next save or read of the files.
std::mutex g_lateLinesLock;
std::vector<LateLine> g_lateLines;

// Logs the lines of the writes nobody waited for that have run.
void LogLateLines() {
  WriteLines taken;
  {
    std::lock_guard<std::mutex> hold(g_lateLinesLock);
    taken.lines.swap(g_lateLines);
  }
  taken.Log();
}

// Every changed user's file of a full save: all written unsynced, made
// durable with one sync, then renamed into place (on the writer thread: no
// store, no log). With `compare`, a file that holds its text already is
// left alone. A failure leaves every old file.
struct AllFilesWrite {
  struct File {
    UID uid;
    std::string path;
    std::shared_ptr<QueuedUserFileText> text;
  };
  std::string directory;
  std::vector<File> files;
  int rc = FR_OK;
  bool replacedAny = false;
  WriteLines lines;

  static void Run(void* data) {
    auto* w = static_cast<AllFilesWrite*>(data);
    w->Write();
    for (const File& file : w->files) file.text->written = true;
  }

  void Write() {
    // Without the directory there is no file to compare with (the upgrade
    // of a version-1 store): none is read.
    const bool compare = ProbePath(directory) == PATH_EXISTS;
    MakeSureDirectoryPathExists(directory);
    std::vector<std::unique_ptr<AtomicFile>> made;
    std::string onDisk;
    for (const File& file : files) {
      if (compare && FileHoldsText(file.path, file.text->text, onDisk)) continue;
      made.push_back(std::make_unique<AtomicFile>());
      rc = WriteAtomicQuietly(*made.back(), file.path, file.text->text, false);
      if (rc != FR_OK) return lines.NoteFailure(rc, file.path, "WriteV2UserToFile:Unable to open file %s");
    }
    if (made.empty()) return;
    if (!SyncFileSystemOf(directory)) {  // nothing renamed yet: every old file stays
      rc = FR_WRITE_FAILED;
      return lines.NoteFailure(rc, directory, nullptr);
    }
    for (auto& af : made) {
      if (AtomicFileRename(*af) != ATOMIC_OK) {
        rc = FR_WRITE_FAILED;
        lines.NoteFailure(rc, af->path, nullptr);
        SyncFileSystemOf(directory);
        return;
      }
      replacedAny = true;
    }
    SyncFileSystemOf(directory);
  }
};

// Every user's file, in the order of the saves (WriteInOrder). A file that
// holds the new text already is left alone (compared with the file itself).
// 0, 2, 14, 15 (0 for a write handed over unrun).
int WriteAllUserFiles(const std::string& home, bool mayWait, bool* replacedAny) {
  auto write = std::make_unique<AllFilesWrite>();
  write->directory = home + kUsersDirectoryName;
  const int count = GetUserCount();
  for (int i = 0; i < count; ++i) {
    const UserStruct* user = GetUserByIndex(i);
    auto text = std::make_shared<QueuedUserFileText>();
    const int rc = BuildUserFile(user, text->text);
    if (rc != FR_OK) return rc;
    const UID uid = user->header.uid;
    write->files.push_back(AllFilesWrite::File{uid, UserFilePath(home, uid), std::move(text)});
  }
  if (write->files.empty()) return FR_OK;
  // The texts are noted once every one is made: a record that cannot be
  // written fails the save before any text is taken for its file.
  try {
    for (const AllFilesWrite::File& file : write->files) NoteQueuedText(file.uid, file.text);
  } catch (const std::bad_alloc&) {
    for (const AllFilesWrite::File& file : write->files) UnnoteQueuedText(file.uid, file.text);
    throw;
  }
  if (!WriteInOrder(write, mayWait)) return FR_OK;
  ForgetWrittenTexts();  // the texts of every user are let go now, not held until the next save
  *replacedAny = write->replacedAny;
  return write->rc;
}

// True (logged) while the last load failed: the files on disk are then the
// only whole copy of the users, and memory must not overwrite them.
bool SavesRefusedAfterFailedLoad() {
  if (g_loadState != USERS_LOAD_FAILED) return false;
  WriteLog(0, "Not writing the users files as the last load of them failed: they are kept as they are");
  return true;
}

}  // namespace

namespace users_files_detail {

// Writes `text` into a new atomic replacement of `path` and finishes it:
// synced and renamed (commit) or only closed for a later batch rename.
// 0, 14 (cannot create), 15. Logs nothing (the writer thread uses it too).
int WriteAtomicQuietly(AtomicFile& af, const std::string& path, const std::string& text, bool commit) {
  if (AtomicFileBegin(af, path) != ATOMIC_OK) return FR_CANNOT_OPEN_FILE;
  if (!text.empty() && fwrite(text.data(), 1, text.size(), af.fp) != text.size()) {
    af.writeFailed = true;
    af.savedErrno = errno;
  }
  const int rc = commit ? AtomicFileCommit(af) : AtomicFileCloseUnsynced(af);
  return rc == ATOMIC_OK ? FR_OK : FR_WRITE_FAILED;
}

// WriteAtomicQuietly, its failure logged.
int WriteAtomic(AtomicFile& af, const std::string& path, const std::string& text, bool commit, const char* openMessage) {
  const int rc = WriteAtomicQuietly(af, path, text, commit);
  LogAtomicWriteFailure(rc, path, openMessage);
  return rc;
}

void WriteLines::Note(int level, const char* format, const std::string& path) {
  try {
    lines.push_back(LateLine{level, format, path});
  } catch (const std::bad_alloc&) {
  }
}

void WriteLines::NoteFailure(int rc, const std::string& path, const char* openMessage) {
  if (rc == FR_CANNOT_OPEN_FILE) Note(1, openMessage, path);
  if (rc == FR_WRITE_FAILED) Note(1, "Unable to write file %s", path);
}

void WriteLines::Log() {
  for (const LateLine& line : lines) WriteLog(line.level, line.format, line.path.c_str());
  lines.clear();
}

void WriteLines::Leave() {
  std::lock_guard<std::mutex> hold(g_lateLinesLock);
  try {
    g_lateLines.insert(g_lateLines.end(), lines.begin(), lines.end());
  } catch (const std::bad_alloc&) {
  }
}

QueuedUserFileTexts TextsStillQueuedForUserFiles() {
  ForgetWrittenTexts();
  return g_queuedTexts;
}

}  // namespace users_files_detail

int SaveUsers(const char* home, const char* name) { return WriteUserList(home, name); }

size_t QueuedUserFileTextLooks() { return g_queuedTextLooks; }

namespace {

// One user's file to write, made on the server thread and written on the
// writer thread: its own copies of the path and the text, and what came of
// it. The write itself (no store, no log): nothing when the file holds the
// text already, else an atomic replacement.
struct UserFileWrite {
  std::string directory;
  std::string path;
  std::shared_ptr<QueuedUserFileText> text = std::make_shared<QueuedUserFileText>();
  int rc = FR_OK;
  bool replaced = false;
  WriteLines lines;

  static void Run(void* data) {
    auto* w = static_cast<UserFileWrite*>(data);
    w->Write();
    w->text->written = true;
  }

  void Write() {
    std::string onDisk;
    if (FileHoldsText(path, text->text, onDisk)) return;
    MakeSureDirectoryPathExists(directory);
    AtomicFile af;
    rc = WriteAtomicQuietly(af, path, text->text, true);
    replaced = rc == FR_OK;
    lines.NoteFailure(rc, path, "WriteV2UserToFile:Unable to open file %s");
  }
};

// The room of the last text written, kept for the next: a file of megabytes
// is built without a fresh allocation (and its page faults) each time.
std::string g_spareFileText;

// Writes `write->text` as the file of `uid`, in the order of the saves
// (WriteInOrder): with `mayWait` (in a task) the request steps aside while
// it is written. The failure logged. 0, 14, 15 (0 when handed over unrun).
int WriteUserFileInOrder(std::unique_ptr<UserFileWrite>& write, const std::string& home, UID uid, bool mayWait) {
  write->path = UserFilePath(home, uid);
  write->directory = home + kUsersDirectoryName;
  NoteQueuedText(uid, write->text);
  return WriteInOrder(write, mayWait) ? write->rc : FR_OK;
}

// The named user's own file (index from FindUserIndex; none: nothing to
// write, the list alone changes), written in the order of the saves; with
// `mayWait` the request steps aside while it is written, and `index` is not
// to be used after. 0, 2, 14, 15.
int WriteOneUserFile(const std::string& home, int index, bool mayWait, bool* replaced) {
  if (index < 0) return FR_OK;
  const UserStruct* user = GetUserByIndex(index);
  auto write = std::make_unique<UserFileWrite>();
  std::string& text = write->text->text;
  text.swap(g_spareFileText);
  int rc = BuildUserFile(user, text);
  if (rc != FR_OK) return rc;
  // The record is not held across the write.
  rc = WriteUserFileInOrder(write, home, user->header.uid, mayWait);
  if (write == nullptr) return rc;  // handed over: it keeps its text
  *replaced = write->replaced;
  ForgetWrittenTexts();
  if (write->text.use_count() == 1) {  // the text is no one else's: its room is kept
    text.clear();
    if (text.capacity() > g_spareFileText.capacity()) text.swap(g_spareFileText);
  }
  return rc;
}

// The steps of WriteUserList, which answers 1 for memory running out in any.
int WriteUserListSteps(const char* home, const char* name) {
  LogLateLines();
  // The login sections of the users whose files are written: every user's
  // for a full rewrite, the named user's alone otherwise (the other users'
  // files are not written, so their sections are seen to at their own saves;
  // this keeps a one-user save from walking every user's settings).
  NoteFilesOfDeletedUsers();
  const int index = name != nullptr ? FindUserIndex(name) : -1;
  StampUserSaved(index >= 0 ? GetUserByIndex(index) : nullptr);
  int rc = FR_OK;
  if (name == nullptr) {
    rc = EnsureUserLoginSections();
  } else if (index >= 0) {
    rc = EnsureLoginSectionOf(GetUserByIndex(index), nullptr);
  }
  if (rc != FR_OK) return rc;
  if (home == nullptr || home[0] == '\0') {
    WriteLog(0, "Asked to write users to file but no homeDir provided");
    return FR_INVALID_PARAMETER;
  }
  if (SavesRefusedAfterFailedLoad()) return FR_WRITE_FAILED;
  const std::string h(home);
  bool replaced = false;
  // The kept list follows the change now, before any wait (the saved
  // user's own line compared too); the list is written only when its bytes
  // change (most saves change no UID and no name).
  KeepListUpToDate(index);
  // The users' files go to the writer. A save the request may wait for steps
  // aside until they are written (the request's last use of the store): the
  // user's own record is found as every lookup finds it (domain\user
  // included), and neither it nor `index` is used after. Any other save
  // leaves them to the writer, in order, when writes are queued.
  const bool mayWait = CurrentTaskContext().savesWaitForFiles && InFiberTask();
  rc = name == nullptr ? WriteAllUserFiles(h, mayWait, &replaced) : WriteOneUserFile(h, index, mayWait, &replaced);
  // Then the list, after the files it names: on the writer, shared with the
  // saves that find its write queued, for a save that may wait (others ran
  // meanwhile, and their changes go with it); see SaveKeptList.
  std::shared_ptr<const ListWriteGroup> list;
  if (rc == FR_OK) rc = SaveKeptList(h, mayWait, &list);
  // The list on disk now names exactly the users in memory (or will, once
  // the write of it handed over has run): the deleted users' files go after it.
  if (rc == FR_OK) RemoveFilesOfDeletedUsers(h, std::move(list));
  // A save that succeeded sets the users time, whatever it had to write.
  if (rc == FR_OK) replaced = true;
  if (replaced) SetUsersTime(NowTime32());
  return rc;
}

}  // namespace

int WriteV2UserToFile(const UserStruct* user, const char* home) {
  if (user == nullptr || home == nullptr || home[0] == '\0' || user->header.uid == kNoUID) return FR_INVALID_PARAMETER;
  auto write = std::make_unique<UserFileWrite>();
  const int rc = AppendUserXML(user, write->text->text);
  if (rc != FR_OK) return rc;
  // After every write handed over before; in a task the request steps aside
  // meanwhile (the record is not used after).
  return WriteUserFileInOrder(write, home, user->header.uid, InFiberTask());
}

void AwaitSettledUsersFiles() {
  LogLateLines();
  if (!WritesInOrderPending()) return;
  // One mark, behind every write handed over so far: those handed over
  // while it waits come after the read, so a steady stream of saves does
  // not hold it back. A save that waited for its own files writes the list
  // as soon as they have run, and the writer ends them before the mark, so
  // its task is resumed, and has written the list, before this one.
  if (!WaitAsTaskForWritesInOrder()) WaitForWritesInOrder();  // outside a task
  LogLateLines();
}

SaveMayWaitForFile::SaveMayWaitForFile() : previous_(CurrentTaskContext().savesWaitForFiles) {
  CurrentTaskContext().savesWaitForFiles = true;
}
SaveMayWaitForFile::~SaveMayWaitForFile() { CurrentTaskContext().savesWaitForFiles = previous_; }

int WriteUserList(const char* home, const char* name) {
  try {
    return WriteUserListSteps(home, name);
  } catch (const std::bad_alloc&) {
    // Every file is replaced atomically: those not replaced yet stay whole.
    return FR_NO_MEMORY;
  }
}

int ReplaceUsersFileText(const std::string& path, const char* text, size_t length) {
  const int written = ReplaceFileAtomically(path, text, length);
  if (written == ATOMIC_OPEN_FAILED) {
    WriteLog(1, "Unable to open users file >%s<", path.c_str());
    return FR_CANNOT_OPEN_FILE;
  }
  if (written != ATOMIC_OK) {
    WriteLog(1, "Unable to write users file >%s<", path.c_str());
    return FR_WRITE_FAILED;
  }
  return FR_OK;
}

int WriteUsersXML(const char* path) {
  int rc = EnsureUserLoginSections();
  if (rc != FR_OK) return rc;
  if (path == nullptr || path[0] == '\0') {
    WriteLog(0, "Asked to write users to file but no filename provided");
    return FR_INVALID_PARAMETER;
  }
  if (SavesRefusedAfterFailedLoad()) return FR_WRITE_FAILED;
  AtomicFile af;
  if (AtomicFileBegin(af, path) != ATOMIC_OK) {
    WriteLog(1, "Unable to open users file >%s<", path);
    return FR_CANNOT_OPEN_FILE;
  }
  std::string text = kDeclarationLine;
  text.append("<USERS>\n");
  const int count = GetUserCount();
  for (int i = 0; i < count && rc == FR_OK; ++i) {
    rc = AppendUserXML(GetUserByIndex(i), text);
    if (rc == FR_OK && text.size() >= kStreamFlushSize) {
      rc = WriteBuffer(af.fp, text);
      text.clear();
    }
  }
  if (rc != FR_OK) return rc;  // the old file stays
  text.append("</USERS>");
  if (WriteBuffer(af.fp, text) != FR_OK) {
    af.writeFailed = true;
    af.savedErrno = errno;
  }
  if (AtomicFileCommit(af) != ATOMIC_OK) {
    WriteLog(1, "Unable to write file %s", path);
    return FR_WRITE_FAILED;
  }
  SetUsersTime(NowTime32());
  return FR_OK;
}
