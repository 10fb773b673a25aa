// Per-user settings: lookups and changes of the settings tree under each
// user's USERDATA node, and the XML replacements of whole subtrees.
// Directory layer: calls the users tree and the save of one user, the user
// records, the XML toolkit, the utilities, the server settings, the fiber
// locals (the settings ceiling is the request's), the workers (a long text
// is parsed on one) and the log.
#include "directory/user_settings.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "directory/user_records.h"
#include "directory/users_files.h"
#include "directory/users_tree.h"
#include "foundation/log/ring_log.h"
#include "foundation/result_codes.h"
#include "foundation/settings/server_settings.h"
#include "foundation/util/util.h"
#include "foundation/xml/xml_tree.h"
#include "foundation/xml/xml_value_stack.h"
#include "platform/fiber_tasks.h"
#include "platform/worker_pool.h"

namespace {


// Depths below the USERDATA node: its sections are at 1, their subsections
// at 2, the first element of a setting path at 3. The users files hold at
// most kMaxUserDataDepth levels and still read back.
constexpr size_t kSectionDepth = 1;
constexpr size_t kSubsectionDepth = 2;

// Levels of the node's subtree (1 for a node without children). Loops over
// the links, so any depth is safe.
size_t SubtreeHeight(const XMLNode* top) {
  size_t best = 0;
  size_t depth = 1;
  const XMLNode* node = top;
  for (;;) {
    if (depth > best) best = depth;
    if (node->firstChild != nullptr) {
      node = node->firstChild;
      ++depth;
      continue;
    }
    while (node != top && node->nextSibling == nullptr) {
      node = node->parent;
      --depth;
    }
    if (node == top) return best;
    node = node->nextSibling;
  }
}

// What one node holds, by itself: its name, its text, its attributes.
size_t NodeBytes(const XMLNode* node) {
  size_t bytes = node->name.size() + (node->value ? node->value->size() : 0);
  for (const XMLAttribute& attribute : node->attributes) bytes += attribute.name.size() + attribute.value.size();
  return bytes;
}

// What the node and its subtree hold (a null node: 0).
size_t SubtreeBytes(const XMLNode* top) {
  size_t bytes = 0;
  for (const XMLNode* node = top; node != nullptr; node = NextInXMLSubtree(top, node)) bytes += NodeBytes(node);
  return bytes;
}

// The children of `node` and their subtrees (its own name and text not counted).
size_t ChildrenBytes(const XMLNode* node) {
  size_t bytes = 0;
  for (const XMLNode* c = node != nullptr ? node->firstChild : nullptr; c != nullptr; c = c->nextSibling) {
    bytes += SubtreeBytes(c);
  }
  return bytes;
}

// Whether a change under `limits` is bounded at all (else its growth need not be counted).
bool AnySettingsBound(const SettingsLimits& limits) {
  return limits.userBytes != kNoSettingsBound || limits.allUsersBytes != kNoSettingsBound ||
         limits.shareBytes != kNoSettingsBound;
}

// ---- Shares: who made whom, and what holders added to others' settings ------------------

// The holder of each user noted as made by another (NoteUserMadeBy): always
// a holder itself, never a user with a holder of its own, so one look finds it.
std::unordered_map<UID, UID> g_holderOfMade;
// What changes counted against each holder's share added to users of other
// holders, less what they took out of them again (never below 0).
std::unordered_map<UID, size_t> g_addedToOthers;

UID HolderOf(UID uid) {
  const auto found = g_holderOfMade.find(uid);
  return found != g_holderOfMade.end() ? found->second : uid;
}

// ---- The tally of every user's settings (AllUsersSettingsBytes) ----------------------

// Each user's count by UID, their sums by holder and in all, and the
// generation of the users array they were last brought up to. Not built:
// every user is counted at the next look.
struct SettingsTally {
  std::unordered_map<UID, size_t> byUser;
  std::unordered_map<UID, size_t> byHolder;  // every user of the holder's share together
  size_t total = 0;
  uint64_t generation = 0;
  bool built = false;
};
SettingsTally g_tally;

// What the record's settings hold now.
size_t RecordSettingsBytes(const UserStruct* record) {
  const XMLNode* userNode = UserNodeOfRecord(record);
  return SubtreeBytes(userNode != nullptr ? FindXMLChildNode(userNode, kUserDataName) : nullptr);
}

// Puts `bytes` in for the user `uid`. May throw std::bad_alloc (before any
// count changes).
void SetTallyEntry(SettingsTally& tally, UID uid, size_t bytes) {
  size_t& entry = tally.byUser[uid];
  size_t& holder = tally.byHolder[HolderOf(uid)];
  tally.total = tally.total - entry + bytes;
  holder = holder - entry + bytes;
  entry = bytes;
}

// Counts every user; `known` (when given) gives the count of each UID it
// holds, which is taken without a walk. May throw std::bad_alloc.
SettingsTally CountEveryUser(const SettingsTally* known) {
  SettingsTally tally;
  tally.byUser.reserve(static_cast<size_t>(GetUserCount()));
  for (int i = 0; i < GetUserCount(); ++i) {
    const UserStruct* record = GetUserByIndex(i);
    if (record == nullptr) continue;
    const auto kept = known != nullptr ? known->byUser.find(record->header.uid) : tally.byUser.end();
    const bool reuse = known != nullptr && kept != known->byUser.end();
    SetTallyEntry(tally, record->header.uid, reuse ? kept->second : RecordSettingsBytes(record));
  }
  tally.generation = GetUserArrayGeneration();
  tally.built = true;
  return tally;
}

// Brings the tally up to the users array: an insertion counts the new user,
// a removal keeps the count of every user still there, anything else counts
// everyone. False when there was no memory (the tally is then not built).
bool FollowUserArray() {
  const uint64_t generation = GetUserArrayGeneration();
  if (g_tally.built && g_tally.generation == generation) return true;
  try {
    UserArrayEdit edit;
    if (!g_tally.built || !GetUserArrayEditSince(g_tally.generation, &edit)) {
      g_tally = CountEveryUser(nullptr);
    } else if (!edit.inserted) {
      g_tally = CountEveryUser(&g_tally);
    } else {
      const UserStruct* added = GetUserByIndex(edit.index);
      if (added != nullptr) SetTallyEntry(g_tally, added->header.uid, RecordSettingsBytes(added));
      g_tally.generation = generation;
    }
    return true;
  } catch (const std::bad_alloc&) {
    g_tally = SettingsTally();
    WriteLog(1, "Unable to count the settings of every user: no memory");
    return false;
  }
}

// Takes `user`'s count again as `bytes` (its settings now). False as above.
bool RecountUser(const char* user, size_t bytes) {
  if (!FollowUserArray()) return false;
  const UserStruct* record = FindUser(user);
  if (record == nullptr) return true;
  try {
    SetTallyEntry(g_tally, record->header.uid, bytes);
  } catch (const std::bad_alloc&) {
    g_tally = SettingsTally();
    return false;
  }
  return true;
}

// What the share of `holder` holds now; SIZE_MAX when there is no memory
// for the tally.
size_t ShareHeld(UID holder) {
  if (!FollowUserArray()) return SIZE_MAX;
  const auto own = g_tally.byHolder.find(holder);
  const auto others = g_addedToOthers.find(holder);
  return (own != g_tally.byHolder.end() ? own->second : 0) +
         (others != g_addedToOthers.end() ? others->second : 0);
}

// True when `user` holds its settings in a share other than the one `limits`
// counts against (its holder's, when it has a record).
bool OfAnotherHolder(const SettingsLimits& limits, const char* user) {
  const UserStruct* record = FindUser(user);
  return record != nullptr && HolderOf(record->header.uid) != limits.holder;
}

// A change that grows `user`'s settings by `growth` bytes, checked against
// the share `limits` names (none: always true). Growth of a user of another
// holder is counted in the share at once, as the change is made next.
bool WithinShare(const SettingsLimits& limits, const char* user, size_t growth) {
  if (limits.shareBytes == kNoSettingsBound) return true;
  const size_t held = ShareHeld(limits.holder);
  if (held == SIZE_MAX) return false;
  if (growth > limits.shareBytes - std::min(limits.shareBytes, held)) {
    WriteLog(1, "The change of the settings of user >%s< is refused: the share it counts against holds %zu bytes of "
                "the %zu it may hold",
             user, held, limits.shareBytes);
    return false;
  }
  if (!OfAnotherHolder(limits, user)) return true;
  try {
    g_addedToOthers[limits.holder] += growth;
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

// What a change counted against the share `limits` names took out of the
// settings of a user of another holder: given back to that share, as far as
// it counts such bytes.
void GiveBackToShare(const SettingsLimits& limits, const char* user, size_t shrink) {
  if (limits.shareBytes == kNoSettingsBound || shrink == 0 || !OfAnotherHolder(limits, user)) return;
  const auto counted = g_addedToOthers.find(limits.holder);
  if (counted == g_addedToOthers.end()) return;
  counted->second -= std::min(counted->second, shrink);
  if (counted->second == 0) g_addedToOthers.erase(counted);
}

// A path of more elements than any settings tree can be deep is cut after
// kMaxPathElements (`tooLong`): it reaches no node, and a client's path of
// millions of backslashes makes no more than that many pieces.
constexpr size_t kMaxPathElements = static_cast<size_t>(kXMLMaxDepth) + 1;

// A setting path cut at its backslashes. One trailing backslash only ends the
// path ("A\B\" is A, B); every other empty piece (a leading backslash, two in
// a row) stays as an empty element, which no node matches and the setters
// refuse.
struct SettingsPath {
  std::vector<std::string> elements;
  bool hasEmptyElement = false;
  bool tooLong = false;  // more than kMaxPathElements elements: only those were kept
};

SettingsPath SplitSettingsPath(std::string_view path) {
  SettingsPath out;
  size_t start = 0;
  for (;;) {
    if (out.elements.size() == kMaxPathElements) {
      out.tooLong = true;
      break;
    }
    const size_t cut = path.find(kSettingsPathSeparator, start);
    if (cut == std::string_view::npos) {
      // The piece after the last backslash; empty only for a trailing one,
      // which ends the path (or for the empty path itself).
      if (start < path.size() || out.elements.empty()) out.elements.emplace_back(path.substr(start));
      break;
    }
    out.elements.emplace_back(path.substr(start, cut - start));
    start = cut + 1;
  }
  for (const std::string& e : out.elements) {
    if (e.empty()) out.hasEmptyElement = true;
  }
  return out;
}

// Follows the elements from `from` as far as nodes exist. Gives the last node
// reached and, in *matched, how many elements were found.
XMLNode* WalkExisting(XMLNode* from, const SettingsPath& path, size_t* matched) {
  XMLNode* node = from;
  size_t i = 0;
  for (; i < path.elements.size(); ++i) {
    XMLNode* child = FindNamedChild(node, path.elements[i].c_str());
    if (child == nullptr) break;
    node = child;
  }
  *matched = i;
  return node;
}

// True when every element from `first` on may become a node's name.
bool NamesCanBeCreated(const SettingsPath& path, size_t first) {
  for (size_t i = first; i < path.elements.size(); ++i) {
    if (!IsAsciiXmlName(path.elements[i])) return false;
  }
  return true;
}

// Walks `path` from `from`, appending the missing nodes. Gives the last node,
// or null when a node cannot be allocated (the nodes made so far stay).
XMLNode* WalkCreating(XMLNode* from, const SettingsPath& path) {
  size_t matched = 0;
  XMLNode* node = WalkExisting(from, path, &matched);
  for (size_t i = matched; i < path.elements.size(); ++i) {
    node = AppendNamedUsersChild(node, path.elements[i]);
    if (node == nullptr) return nullptr;
  }
  return node;
}

// The save after a change of the user's settings: the user list and the
// user's own file. The save finds the record by the caller's name with the
// domain rule, so domain\user saves the Active Directory user's file.
int SaveUserSettings(const char* user) { return SaveCountedUserSettings(GetServerSettings().homeDirectory, user); }

// The USER node of `user`: the node of the record the name finds (domain
// rule included); for a name without a record, the node a lookup by name
// finds (a node left without a record).
XMLNode* FindUserNodeByName(const char* user) {
  const UserStruct* record = FindUser(user);
  return record != nullptr ? UserNodeOfRecord(record) : FindXMLUserNode(user);
}

// The levels a change works on, found before anything is made: a null
// section or subsection is one that the change makes.
struct ChangeTarget {
  XMLNode* section = nullptr;
  XMLNode* subsection = nullptr;
};

// The user's USERDATA node when it has one (none is made).
const XMLNode* ExistingUserData(const char* user) {
  const XMLNode* userNode = IsEmpty(user) ? nullptr : FindUserNodeByName(user);
  return userNode != nullptr ? FindXMLChildNode(userNode, kUserDataName) : nullptr;
}

// True when a change that takes `removed` bytes out of the user's settings
// and puts `added` in stays within `limits` (always for a change that does
// not grow the settings).
bool WithinSettingsCeiling(const SettingsLimits& limits, const char* user, size_t removed, size_t added) {
  const size_t ceiling = limits.userBytes;
  const size_t allCeiling = limits.allUsersBytes;
  if (!AnySettingsBound(limits)) return true;
  if (added <= removed) {
    GiveBackToShare(limits, user, removed - added);
    return true;
  }
  const size_t now = SubtreeBytes(ExistingUserData(user));
  const size_t after = now - std::min(now, removed) + added;
  if (ceiling != kNoSettingsBound && after > ceiling) {
    WriteLog(1, "The settings of user >%s< would hold %zu bytes, more than the %zu allowed", user, after, ceiling);
    return false;
  }
  if (allCeiling == kNoSettingsBound && limits.shareBytes == kNoSettingsBound) return true;
  if (!RecountUser(user, now)) return false;
  const size_t all = g_tally.total - std::min(g_tally.total, removed) + added;
  if (allCeiling != kNoSettingsBound && all > allCeiling) {
    WriteLog(1,
             "The settings of every user would hold %zu bytes with the change of user >%s<, more than the %zu allowed",
             all, user, allCeiling);
    return false;
  }
  return WithinShare(limits, user, added - removed);
}

// The bytes of the nodes a change makes on its way: a missing section or
// subsection (`needSubsection`), and the elements of `path` from `made` on.
size_t NamesMadeBytes(const char* section, const char* subsection, bool needSubsection, const ChangeTarget& target,
                      const SettingsPath& path, size_t made) {
  size_t bytes = 0;
  if (target.section == nullptr) bytes += std::strlen(section);
  if (needSubsection && target.subsection == nullptr) bytes += std::strlen(subsection);
  for (size_t i = made; i < path.elements.size(); ++i) bytes += path.elements[i].size();
  return bytes;
}

// After an XML replacement the record is linked to its user's USERDATA node
// again; nothing else of the record is taken from the tree (the record, not
// the node, holds the current password hashes and main fields).
void RelinkUserData(XMLNode* userData) {
  if (userData == nullptr) return;
  if (UserStruct* record = RecordOfUserNode(userData->parent)) record->USERDATA = userData;
}

// Looks up section\subsection for a change and checks, before the tree
// changes, everything that would refuse it: with `makeLevels` a missing
// section or subsection is to be made (its name must be an XML name), else
// 17 and 18 are returned; `needSubsection` false: a missing subsection is not
// made (its name is not checked); the names of `path` that do not exist yet
// must be XML names and the path must not reach below kMaxUserDataDepth
// (2); the user must have a record (6). 0, or the code.
int PrepareChange(const char* user, const char* section, const char* subsection, bool makeLevels,
                  bool needSubsection, const SettingsPath& path, ChangeTarget* target) {
  int code = FR_OK;
  XMLNode* sub = GetUserSubsectionNode(user, section, subsection, &code);
  if (sub != nullptr) {
    target->section = sub->parent;
    target->subsection = sub;
  } else {
    if (!makeLevels || (code != FR_ENV_NOT_FOUND && code != FR_APP_NOT_FOUND)) return code;
    if (code == FR_APP_NOT_FOUND) target->section = GetUserSectionNode(user, section, &code);
    if (target->section == nullptr && !IsAsciiXmlName(section)) return FR_INVALID_PARAMETER;
    if (needSubsection && !IsAsciiXmlName(subsection)) return FR_INVALID_PARAMETER;
  }
  if (kSubsectionDepth + path.elements.size() > static_cast<size_t>(kMaxUserDataDepth)) {
    return FR_INVALID_PARAMETER;
  }
  size_t matched = 0;
  if (target->subsection != nullptr) WalkExisting(target->subsection, path, &matched);
  if (!NamesCanBeCreated(path, matched)) return FR_INVALID_PARAMETER;
  // Without a record the save would write no file for the user and the
  // change would be lost at the next start while 0 came back.
  return FindUser(user) != nullptr ? FR_OK : FR_USER_NOT_FOUND;
}

// Makes the levels that PrepareChange found missing (the subsection only when
// `needSubsection`). 0; 6 no settings node; 1 no memory.
int MakeLevels(const char* user, const char* section, const char* subsection, bool needSubsection,
               ChangeTarget* target) {
  if (target->section == nullptr) {
    XMLNode* data = GetUserDataNode(user);
    if (data == nullptr) return FR_USER_NOT_FOUND;
    target->section = AppendNamedUsersChild(data, section);
    if (target->section == nullptr) return FR_NO_MEMORY;
  }
  if (needSubsection && target->subsection == nullptr) {
    target->subsection = AppendNamedUsersChild(target->section, subsection);
    if (target->subsection == nullptr) return FR_NO_MEMORY;
  }
  return FR_OK;
}

// The common body of SetUserSetting and SetUserSettingCreate.
int SetSettingSteps(const SettingsLimits& limits, const char* user, const char* section, const char* subsection,
                    const char* path, const char* value, bool createLevels, bool save) {
  if (IsEmpty(user) || IsEmpty(section) || IsEmpty(subsection) || IsEmpty(path)) return FR_INVALID_PARAMETER;
  if (value != nullptr && !IsValidXmlText(value)) return FR_INVALID_PARAMETER;
  const SettingsPath elements = SplitSettingsPath(path);
  if (elements.hasEmptyElement) return FR_INVALID_PARAMETER;

  ChangeTarget target;
  int rc = PrepareChange(user, section, subsection, createLevels, true, elements, &target);
  if (rc != FR_OK) return rc;
  if (AnySettingsBound(limits)) {
    size_t matched = 0;
    const XMLNode* existing =
        target.subsection != nullptr ? WalkExisting(target.subsection, elements, &matched) : nullptr;
    const bool whole = existing != nullptr && matched == elements.elements.size();
    const size_t removed = whole && existing->value ? existing->value->size() : 0;
    const size_t added = (value != nullptr ? std::strlen(value) : 0) +
                         NamesMadeBytes(section, subsection, true, target, elements, matched);
    if (!WithinSettingsCeiling(limits, user, removed, added)) return FR_NO_MEMORY;
  }
  rc = MakeLevels(user, section, subsection, true, &target);
  if (rc != FR_OK) return rc;
  XMLNode* node = WalkCreating(target.subsection, elements);
  if (node == nullptr) return FR_NO_MEMORY;
  if (value != nullptr) {
    try {
      node->value = std::string(value);
    } catch (const std::bad_alloc&) {
      return FR_NO_MEMORY;
    }
  } else {
    node->value.reset();
  }
  return save ? SaveUserSettings(user) : FR_OK;
}

// SetSettingSteps, answering 1 when memory runs out at any step (the path's
// pieces, a new node, the value), then the save; every node made before
// stays named and in place.
int SetSetting(const SettingsLimits& limits, const char* user, const char* section, const char* subsection,
               const char* path, const char* value, bool createLevels, bool save = true) {
  int rc = FR_OK;
  try {
    rc = SetSettingSteps(limits, user, section, subsection, path, value, createLevels, false);
  } catch (const std::bad_alloc&) {
    WriteLog(1, "Unable to allocate memory for the setting >%s< of user >%s<", path, user);
    return FR_NO_MEMORY;
  }
  // The save may step aside: `user` and `path` may point into records that
  // others free meanwhile, so nothing reads them after it.
  return rc == FR_OK && save ? SaveUserSettings(user) : rc;
}

std::string g_settingsPath;  // the settings path buffer's text (below 2048 bytes)

}  // namespace

size_t AllUsersSettingsBytes() { return FollowUserArray() ? g_tally.total : SIZE_MAX; }

bool NoteUserMadeBy(uint32_t made, uint32_t maker) {
  const UID holder = HolderOf(maker);
  if (holder == made || HolderOf(made) == holder) return true;
  try {
    g_holderOfMade[made] = holder;
  } catch (const std::bad_alloc&) {
    return false;
  }
  // The user's count moves to its holder's sum; without memory for that
  // the tally is counted anew at its next look.
  if (!g_tally.built) return true;
  const auto counted = g_tally.byUser.find(made);
  if (counted == g_tally.byUser.end()) return true;
  try {
    size_t& to = g_tally.byHolder[holder];
    size_t& from = g_tally.byHolder[made];
    from -= std::min(from, counted->second);
    to += counted->second;
  } catch (const std::bad_alloc&) {
    g_tally = SettingsTally();
  }
  return true;
}

uint32_t ShareHolderOf(uint32_t uid) { return HolderOf(uid); }

size_t ShareHeldBytes(uint32_t holder) { return ShareHeld(holder); }

int SaveCountedUserSettings(const char* home, const char* user) {
  // The name is copied first: `user` may point into the user's record or a
  // logon slot, which a request served during the save's wait may free.
  const std::string name = user != nullptr ? user : "";
  const auto recount = [&name] {
    // A tally not yet built is left so: its first look counts everyone.
    if (!g_tally.built) return;
    const UserStruct* record = FindUser(name.c_str());
    if (record != nullptr) RecountUser(name.c_str(), RecordSettingsBytes(record));
  };
  recount();
  const int rc = SaveUsers(home, user != nullptr ? name.c_str() : nullptr);
  recount();  // found again by name: the save may have waited
  return rc;
}

size_t UserSettingsBytes(const char* user) { return SubtreeBytes(ExistingUserData(user)); }

size_t SettingsTreeBytes(const XMLNode* top) { return SubtreeBytes(top); }

// ---- Nodes of a user's settings -------------------------------------------------------

XMLNode* GetUserDataNode(const char* user) {
  if (IsEmpty(user)) return nullptr;
  XMLNode* root = GetUsersTreeRoot();
  if (root == nullptr || root->firstChild == nullptr) return nullptr;
  XMLNode* userNode = FindUserNodeByName(user);
  if (userNode == nullptr) return nullptr;
  XMLNode* data = FindXMLChildNode(userNode, kUserDataName);
  if (data != nullptr) return data;
  data = AppendNamedUsersChild(userNode, kUserDataName);
  if (data == nullptr) return nullptr;
  if (UserStruct* record = RecordOfUserNode(userNode)) record->USERDATA = data;
  return data;
}

XMLNode* FindUserDataSection(XMLNode* userData, const char* section) {
  if (userData == nullptr || IsEmpty(section)) return nullptr;
  if (!EqualsNoCase(userData->name, kUserDataName)) return nullptr;
  return FindXMLChildNode(userData, section);
}

XMLNode* FindNamedChild(XMLNode* node, const char* name) {
  if (node == nullptr || name == nullptr) return nullptr;
  return FindXMLChildNode(node, name);  // nameless children and the empty name match nothing
}

XMLNode* GetUserSectionNode(const char* user, const char* section, int* failReason) {
  if (failReason == nullptr) return nullptr;
  if (user == nullptr || section == nullptr) {
    *failReason = FR_INVALID_PARAMETER;
    return nullptr;
  }
  XMLNode* data = GetUserDataNode(user);
  if (data == nullptr) {
    *failReason = FR_USER_NOT_FOUND;
    return nullptr;
  }
  XMLNode* sect = FindUserDataSection(data, section);
  *failReason = sect != nullptr ? FR_OK : FR_ENV_NOT_FOUND;
  return sect;
}

XMLNode* GetUserSubsectionNode(const char* user, const char* section, const char* subsection, int* failReason) {
  if (failReason == nullptr) return nullptr;
  if (user == nullptr || section == nullptr || subsection == nullptr) {
    *failReason = FR_INVALID_PARAMETER;
    return nullptr;
  }
  XMLNode* sect = GetUserSectionNode(user, section, failReason);
  if (sect == nullptr) return nullptr;
  XMLNode* sub = FindXMLChildNode(sect, subsection);
  *failReason = sub != nullptr ? FR_OK : FR_APP_NOT_FOUND;
  return sub;
}

// ---- Single values ------------------------------------------------------------------

std::optional<std::string> GetUserSetting(const char* user, const char* section, const char* subsection,
                                          const char* path, int* failReason) {
  if (failReason == nullptr) return std::nullopt;
  if (IsEmpty(user) || IsEmpty(section) || IsEmpty(subsection) || IsEmpty(path)) {
    *failReason = FR_INVALID_PARAMETER;
    return std::nullopt;
  }
  XMLNode* node = GetUserSubsectionNode(user, section, subsection, failReason);
  if (node == nullptr) return std::nullopt;
  const SettingsPath elements = SplitSettingsPath(path);
  size_t matched = 0;
  node = WalkExisting(node, elements, &matched);
  if (matched < elements.elements.size() || elements.tooLong) {
    *failReason = FR_NODE_NOT_FOUND;
    return std::nullopt;
  }
  try {
    std::optional<std::string> copy(node->value.value_or(""));
    *failReason = FR_OK;
    return copy;
  } catch (const std::bad_alloc&) {  // a value may be as long as a client sent it
    *failReason = FR_NO_MEMORY;
    return std::nullopt;
  }
}

int SettingTextToInt(const std::string& text) {
  const char* p = text.c_str();
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  long long value = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    // Held to the 32-bit range: an over-long number reads as the nearest end.
    if (value <= static_cast<long long>(INT_MAX) + 1) value = value * 10 + (*p - '0');
  }
  if (negative) value = -value;
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

int GetUserAllowConfiguration(const char* user, const char* section, const char* subsection) {
  int rc = FR_OK;
  const std::optional<std::string> value = GetUserSetting(user, section, subsection, kAllowConfigurationSetting, &rc);
  if (rc != FR_OK || !value) return 0;
  return SettingTextToInt(*value);
}

int SetUserSetting(const SettingsLimits& limits, const char* user, const char* section, const char* subsection,
                   const char* path, const char* value) {
  return SetSetting(limits, user, section, subsection, path, value, false);
}

int SetUserSettingUnsaved(const SettingsLimits& limits, const char* user, const char* section,
                          const char* subsection, const char* path, const char* value) {
  return SetSetting(limits, user, section, subsection, path, value, false, false);
}

int SetUserSettingCreate(const SettingsLimits& limits, const char* user, const char* section,
                         const char* subsection, const char* path, const char* value) {
  return SetSetting(limits, user, section, subsection, path, value, true);
}

int UserHasAppSetting(const char* user, const char* section, const char* subsection) {
  if (IsEmpty(user) || section == nullptr || subsection == nullptr) return 0;
  XMLNode* data = GetUserDataNode(user);
  if (data == nullptr) return 0;
  if (section[0] != '\0') {
    XMLNode* sect = FindUserDataSection(data, section);
    return (sect != nullptr && FindXMLChildNode(sect, subsection) != nullptr) ? 1 : 0;
  }
  for (XMLNode* sect = data->firstChild; sect != nullptr; sect = sect->nextSibling) {
    if (FindXMLChildNode(sect, subsection) != nullptr) return 1;
  }
  return 0;
}

// ---- Sections ---------------------------------------------------------------------

int AddTorvaneNode(XMLNode* section) {
  if (section == nullptr) return FR_INVALID_PARAMETER;
  return AppendNamedUsersChild(section, kLoginSubsectionName) != nullptr ? FR_OK : FR_NO_MEMORY;
}

int AddUserEnvSection(const SettingsLimits& limits, const char* user, const char* env) {
  if (IsEmpty(user) || IsEmpty(env)) return FR_INVALID_PARAMETER;
  int rc = FR_OK;
  if (GetUserSectionNode(user, env, &rc) != nullptr || rc != FR_ENV_NOT_FOUND) return rc;
  if (!IsAsciiXmlName(env)) return FR_INVALID_PARAMETER;
  if (FindUser(user) == nullptr) return FR_USER_NOT_FOUND;  // as PrepareChange
  XMLNode* data = GetUserDataNode(user);
  if (data == nullptr) return FR_USER_NOT_FOUND;
  if (!EqualsNoCase(data->name, kUserDataName)) return FR_WRONG_NODE_KIND;
  if (!WithinSettingsCeiling(limits, user, 0, std::strlen(env) + std::strlen(kLoginSubsectionName))) {
    return FR_NO_MEMORY;
  }
  XMLNode* sect = AppendNamedUsersChild(data, env);
  if (sect == nullptr) return FR_NO_MEMORY;
  AddTorvaneNode(sect);  // a section without its subsection is still a section
  return SaveUserSettings(user);
}

int DeleteUserEnvSection(const char* user, const char* env, const SettingsLimits& limits) {
  if (IsEmpty(user) || IsEmpty(env)) return FR_INVALID_PARAMETER;
  int rc = FR_OK;
  XMLNode* sect = GetUserSectionNode(user, env, &rc);
  if (sect == nullptr) return rc;
  if (sect->parent->firstChild == sect && sect->nextSibling == nullptr) return FR_LAST_SECTION;
  if (FindUser(user) == nullptr) return FR_USER_NOT_FOUND;  // as PrepareChange
  GiveBackToShare(limits, user, SubtreeBytes(sect));
  RemoveUsersTreeNode(sect);
  return SaveUserSettings(user);
}

// ---- Subtrees as XML text -----------------------------------------------------------

std::optional<std::string> GetUserSettingsXML(const char* user, const char* section, const char* subsection,
                                              int* failReason) {
  if (failReason == nullptr) return std::nullopt;
  if (IsEmpty(user) || section == nullptr || subsection == nullptr) {
    *failReason = FR_INVALID_PARAMETER;
    return std::nullopt;
  }
  XMLNode* sub = GetUserSubsectionNode(user, section, subsection, failReason);
  if (sub == nullptr) return std::nullopt;
  std::optional<std::string> text = GetNodeTreeAsXMLString(sub);
  *failReason = text ? FR_OK : FR_NO_MEMORY;
  return text;
}

int SetUserSettingsXML(const char* user, const char* section, const char* subsection, const char* text) {
  if (IsEmpty(user) || IsEmpty(section) || IsEmpty(subsection) || text == nullptr) return FR_INVALID_PARAMETER;
  // The old subsection goes, so a missing one is not made.
  ChangeTarget target;
  int rc = PrepareChange(user, section, subsection, true, false, SettingsPath(), &target);
  if (rc != FR_OK) return rc;

  // The text is parsed on its own, under a detached holder, before anything
  // changes: a text that does not parse, or whose elements the users files
  // could not read back (too deep), leaves the user's settings whole.
  XMLNodeListPtr holder(AddXMLChildNode(nullptr));
  if (!holder) return FR_NO_MEMORY;
  if ((rc = ParseXMLStringIntoNode(text, holder.get())) != FR_OK) return rc;
  // Every node the parse made (more than one only under a skipped element
  // name) must fit the depth the users files can read back.
  for (const XMLNode* n = holder->firstChild; n != nullptr; n = n->nextSibling) {
    if (kSectionDepth + SubtreeHeight(n) > static_cast<size_t>(kMaxUserDataDepth)) return FR_INVALID_PARAMETER;
  }

  // The change: the section's children end as if the old subsection had
  // been deleted first and the text's elements appended.
  if ((rc = MakeLevels(user, section, subsection, false, &target)) != FR_OK) return rc;
  XMLNode* old = target.subsection;
  while (XMLNode* n = holder->firstChild) {
    UnlinkXMLNode(n);
    AppendXMLNodeList(target.section, n);
  }
  if (old != nullptr) RemoveUsersTreeNode(old);
  RelinkUserData(target.section->parent);
  return SaveUserSettings(user);
}

int SetUserAppBranchXML(const SettingsLimits& limits, const char* user, const char* section, const char* subsection,
                        const char* branch, int clearExisting, const char* text, SettingsTextParse* aside) {
  if (user == nullptr || section == nullptr || subsection == nullptr || branch == nullptr || text == nullptr) {
    return FR_INVALID_PARAMETER;
  }
  if (user[0] == '\0' || section[0] == '\0' || subsection[0] == '\0') return FR_INVALID_PARAMETER;
  SettingsPath elements;  // an empty branch: the subsection itself
  if (branch[0] != '\0') {
    elements = SplitSettingsPath(branch);
    if (elements.hasEmptyElement) return FR_INVALID_PARAMETER;
  }
  ChangeTarget target;
  int rc = PrepareChange(user, section, subsection, true, true, elements, &target);
  if (rc != FR_OK) return rc;

  // Parsed before the tree changes, so a text the users files could not hold
  // is refused with nothing changed.
  XMLNodeListPtr parsed;
  if (aside != nullptr && aside->done) {
    parsed = std::move(aside->nodes);
    if (!parsed) LogXMLParseFailure(aside->failure);
  } else {
    parsed.reset(ParseXMLStringToNodeTree(text));
  }
  if (!parsed) return FR_XML_ERROR;  // nothing changed
  // The element goes under the subsection, or under the parent of the
  // branch's last node.
  const size_t parentDepth = elements.elements.empty() ? kSubsectionDepth
                                                       : kSubsectionDepth + elements.elements.size() - 1;
  if (parentDepth + SubtreeHeight(parsed.get()) > static_cast<size_t>(kMaxUserDataDepth)) {
    return FR_INVALID_PARAMETER;
  }
  if (AnySettingsBound(limits)) {
    // What goes: the branch's last node (clearExisting), or every child of
    // the subsection (an empty branch). What comes: the branch's missing
    // nodes and levels, and the text's elements.
    size_t matched = 0;
    const XMLNode* last = target.subsection != nullptr && !elements.elements.empty()
                              ? WalkExisting(target.subsection, elements, &matched)
                              : nullptr;
    const bool whole = last != nullptr && matched == elements.elements.size();
    size_t removed = 0;
    if (clearExisting != 0) {
      if (elements.elements.empty()) {
        removed = ChildrenBytes(target.subsection);
      } else if (whole) {
        removed = SubtreeBytes(last);
      }
    }
    size_t added = NamesMadeBytes(section, subsection, true, target, elements, matched);
    // A last node the walk makes is the one the clear deletes.
    if (clearExisting != 0 && !whole && !elements.elements.empty()) added -= elements.elements.back().size();
    for (const XMLNode* element = parsed.get(); element != nullptr; element = element->nextSibling) {
      added += SubtreeBytes(element);
    }
    if (!WithinSettingsCeiling(limits, user, removed, added)) return FR_NO_MEMORY;
  }

  if ((rc = MakeLevels(user, section, subsection, true, &target)) != FR_OK) return rc;
  XMLNode* parent = target.subsection;
  if (!elements.elements.empty()) {
    XMLNode* last = WalkCreating(target.subsection, elements);
    if (last == nullptr) {
      WriteLog(1, "Unable to create child node");
      return FR_NO_MEMORY;
    }
    parent = last->parent;
    if (clearExisting != 0) RemoveUsersTreeNode(last);
  } else if (clearExisting != 0) {
    RemoveUsersTreeNodesIf(target.subsection, [](const XMLNode*) { return true; });
  }
  AppendXMLNodeList(parent, parsed.release());
  RelinkUserData(target.section->parent);
  return SaveUserSettings(user);
}

namespace {

// A text parsed on a worker: the request's own text, borrowed for the wait.
struct SettingsParseJob {
  const std::string* text = nullptr;
  XMLNode* nodes = nullptr;
  XMLParseFailure failure;
};

void RunSettingsParse(void* data) {
  auto* job = static_cast<SettingsParseJob*>(data);
  job->nodes = ParseXMLTextToNodeTree(job->text->c_str(), job->text->size(), &job->failure);
}

}  // namespace

bool ParseLongSettingsTextAside(const std::optional<std::string>& text, SettingsTextParse* out) {
  *out = SettingsTextParse();
  if (!text || text->size() < kSettingsTextParsedAsideBytes) return true;
  SettingsParseJob job;
  job.text = &*text;
  bool waited = RunOnWorker(RunSettingsParse, &job);
  if (!waited && WorkerJobTurnedAway()) {
    // No room among the jobs waiting for the workers (password checks
    // queued from many addresses): the text is parsed here, as a shorter
    // one is, so that the request is still answered.
    RunSettingsParse(&job);
    waited = true;
  }
  // The job has run to its end, or not at all (a request cancelled).
  out->nodes.reset(job.nodes);
  out->failure = job.failure;
  out->done = true;
  if (!waited) out->nodes.reset();
  return waited;
}

int ParseXMLStringIntoNode(const char* text, XMLNode* parent) {
  // A null text parses as the empty one: no element, logged as a parse error.
  const char* source = text != nullptr ? text : "";
  return ParseTextIntoUsersTree(source, std::strlen(source), parent) == FR_OK ? FR_OK : FR_XML_ERROR;
}

// ---- The settings path buffer -------------------------------------------------------------

const char* ResetSettingsPath() {
  g_settingsPath.clear();
  return g_settingsPath.c_str();
}

const char* AppendSettingsPath(const char* name) {
  if (name == nullptr) return nullptr;
  const size_t length = std::strlen(name);
  if (g_settingsPath.size() + 1 + length + 1 > kSettingsPathBufferSize) return nullptr;
  g_settingsPath.push_back(kSettingsPathSeparator);
  g_settingsPath.append(name, length);
  return g_settingsPath.c_str();
}

const char* StripSettingsPath() {
  const size_t cut = g_settingsPath.rfind(kSettingsPathSeparator);
  g_settingsPath.resize(cut == std::string::npos ? 0 : cut);
  return g_settingsPath.c_str();
}
