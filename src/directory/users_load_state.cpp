// The users files' load state (none, loaded, partial, failed) and what a
// load leaves for the saves after it (the list's UIDs, the files of skipped
// users), the whole store set aside and put back, and the reset to the
// process-start state.
// Directory layer: calls the users tree, the user records, the server
// settings and the other users-files parts.
#include "directory/users_files.h"
#include "directory/users_files_private.h"

#include <new>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "directory/users_tree.h"
#include "foundation/result_codes.h"
#include "foundation/settings/server_settings.h"

namespace users_files_detail {

UsersLoadState g_loadState = USERS_LOAD_NONE;
std::vector<UID> g_listUIDs;
// Per-user files of users the last load skipped: not rewritten until the next load.
std::unordered_set<UID> g_protectedUIDs;
UID g_highestUnlistedUID = kNoUID;
std::unordered_set<std::string> g_loggedUnlistedFiles;
// The version-2 read passed over a file or part of the list: the load is partial.
bool g_readSkipped = false;


FileReadAheadOptions g_readAheadOptions;

}  // namespace users_files_detail

using namespace users_files_detail;

UsersLoadState GetUsersLoadState() { return g_loadState; }

UID GetHighestKeptUserFileUID() {
  UID highest = g_highestUnlistedUID;
  for (const UID uid : g_protectedUIDs) {
    if (uid > highest && !IsReservedUID(uid)) highest = uid;
  }
  return highest;
}

int FreeUsersData() {
  FreeUsersXMLTree();
  FreeAllUsers();
  return FR_OK;
}

bool SetUsersStoreAside(UsersStoreAside* aside) {
  *aside = UsersStoreAside{};
  try {
    aside->protectedUIDs.assign(g_protectedUIDs.begin(), g_protectedUIDs.end());
  } catch (const std::bad_alloc&) {
    return false;
  }
  UsersTreeAsidePtr tree = TakeUsersTreeAside();
  if (!tree) return false;
  UserRecordsAsidePtr records = TakeUserRecordsAside();
  if (!records) {
    PutUsersTreeBack(std::move(tree));
    return false;
  }
  aside->tree = std::move(tree);
  aside->records = std::move(records);
  aside->loadState = g_loadState;
  return true;
}

void PutUsersStoreBack(UsersStoreAside aside) {
  // The tree first: its free clears the links of the records built with it,
  // before the old records (whose links designate the old tree) come back.
  PutUsersTreeBack(std::move(aside.tree));
  PutUserRecordsBack(std::move(aside.records));
  g_loadState = aside.loadState;
  g_protectedUIDs = std::unordered_set<UID>(aside.protectedUIDs.begin(), aside.protectedUIDs.end());
}

void ResetUsersFiles() {
  g_loadState = USERS_LOAD_NONE;
  std::vector<UID>().swap(g_listUIDs);
  g_protectedUIDs.clear();
  g_highestUnlistedUID = kNoUID;
  std::unordered_set<std::string>().swap(g_loggedUnlistedFiles);
  g_readSkipped = false;
  ResetConversionRun();
  ForgetListOnDisk();
  std::vector<UID>().swap(g_filesOfDeletedUsers);
  g_readAheadOptions = FileReadAheadOptions{};
  ResetUsersTree();
}
