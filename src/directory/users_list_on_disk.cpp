// The list on disk: the text of userlist.xml (its head, one line per user,
// its tail), what the list on disk holds (the UID and name of each line and
// where each line ends), the check whether a save changes any line
// (ListOnDiskMatches), and the writes of userlist.xml: whole, or edited from
// the old file's bytes after one add or delete, with the list of a partial
// load kept beside it as userlist.xml.bad first.
// Directory layer: calls the user records, the users tree, the XML toolkit,
// the utilities, the platform's atomic files, file range copies and
// file-system helpers, the saves' atomic writes and the log.
#include "directory/users_files.h"
#include "directory/users_files_private.h"

#include <cassert>
#include <cerrno>
#include <cstdint>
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
#include "platform/file_range_copy.h"
#include "platform/fs.h"

using namespace users_files_detail;

namespace {

// What userlist.xml on disk holds, as the UID and name of each of its lines in
// order: the list's bytes are a function of these alone, so a save whose
// array gives the same pairs leaves the file alone. A save compares them
// with the array; while the array's change count (GetUserArrayGeneration:
// adds, deletes, sorts, loads, client XML, new UIDs, a change of letter
// case) stands where it stood when they were last seen equal, a one-user
// save compares only the saved user's pair, which its caller may have
// changed in place. Known only after this process wrote the list or a load
// found it byte for byte as the writer would write it. With the file
// offset of each line, a save after one add or delete (GetUserArrayEditSince)
// makes the new list of the old file's bytes and that one line.
struct ListOnDisk {
  bool known = false;
  uint64_t generation = 0;   // the array's generation when the pairs were last seen equal
  std::vector<UID> uids;
  std::string names;         // every name, one after another (a missing name is empty, as written)
  std::vector<uint32_t> ends;  // the end of each name in `names`
  std::vector<uint32_t> lineEnds;  // the offset in the file just past each line
};
ListOnDisk g_listOnDisk;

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

void AppendUserListLine(std::string& out, const UserStruct* user) {
  out.append("<USER uid=\"");
  AppendHex8(out, user->header.uid);
  out.append("\" name=\"");
  AppendXMLAttributeEscaped(out, NameOfRecord(user));
  out.append("\"/>\n");
}

void AppendUserListTail(std::string& out) {
  out.append("</");
  out.append(kUserListRootName);
  out.append(">");
}

// The byte counts of those pieces (the line's for a record of that name).
size_t UserListHeadSize() { return sizeof kDeclarationLine - 1 + sizeof kUserListRootName - 1 + 3; }
size_t UserListTailSize() { return sizeof kUserListRootName - 1 + 3; }
size_t UserListLineSize(std::string_view name) {
  return sizeof "<USER uid=\"" - 1 + 8 + sizeof "\" name=\"" - 1 + XMLAttributeEscapedLength(name) + sizeof "\"/>\n" - 1;
}

// The whole text of userlist.xml for the array.
void BuildUserListText(std::string& out) {
  const int count = GetUserCount();
  out.clear();
  out.reserve(static_cast<size_t>(count) * 48 + 64);
  AppendUserListHead(out);
  for (int i = 0; i < count; ++i) AppendUserListLine(out, GetUserByIndex(i));
  AppendUserListTail(out);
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

// Notes the array's pairs as what the list on disk holds. Without memory for
// them the list is simply not known (the next save writes it).
void RememberListOnDisk() {
  ForgetListOnDisk();
  try {
    const int count = GetUserCount();
    size_t nameBytes = 0;  // the names' room taken once, not grown
    for (int i = 0; i < count; ++i) nameBytes += NameOfRecord(GetUserByIndex(i)).size();
    if (nameBytes > UINT32_MAX) return;  // the ends would not fit: not known
    g_listOnDisk.names.reserve(nameBytes);  // the largest first: it may fit a hole the load just left
    g_listOnDisk.uids.reserve(static_cast<size_t>(count));
    g_listOnDisk.ends.reserve(static_cast<size_t>(count));
    g_listOnDisk.lineEnds.reserve(static_cast<size_t>(count));
    uint64_t offset = UserListHeadSize();
    for (int i = 0; i < count; ++i) {
      const UserStruct* user = GetUserByIndex(i);
      g_listOnDisk.uids.push_back(user->header.uid);
      g_listOnDisk.names.append(NameOfRecord(user));
      g_listOnDisk.ends.push_back(static_cast<uint32_t>(g_listOnDisk.names.size()));
      offset += UserListLineSize(NameOfRecord(user));
      if (offset + UserListTailSize() > UINT32_MAX) {  // the offsets would not fit: not known
        ForgetListOnDisk();
        return;
      }
      g_listOnDisk.lineEnds.push_back(static_cast<uint32_t>(offset));
    }
    g_listOnDisk.generation = GetUserArrayGeneration();
    g_listOnDisk.known = true;
  } catch (const std::bad_alloc&) {
    ForgetListOnDisk();
  }
}

// True when the list on disk is known and holds exactly the array's lines
// (every pair compared).
bool ListOnDiskMatchesWhole() {
  const size_t count = static_cast<size_t>(GetUserCount());
  if (count != g_listOnDisk.uids.size()) return false;
  if (count == 0) return true;
  // The walk reads one cache line of each record, fetched a few records ahead.
  constexpr size_t kAhead = 8;
  const char* names = g_listOnDisk.names.data();
  size_t begin = 0;
  for (size_t i = 0; i < count; ++i) {
    if (i + kAhead < count) __builtin_prefetch(GetUserByIndex(static_cast<int>(i + kAhead)));
    const UserStruct& user = *GetUserByIndex(static_cast<int>(i));
    const size_t end = g_listOnDisk.ends[i];
    const std::string_view name = NameOfRecord(&user);
    if (user.header.uid != g_listOnDisk.uids[i] || name != std::string_view(names + begin, end - begin)) return false;
    begin = end;
  }
  return true;
}

// Replaces userlist.xml with the list of the whole array, built whole and
// handed to the file in one write. 0, 14, 15.
int WriteUserListFile(const std::string& path) {
  ForgetListOnDisk();  // until the new list is in place
  std::string out;
  BuildUserListText(out);
  AtomicFile af;
  const int rc = WriteAtomic(af, path, out, true, "Unable to open user list file >%s<");
  if (rc == FR_OK) RememberListOnDisk();
  return rc;
}

// The answer of EditUserListFile when the list is to be written whole.
constexpr int kListWrittenWhole = -1;

// Where the line of the record at `i` begins in the list on disk; with the
// number of lines, where its tail begins.
uint64_t ListLineStart(size_t i) { return i == 0 ? UserListHeadSize() : g_listOnDisk.lineEnds[i - 1]; }

// The list on disk with the array's one edit made to it as well: the pair
// and the line offsets inserted or removed at `at`, the later ones moved by
// the line's size. Without memory for that the list is not known.
void ApplyEditToListOnDisk(const UserArrayEdit& edit, const UserStruct* added, size_t lineSize) {
  ListOnDisk& list = g_listOnDisk;
  const size_t at = static_cast<size_t>(edit.index);
  const uint32_t nameStart = at == 0 ? 0 : list.ends[at - 1];
  const uint32_t lineStart = static_cast<uint32_t>(ListLineStart(at));
  try {
    if (edit.inserted) {
      const std::string_view name = NameOfRecord(added);
      const uint32_t nameSize = static_cast<uint32_t>(name.size());
      const uint32_t size = static_cast<uint32_t>(lineSize);
      list.uids.insert(list.uids.begin() + static_cast<std::ptrdiff_t>(at), added->header.uid);
      list.names.insert(nameStart, name);
      list.ends.insert(list.ends.begin() + static_cast<std::ptrdiff_t>(at), nameStart + nameSize);
      list.lineEnds.insert(list.lineEnds.begin() + static_cast<std::ptrdiff_t>(at), lineStart + size);
      for (size_t j = at + 1; j < list.ends.size(); ++j) {
        list.ends[j] += nameSize;
        list.lineEnds[j] += size;
      }
    } else {
      const uint32_t nameSize = list.ends[at] - nameStart;
      const uint32_t size = list.lineEnds[at] - lineStart;
      list.uids.erase(list.uids.begin() + static_cast<std::ptrdiff_t>(at));
      list.names.erase(nameStart, nameSize);
      list.ends.erase(list.ends.begin() + static_cast<std::ptrdiff_t>(at));
      list.lineEnds.erase(list.lineEnds.begin() + static_cast<std::ptrdiff_t>(at));
      for (size_t j = at; j < list.ends.size(); ++j) {
        list.ends[j] -= nameSize;
        list.lineEnds[j] -= size;
      }
    }
    list.generation = GetUserArrayGeneration();
  } catch (const std::exception&) {
    ForgetListOnDisk();
  }
  assert(!list.known || ListOnDiskMatchesWhole());
}

// Replaces userlist.xml after one add or delete since the list on disk was
// last seen equal to the array: the new file is the old one's bytes before
// and after that user's line, copied inside the kernel, with the new line
// between them (or without the old one), so no step goes over every user.
// The bytes are exactly those WriteUserListFile would write. 0, 14, 15 as
// that; kListWrittenWhole when the list on disk is not known, the array
// changed otherwise, or the file is not the size the list on disk gives
// (then nothing was written).
int EditUserListFile(const std::string& path) {
  UserArrayEdit edit;
  if (!g_listOnDisk.known || !GetUserArrayEditSince(g_listOnDisk.generation, &edit)) return kListWrittenWhole;
  const size_t lines = g_listOnDisk.uids.size();
  const size_t count = static_cast<size_t>(GetUserCount());
  const size_t at = static_cast<size_t>(edit.index);
  if (edit.inserted ? (count != lines + 1 || at > lines) : (count + 1 != lines || at >= lines)) return kListWrittenWhole;
  const UserStruct* added = edit.inserted ? GetUserByIndex(edit.index) : nullptr;
  std::string line;
  if (added != nullptr) AppendUserListLine(line, added);
  const uint64_t start = ListLineStart(at);
  const uint64_t removed = added != nullptr ? 0 : g_listOnDisk.lineEnds[at] - start;
  const uint64_t oldSize = ListLineStart(lines) + UserListTailSize();
  if (oldSize - removed + line.size() > UINT32_MAX) return kListWrittenWhole;
  uint64_t size = 0;
  const int old = OpenFileForCopy(path, &size);
  if (old < 0 || size != oldSize) {  // not the file the list on disk describes
    CloseFileForCopy(old);
    return kListWrittenWhole;
  }
  AtomicFile af;
  if (AtomicFileBegin(af, path) != ATOMIC_OK) {
    CloseFileForCopy(old);
    WriteLog(1, "Unable to open user list file >%s<", path.c_str());
    return FR_CANNOT_OPEN_FILE;
  }
  const bool copied = CopyFileRange(old, 0, start, af.fd) && WriteAllToFd(af.fd, line.data(), line.size()) &&
                      CopyFileRange(old, start + removed, oldSize - start - removed, af.fd);
  if (!copied) {
    af.writeFailed = true;
    af.savedErrno = errno;
  }
  CloseFileForCopy(old);
  if (AtomicFileCommit(af) != ATOMIC_OK) {
    ForgetListOnDisk();
    WriteLog(1, "Unable to write file %s", path.c_str());
    return FR_WRITE_FAILED;
  }
  ApplyEditToListOnDisk(edit, added, line.size());
  return FR_OK;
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

// True when the list on disk is known and holds exactly the array's lines.
// While the array has not changed since the pairs were last seen equal, only
// the pair of the user at `saved` (the one a one-user save writes, whose
// record its caller may have changed in place) can differ; otherwise, or for
// a save of all, every pair is compared.
bool ListOnDiskMatches(int saved) {
  if (!g_listOnDisk.known) return false;
  const size_t count = static_cast<size_t>(GetUserCount());
  if (count != g_listOnDisk.uids.size()) return false;
  const uint64_t generation = GetUserArrayGeneration();
  if (saved >= 0 && static_cast<size_t>(saved) < count && generation == g_listOnDisk.generation) {
    const size_t i = static_cast<size_t>(saved);
    const size_t begin = i == 0 ? 0 : g_listOnDisk.ends[i - 1];
    const UserStruct* user = GetUserByIndex(saved);
    const bool same = user->header.uid == g_listOnDisk.uids[i] &&
                      NameOfRecord(user) == std::string_view(g_listOnDisk.names).substr(begin, g_listOnDisk.ends[i] - begin);
    assert(!same || ListOnDiskMatchesWhole());  // every other change moves the generation on
    return same;
  }
  if (!ListOnDiskMatchesWhole()) return false;
  g_listOnDisk.generation = generation;
  return true;
}

void ForgetListOnDisk() {
  g_listOnDisk.known = false;
  g_listOnDisk.uids.clear();
  g_listOnDisk.names.clear();
  g_listOnDisk.ends.clear();
  g_listOnDisk.lineEnds.clear();
}

// After a load that made every listed user: the list on disk is known when
// its bytes are exactly what the writer would write for the array, so the
// first save after a start can leave it alone too.
void NoteListAfterLoad(const std::string& path) {
  if (g_loadState != USERS_LOAD_OK) return;
  if (FileHoldsUserListText(path)) RememberListOnDisk();
}

// Writes userlist.xml for the array: edited from the list on disk, or
// whole after a partial load (the old one kept beside it first). 0, 14, 15.
int WriteListOfArray(const std::string& home) {
  const std::string listPath = home + kUserListFileName;
  int rc = g_loadState == USERS_LOAD_PARTIAL ? kListWrittenWhole : EditUserListFile(listPath);
  if (rc == kListWrittenWhole) {
    rc = KeepListOfPartialLoad(home);
    if (rc == FR_OK) rc = WriteUserListFile(listPath);
  }
  if (rc == FR_OK && g_loadState == USERS_LOAD_PARTIAL) g_loadState = USERS_LOAD_OK;
  return rc;
}

}  // namespace users_files_detail
