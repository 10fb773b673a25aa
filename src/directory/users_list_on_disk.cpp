// The list on disk: the text of userlist.xml (its head, one line per user,
// its tail) kept in memory and brought up to date a line per change of the
// array (an add, a delete, a change of a name's letter case), what the list
// on disk holds (the UID of each line and where each line ends), and its
// writes: on the calling thread, or on the writer thread in the order of the
// saves, where the saves that find a write of it queued share that write
// and its sync. The list of a partial load is kept beside the new one as
// userlist.xml.bad first.
// Directory layer: calls the user records, the users tree, the XML toolkit,
// the utilities, the platform's atomic files, file range copies, file-system
// helpers and ordered writes, the saves' atomic writes and the log.
#include "directory/users_files.h"
#include "directory/users_files_private.h"

#include <atomic>
#include <cassert>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "directory/users_tree.h"
#include "foundation/log/ring_log.h"
#include "foundation/result_codes.h"
#include "foundation/util/util.h"
#include "foundation/xml/xml_escape.h"
#include "platform/atomic_file.h"
#include "platform/fiber_tasks.h"
#include "platform/file_range_copy.h"
#include "platform/fs.h"
#include "platform/serving_clients.h"
#include "platform/write_order.h"

using namespace users_files_detail;

namespace {

// The list as the array stands at `generation`: its whole text, the UID of
// each line and the offset just past each line in the text. The list's
// bytes are a function of the array's UID/name pairs alone. A save brings it
// up to date by the array's edits since (GetUserArrayEditsSince), a line
// each, so no save goes over every user; only a change of the array that is
// no such edit (a sort, a load, client XML replacing a record, new UIDs)
// compares, and if need be builds, it whole. `unwritten`: the text differs,
// or may differ, from the file (a change not written yet, a failed write).
// Known only after this process wrote the list or a load found it byte for
// byte as the writer would write it. The server thread's; the writer thread
// copies the text under g_keptTextLock, which every change of it holds.
struct KeptList {
  bool known = false;
  bool unwritten = false;
  uint64_t generation = 0;
  std::vector<UID> uids;
  std::vector<uint32_t> lineEnds;  // the offset in the text just past each line
  std::string text;
};
KeptList g_kept;
std::mutex g_keptTextLock;

// The writes of the list handed to the writer thread (the server thread
// counts them up, the writer down), and whether one failed since a save last
// looked (the kept text is then written again at the next save).
std::atomic<int> g_listWritesOutstanding{0};
std::atomic<bool> g_listWriteFailed{false};
// The group of the write of the list that is queued and not started yet
// (under g_keptTextLock): a save that finds it joins it instead of queueing
// a write of its own. The write takes the text as it stands when it starts.
std::shared_ptr<ListWriteGroup> g_openGroup;
// The group the kept text was last handed to (the server thread's): a save
// whose change went into that text, handed over by another save, waits for
// that write too before its request is answered.
std::shared_ptr<ListWriteGroup> g_lastGroup;

std::string_view NameOfRecord(const UserStruct* user) {
  return user->USERNAME ? std::string_view(*user->USERNAME) : std::string_view();
}

// The pieces of userlist.xml's text: its head, the line of one record, its
// tail. The list's bytes are a function of the array's UID/name pairs alone.
void AppendUserListHead(std::string& out) {
  out.append(kDeclarationLine);
  out.append("<");
  out.append(kUserListRootName);
  out.append(">\n");
}

void AppendListLine(std::string& out, UID uid, std::string_view name);
void AppendUserListLine(std::string& out, const UserStruct* user) {
  AppendListLine(out, user->header.uid, NameOfRecord(user));
}

void AppendUserListTail(std::string& out) {
  out.append("</");
  out.append(kUserListRootName);
  out.append(">");
}

// The byte counts of the head and the tail.
size_t UserListHeadSize() { return sizeof kDeclarationLine - 1 + sizeof kUserListRootName - 1 + 3; }
size_t UserListTailSize() { return sizeof kUserListRootName - 1 + 3; }

// The whole text of userlist.xml for the array.
void BuildUserListText(std::string& out) {
  const int count = GetUserCount();
  out.clear();
  out.reserve(static_cast<size_t>(count) * 48 + 64);
  AppendUserListHead(out);
  for (int i = 0; i < count; ++i) AppendUserListLine(out, GetUserByIndex(i));
  AppendUserListTail(out);
}

// The line of a user of that UID and name.
void AppendListLine(std::string& out, UID uid, std::string_view name) {
  out.append("<USER uid=\"");
  AppendHex8(out, uid);
  out.append("\" name=\"");
  AppendXMLAttributeEscaped(out, name);
  out.append("\"/>\n");
}

// True when the file at `path` holds exactly the list the writer would write
// for the array. The text is made and compared a piece of some tens of kB at
// a time: at a start with many users neither it nor the file is held whole.
bool FileHoldsUserListText(const std::string& path) {
  constexpr size_t kPieceBytes = 64 * 1024;
  const int count = GetUserCount();
  int next = -1;  // -1: the head is next; count: the tail; above: the end
  return FileHoldsPieces(path, [&](std::string& piece) {
    if (next < 0) {
      AppendUserListHead(piece);
      next = 0;
    }
    while (next < count && piece.size() < kPieceBytes) AppendUserListLine(piece, GetUserByIndex(next++));
    if (next == count && piece.size() < kPieceBytes) {
      AppendUserListTail(piece);
      ++next;
    }
  });
}

// Where the line at `i` begins in the kept text; with the number of lines,
// where its tail begins.
size_t KeptLineStart(size_t i) { return i == 0 ? UserListHeadSize() : g_kept.lineEnds[i - 1]; }

// The kept list no longer known (the next save builds it whole and writes it).
void ForgetKeptList() {
  std::string text;
  {
    std::lock_guard<std::mutex> hold(g_keptTextLock);
    g_kept.known = false;
    text.swap(g_kept.text);  // freed outside the lock
  }
  g_kept.unwritten = false;
  std::vector<UID>().swap(g_kept.uids);
  std::vector<uint32_t>().swap(g_kept.lineEnds);
}

// Builds the kept list of the whole array, a walk of every user (after a
// load, or a change of the array that is no edit of one line). Without
// memory for it, or with a text past 4 GiB, the list is not known.
void KeepWholeList() {
  std::string text;
  std::vector<UID> uids;
  std::vector<uint32_t> ends;
  try {
    const int count = GetUserCount();
    text.reserve(static_cast<size_t>(count) * 48 + 64);
    uids.reserve(static_cast<size_t>(count));
    ends.reserve(static_cast<size_t>(count));
    AppendUserListHead(text);
    for (int i = 0; i < count; ++i) {
      const UserStruct* user = GetUserByIndex(i);
      AppendUserListLine(text, user);
      if (text.size() + UserListTailSize() > UINT32_MAX) {  // the offsets would not fit
        ForgetKeptList();
        return;
      }
      uids.push_back(user->header.uid);
      ends.push_back(static_cast<uint32_t>(text.size()));
    }
    AppendUserListTail(text);
  } catch (const std::exception&) {
    ForgetKeptList();
    return;
  }
  {
    std::lock_guard<std::mutex> hold(g_keptTextLock);
    text.swap(g_kept.text);  // the old text is freed outside the lock
    g_kept.known = true;
  }
  g_kept.uids.swap(uids);
  g_kept.lineEnds.swap(ends);
  g_kept.generation = GetUserArrayGeneration();
}

// True when the kept list holds exactly the array's lines (every line
// compared: for a change of the array that is no edit of one line).
bool KeptListMatchesWhole() {
  const size_t count = static_cast<size_t>(GetUserCount());
  if (!g_kept.known || count != g_kept.uids.size()) return false;
  std::string line;
  for (size_t i = 0; i < count; ++i) {
    const UserStruct* user = GetUserByIndex(static_cast<int>(i));
    line.clear();
    AppendUserListLine(line, user);
    const size_t start = KeptLineStart(i);
    if (user->header.uid != g_kept.uids[i] || g_kept.lineEnds[i] - start != line.size() ||
        g_kept.text.compare(start, line.size(), line) != 0)
      return false;
  }
  return true;
}

// Makes one edit of the array in the kept list: its line inserted, removed
// or replaced, the later line ends moved by the difference. False, with
// nothing changed, when the edit does not fit the list (the caller then
// builds it whole); bad_alloc may leave it half changed (the caller then
// forgets it).
bool ApplyEditToKeptList(const UserArrayEdit& edit) {
  const size_t lines = g_kept.uids.size();
  if (edit.index < 0) return false;
  const size_t at = static_cast<size_t>(edit.index);
  if (edit.kind == UserArrayEdit::kInserted ? at > lines : at >= lines) return false;
  std::string line;
  if (edit.kind != UserArrayEdit::kRemoved) AppendListLine(line, edit.uid, edit.name);
  const size_t start = KeptLineStart(at);
  const size_t oldSize = edit.kind == UserArrayEdit::kInserted ? 0 : g_kept.lineEnds[at] - start;
  if (g_kept.text.size() - oldSize + line.size() > UINT32_MAX) return false;
  const int64_t delta = static_cast<int64_t>(line.size()) - static_cast<int64_t>(oldSize);
  size_t from = at;  // the first line end to move by `delta`
  if (edit.kind == UserArrayEdit::kInserted) {
    g_kept.uids.insert(g_kept.uids.begin() + static_cast<std::ptrdiff_t>(at), edit.uid);
    g_kept.lineEnds.insert(g_kept.lineEnds.begin() + static_cast<std::ptrdiff_t>(at), static_cast<uint32_t>(start));
  } else if (edit.kind == UserArrayEdit::kRemoved) {
    g_kept.uids.erase(g_kept.uids.begin() + static_cast<std::ptrdiff_t>(at));
    g_kept.lineEnds.erase(g_kept.lineEnds.begin() + static_cast<std::ptrdiff_t>(at));
  } else {
    g_kept.uids[at] = edit.uid;
  }
  for (size_t j = from; j < g_kept.lineEnds.size(); ++j)
    g_kept.lineEnds[j] = static_cast<uint32_t>(static_cast<int64_t>(g_kept.lineEnds[j]) + delta);
  std::lock_guard<std::mutex> hold(g_keptTextLock);
  g_kept.text.replace(start, oldSize, line);
  return true;
}

// Writes the kept text as userlist.xml on this thread (no write of the list
// is outstanding on the writer). 0, 14, 15 (logged).
int WriteKeptListHere(const std::string& path) {
  AtomicFile af;
  return WriteAtomic(af, path, g_kept.text, true, "Unable to open user list file >%s<");
}

// A write of the list on the writer thread: it closes its group, takes the
// kept text as it then stands (every change of the saves that joined the
// group is in it) and replaces the file with it, one sync for the group.
// Owns itself (freed at its end).
struct ListWrite {
  std::string path;
  std::shared_ptr<ListWriteGroup> group;

  static void Run(void* data) {
    std::unique_ptr<ListWrite> w(static_cast<ListWrite*>(data));
    ListWriteGroup& group = *w->group;
    std::string text;
    bool known = false;
    bool waited = false;
    int rc = FR_OK;
    try {
      std::lock_guard<std::mutex> hold(g_keptTextLock);
      if (g_openGroup == w->group) g_openGroup.reset();
      waited = group.waited;
      known = g_kept.known;
      if (known) text = g_kept.text;
    } catch (const std::bad_alloc&) {
      rc = FR_NO_MEMORY;
      group.lines.Note(1, "Unable to write user list file >%s<: no memory for its text", w->path);
    }
    // A list no longer known (a load since, or no memory for it) is not
    // written: the saves of the group are not on disk.
    if (rc == FR_OK && !known) {
      rc = FR_WRITE_FAILED;
      group.lines.Note(1, "Unable to write file %s", w->path);
    }
    if (rc == FR_OK) {
      AtomicFile af;
      rc = WriteAtomicQuietly(af, w->path, text, true);
      group.lines.NoteFailure(rc, w->path, "Unable to open user list file >%s<");
    }
    group.rc = rc;
    if (rc != FR_OK) g_listWriteFailed = true;
    if (!waited) group.lines.Leave();
    group.done = true;
    --g_listWritesOutstanding;
  }
};

// Steps aside until the group's write has run (a wait of the request: the
// change is made, so what ends meanwhile no longer calls it off; nothing of
// the store is held across it). The group's code; its lines logged.
int AwaitListWrite(ListWriteGroup& group) {
  SetFiberTaskActed(true);
  if (!WaitAsTaskForWritesInOrder()) WaitForWritesInOrder();
  group.lines.Log();
  return group.rc;
}

// Joins the write of the list that is queued and not started yet, or queues
// one (run here when no writer thread can be had). With `wait`, in a task,
// the request steps aside until the group's write has run, and its code is
// returned (every request of a failed group is answered with its failure);
// without, the write lands later and 0 is returned. `group` is the write's.
int WriteKeptListInGroup(const std::string& path, bool wait, std::shared_ptr<ListWriteGroup>* group) {
  bool queue = false;
  {
    std::lock_guard<std::mutex> hold(g_keptTextLock);
    if (g_openGroup != nullptr && g_openGroup->path == path) {
      *group = g_openGroup;
    } else {
      *group = std::make_shared<ListWriteGroup>();
      (*group)->path = path;
      g_openGroup = *group;
      queue = true;
    }
    if (wait) (*group)->waited = true;
  }
  g_lastGroup = *group;
  if (queue) {
    auto write = std::make_unique<ListWrite>();
    write->path = path;
    write->group = *group;
    ++g_listWritesOutstanding;
    if (HandToWriterInOrder(ListWrite::Run, write.get())) {
      write.release();
    } else {
      WaitForWritesInOrder();
      ListWrite::Run(write.release());
    }
  }
  if (!wait) return FR_OK;
  return AwaitListWrite(**group);
}

// Before the first list written after a partial load: the list that load
// read names users that are not in memory, so it is kept beside the new one
// as userlist.xml.bad. 0, or 15 (logged) when it cannot be kept.
int KeepListOfPartialLoad(const std::string& home) {
  const std::string listPath = home + kUserListFileName;
  if (g_loadState != USERS_LOAD_PARTIAL || ProbePath(listPath) != PATH_EXISTS) return FR_OK;
  if (!CopyWholeFile(listPath, home + kUserListBadFileName)) {
    WriteLog(1, "Unable to keep the previous user list as %s%s; the users files are not written", home.c_str(),
             kUserListBadFileName);
    return FR_WRITE_FAILED;
  }
  WriteLog(0, "The previous user list is kept as %s%s", home.c_str(), kUserListBadFileName);
  return FR_OK;
}

}  // namespace

namespace users_files_detail {

void ForgetListOnDisk() { ForgetKeptList(); }

// After a load that made every listed user: the list on disk is known when
// its bytes are exactly what the writer would write for the array, so the
// first save after a start can leave it alone too.
void NoteListAfterLoad(const std::string& path) {
  if (g_loadState != USERS_LOAD_OK) return;
  if (!FileHoldsUserListText(path)) return;
  KeepWholeList();
  g_kept.unwritten = false;
}

// Brings the kept list up to the array: by the array's edits since, a line
// each, or whole after any other change (compared first: a change that left
// every line as it was writes nothing). `saved`, the index of the user a
// one-user save writes, whose name its caller may have changed in place:
// its line is compared too. A change marks the list unwritten. Without
// memory the list is forgotten (the next save builds it whole).
void KeepListUpToDate(int saved) {
  try {
    if (!g_kept.known) {
      KeepWholeList();
      g_kept.unwritten = true;
      return;
    }
    const uint64_t now = GetUserArrayGeneration();
    if (g_kept.generation != now) {
      std::vector<UserArrayEdit> edits;
      if (GetUserArrayEditsSince(g_kept.generation, &edits)) {
        bool applied = true;
        for (const UserArrayEdit& edit : edits) {
          if (applied) applied = ApplyEditToKeptList(edit);
        }
        if (applied && g_kept.uids.size() == static_cast<size_t>(GetUserCount())) {
          g_kept.generation = now;
          g_kept.unwritten = true;
        } else {
          KeepWholeList();
          g_kept.unwritten = true;
        }
      } else if (KeptListMatchesWhole()) {
        g_kept.generation = now;
      } else {
        KeepWholeList();
        g_kept.unwritten = true;
      }
      assert(!g_kept.known || KeptListMatchesWhole());
    }
    if (g_kept.known && saved >= 0 && saved < GetUserCount()) {
      const UserStruct* user = GetUserByIndex(saved);
      const size_t at = static_cast<size_t>(saved);
      std::string line;
      AppendUserListLine(line, user);
      const size_t start = KeptLineStart(at);
      if (user->header.uid != g_kept.uids[at] || g_kept.lineEnds[at] - start != line.size() ||
          g_kept.text.compare(start, line.size(), line) != 0) {
        UserArrayEdit edit;
        edit.kind = UserArrayEdit::kRenamed;
        edit.index = saved;
        edit.uid = user->header.uid;
        edit.name.assign(NameOfRecord(user));
        if (!ApplyEditToKeptList(edit)) KeepWholeList();
        g_kept.unwritten = true;
      }
    }
  } catch (const std::exception&) {
    ForgetKeptList();
  }
}

// Writes userlist.xml when the kept list is not on disk (see the header).
int SaveKeptList(const std::string& home, bool mayWait, std::shared_ptr<const ListWriteGroup>* after) {
  after->reset();
  const bool partial = g_loadState == USERS_LOAD_PARTIAL;
  KeepListUpToDate(-1);
  if (!g_kept.known) return FR_NO_MEMORY;
  if (g_listWriteFailed.exchange(false)) g_kept.unwritten = true;
  if (partial) {
    const int kept = KeepListOfPartialLoad(home);
    if (kept != FR_OK) return kept;
    g_kept.unwritten = true;
  }
  if (!g_kept.unwritten) {
    // The change of this save may be in the text another save handed over:
    // a request is answered once that write has run, with its code.
    if (!mayWait || !InFiberTask() || g_lastGroup == nullptr) return FR_OK;
    const std::shared_ptr<ListWriteGroup> group = g_lastGroup;
    *after = group;
    if (group->done) return group->rc;  // a failure is written again at the next save
    return AwaitListWrite(*group);
  }
  const std::string path = home + kUserListFileName;
  int rc = FR_OK;
  if (mayWait && InFiberTask()) {
    std::shared_ptr<ListWriteGroup> group;
    g_kept.unwritten = false;  // before the wait: a save meanwhile does not hand it again
    rc = WriteKeptListInGroup(path, true, &group);
    *after = group;
  } else if (g_listWritesOutstanding.load() > 0 && ServingClientsNow()) {
    // A write of the list is still to land: this one goes behind it (or
    // with it), never before.
    std::shared_ptr<ListWriteGroup> group;
    rc = WriteKeptListInGroup(path, false, &group);
    *after = group;
    g_kept.unwritten = false;
  } else {
    if (g_listWritesOutstanding.load() > 0) WaitForWritesInOrder();  // outside serving
    rc = WriteKeptListHere(path);
    g_kept.unwritten = rc != FR_OK;
  }
  if (rc != FR_OK) g_kept.unwritten = true;
  if (rc == FR_OK && partial) g_loadState = USERS_LOAD_OK;
  return rc;
}

bool ListWriteFailed(const ListWriteGroup* group) { return group != nullptr && group->rc != FR_OK; }

bool KeptListUIDsWhileQueued(std::vector<UID>* uids) {
  if (!g_kept.known || g_listWritesOutstanding.load() == 0) return false;
  *uids = g_kept.uids;
  return true;
}

}  // namespace users_files_detail

std::string KeptUserListTextForTests() { return g_kept.known ? g_kept.text : std::string(); }

std::string WholeUserListTextForTests() {
  std::string text;
  BuildUserListText(text);
  return text;
}
