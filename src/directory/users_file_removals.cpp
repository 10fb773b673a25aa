// The removals of deleted users' files: the UIDs of users deleted since
// the last save noted (RemoveUserFilesAtNextSave), and the removal of each
// of their files once the list on disk leaves them out, on the writer
// thread in the order of the saves.
// Directory layer: calls the user records, the node registry, the load
// state, the saves' write order, the platform's file-system helpers and the
// log.
#include "directory/users_files.h"
#include "directory/users_files_private.h"

#include <cerrno>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "foundation/log/ring_log.h"
#include "foundation/uid/node_registry.h"
#include "platform/fs.h"

using namespace users_files_detail;

namespace {

// The removal of deleted users' files (on the writer thread, after every
// write handed over before: none of them brings a file back after it).
struct FilesRemoval {
  std::vector<std::string> paths;
  std::shared_ptr<const ListWriteGroup> list;  // the write of the list it follows, if any
  WriteLines lines;

  static void Run(void* data) {
    auto* w = static_cast<FilesRemoval*>(data);
    if (ListWriteFailed(w->list.get())) {
      // The list on disk may still name them: their files stay.
      for (const std::string& path : w->paths)
        w->lines.Note(0, "The users file >%s< of a deleted user stays: the list without the user was not written", path);
      return;
    }
    for (const std::string& path : w->paths) {
      if (DeleteFile(path)) {
        w->lines.Note(0, "Removed the users file >%s< of a deleted user", path);
      } else if (errno != ENOENT) {
        w->lines.Note(1, "Unable to remove the users file >%s< of a deleted user: it stays, named by no list", path);
      }
    }
  }
};

}  // namespace

namespace users_files_detail {

std::vector<UID> g_filesOfDeletedUsers;

// Moves the users deleted since the last save onto the files to remove.
void NoteFilesOfDeletedUsers() { RemoveUserFilesAtNextSave(TakeDeletedUserUIDs()); }

// Once the list on disk names exactly the users in memory: removes the file
// of each deleted user, list first and file second, so that a crash between
// the two leaves at worst a file no list names (which the next start keeps
// and logs). A file is left alone when a record holds its UID again (the
// user was replaced under the same UID, or came back with a new store) or it
// belongs to a user the last load skipped. One that is already gone is no
// fault; any other failure is logged and the file stays. The removals come
// after every write handed over before (WriteInOrder, never waiting).
void RemoveFilesOfDeletedUsers(const std::string& home, std::shared_ptr<const ListWriteGroup> list) {
  if (g_filesOfDeletedUsers.empty()) return;
  auto removal = std::make_unique<FilesRemoval>();
  for (const UID uid : g_filesOfDeletedUsers) {
    if (uid == kNoUID || IsUIDInNodeQA(uid) != 0 || g_protectedUIDs.count(uid) != 0) continue;
    removal->paths.push_back(UserFilePath(home, uid));
  }
  g_filesOfDeletedUsers.clear();
  removal->list = std::move(list);
  if (!removal->paths.empty()) WriteInOrder(removal, false);
}

}  // namespace users_files_detail

void RemoveUserFilesAtNextSave(const std::vector<UID>& uids) {
  try {
    g_filesOfDeletedUsers.insert(g_filesOfDeletedUsers.end(), uids.begin(), uids.end());
  } catch (const std::bad_alloc&) {
    WriteLog(1, "Unable to note the users files of %zu deleted users: they stay", uids.size());
  }
}
