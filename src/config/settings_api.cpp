// The settings operations on single settings of the configuration store:
// create/set (also several of one application as one change), delete, read
// with the "Live" fallback, integers, subtree XML, password rules and schema
// version.
// Configuration layer: calls the model, the parameter trees, the file
// writers, and the foundation (log, util, node registry).
#include "config/settings_api.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config_model.h"
#include "config/param_tree.h"
#include "config/settings_files_write.h"
#include "foundation/log/ring_log.h"
#include "foundation/result_codes.h"
#include "foundation/uid/node_registry.h"
#include "foundation/util/util.h"

namespace {

// A null environment name means "Live" (every operation but DeleteSetting).
inline const char* EnvOrLive(const char* envName) { return envName != nullptr ? envName : kLiveEnvironmentName; }

// The selected tree's top-level chain of `app`.
inline ParamTreeNode*& TreeRoot(ApplicationStruct* app, int permFlag) {
  return permFlag != 0 ? app->permRoot : app->configRoot;
}

// Environment and application by name: 0 with both set, 17 or 18.
int FindEnvApp(const char* envName, const char* appName, EnvironmentStruct** env, ApplicationStruct** app) {
  *env = FindEnvironment(envName);
  *app = nullptr;
  if (*env == nullptr) return FR_ENV_NOT_FOUND;
  *app = FindApplication(*env, appName);
  return *app != nullptr ? FR_OK : FR_APP_NOT_FOUND;
}

// A setting's path split at its backslashes: views into the path.
struct PathElements {
  std::string_view at[kMaxParamPathDepth];
  size_t depth = 0;
};

// Splits `path` (not null). 0, or 2 for an empty path or one of more than
// kMaxParamPathDepth elements, which no settings file could read back.
int SplitSettingPath(const char* path, PathElements& out) {
  out.depth = 0;
  if (path[0] == '\0') return FR_INVALID_PARAMETER;
  for (std::string_view rest(path);;) {
    if (out.depth == kMaxParamPathDepth) return FR_INVALID_PARAMETER;
    const size_t cut = rest.find('\\');
    out.at[out.depth++] = rest.substr(0, cut);
    if (cut == std::string_view::npos) return FR_OK;
    rest.remove_prefix(cut + 1);
  }
}

// Follows the path from the chain `first` as far as its nodes exist. The
// number of elements found; `last` the node of the last of them (null for
// none). Nodes that exist are followed whatever XML name a settings file gave
// them.
size_t FollowSettingPath(ParamTreeNode* first, const PathElements& path, ParamTreeNode*& last) {
  last = nullptr;
  ParamTreeNode* chain = first;
  size_t found = 0;
  for (; found < path.depth; ++found) {
    ParamTreeNode* node = FindSiblingByName(chain, path.at[found]);
    if (node == nullptr) break;
    last = node;
    chain = node->child != 0 ? GetParamTreeNodeByUID(node->child) : nullptr;
  }
  return found;
}

// 0, or 2 when an element from `from` on, each of which would be made, breaks
// the name rule (an empty one included).
int CheckElementsToMake(const PathElements& path, size_t from) {
  for (size_t i = from; i < path.depth; ++i)
    if (!IsValidParamNodeName(path.at[i])) return FR_INVALID_PARAMETER;
  return FR_OK;
}

// Makes the elements from `from` on, the first under `parent` (null: at the
// head of the top-level chain `treeRoot`), each named before it is linked;
// each node made is noted in `made` when given (room reserved: noting
// allocates nothing). The node of the last element, or null when memory
// fails (the nodes made before stay, without a value).
ParamTreeNode* MakeSettingPath(ParamTreeNode*& treeRoot, ParamTreeNode* parent, const PathElements& path,
                               size_t from, std::vector<ParamTreeNode*>* made) {
  for (size_t i = from; i < path.depth; ++i) {
    std::string name;
    try {
      name.assign(path.at[i]);
    } catch (const std::exception&) {
      return nullptr;
    }
    ParamTreeNode* node = AddParamTreeNode(parent != nullptr ? parent->header.uid : 0, name.c_str(), 0);
    if (node == nullptr) return nullptr;
    if (parent == nullptr) {
      // New top-level nodes go to the head of the chain.
      node->sibling = treeRoot != nullptr ? treeRoot->header.uid : 0;
      treeRoot = node;
    }
    if (made != nullptr) made->push_back(node);
    parent = node;
  }
  return parent;
}

// Takes back the nodes MakeSettingPath made, newest first: each is then
// childless, and either the last child of its parent or the head of the
// top-level chain, which moves on to the next node. Allocates nothing.
void TakeBackMadeNodes(ParamTreeNode*& treeRoot, const std::vector<ParamTreeNode*>& made) {
  for (auto it = made.rbegin(); it != made.rend(); ++it) {
    ParamTreeNode* node = *it;
    if (node->parent == 0 && treeRoot == node) treeRoot = GetParamTreeNodeByUID(node->sibling);
    DiscardChildlessParamTreeNode(node);
  }
}

// Whether the top-level chain that begins at `first` holds the node `uid`.
bool ChainHolds(const ParamTreeNode* first, UID uid, size_t bound) {
  for (const ParamTreeNode* n = first; n != nullptr && bound-- > 0;
       n = n->sibling != 0 ? GetParamTreeNodeByUID(n->sibling) : nullptr)
    if (n->header.uid == uid) return true;
  return false;
}

// The environment and application whose tree holds the top-level node `top`;
// false when none does.
bool FindOwnerOfTopNode(UID top, EnvironmentStruct** ownerEnv, ApplicationStruct** ownerApp) {
  TorvaneStructure* root = GetConfigRoot();
  if (root == nullptr) return false;
  size_t bound = GetNodeQACount() + 1;
  for (EnvironmentStruct& env : root->envs) {
    for (ApplicationStruct& app : env.apps) {
      if (ChainHolds(app.configRoot, top, bound) || ChainHolds(app.permRoot, top, bound)) {
        *ownerEnv = &env;
        *ownerApp = &app;
        return true;
      }
    }
  }
  return false;
}

// The top-level ancestor of `node` (itself when its parent is 0); null when a
// parent link does not resolve.
ParamTreeNode* TopLevelAncestor(ParamTreeNode* node) {
  size_t bound = GetNodeQACount() + 1;
  while (node != nullptr && node->parent != 0 && bound-- > 0) node = GetParamTreeNodeByUID(node->parent);
  return (node != nullptr && node->parent == 0) ? node : nullptr;
}

}  // namespace

// ---- Changing settings ------------------------------------------------------------------

int AddSetting(const char* envName, const char* appName, const char* path, int permFlag, uint32_t type,
               int32_t count, const void* value, size_t size) {
  if (appName == nullptr || path == nullptr || path[0] == '\0') return FR_INVALID_PARAMETER;
  if (envName == nullptr || envName[0] == '\0') envName = kLiveEnvironmentName;
  // Only values that can be stored and written, and only paths a settings
  // file can hold and read back.
  if (CheckParamValueBytes(type, count, value, size) != FR_OK) return FR_INVALID_PARAMETER;
  PathElements elements;
  if (SplitSettingPath(path, elements) != FR_OK) return FR_INVALID_PARAMETER;

  EnvironmentStruct* env = nullptr;
  ApplicationStruct* app = nullptr;
  int rc = FindEnvApp(envName, appName, &env, &app);
  if (rc != FR_OK) return rc;

  // The name rule is for the nodes this call would make, and all of those
  // are checked before the first is made, so a refusal adds nothing.
  ParamTreeNode*& treeRoot = TreeRoot(app, permFlag);
  ParamTreeNode* node = nullptr;
  const size_t found = FollowSettingPath(treeRoot, elements, node);
  rc = CheckElementsToMake(elements, found);
  if (rc != FR_OK) return rc;
  if (found < elements.depth) node = MakeSettingPath(treeRoot, node, elements, found, nullptr);
  if (node == nullptr) return FR_NO_MEMORY;
  rc = SetParamValueBytes(node, type, count, value, size);
  if (rc == FR_NO_MEMORY) WriteLog(1, "AddSetting:Unable to allocate %d bytes for new value", static_cast<int>(size));
  return rc;
}

int SetSettingString(const char* envName, const char* appName, const char* path, const char* text) {
  const SettingText setting{path, text};
  return SetSettingStrings(envName, appName, &setting, 1);
}

// The change in three steps: the checks, which change nothing; the values
// built aside with room to note the nodes to be made; then the change itself
// (the nodes made in the order of the paths, then every value put in, which
// cannot fail) and the one file write.
int SetSettingStrings(const char* envName, const char* appName, const SettingText* settings, size_t count) {
  envName = EnvOrLive(envName);
  if (appName == nullptr || (settings == nullptr && count != 0)) return FR_INVALID_PARAMETER;
  for (size_t i = 0; i < count; ++i)
    if (settings[i].path == nullptr) return FR_INVALID_PARAMETER;
  EnvironmentStruct* env = nullptr;
  ApplicationStruct* app = nullptr;
  // An empty environment name is looked up as it stands (17), unlike AddSetting.
  int rc = FindEnvApp(envName, appName, &env, &app);
  if (rc != FR_OK) return rc;

  // A node to be made for one setting is missing from the tree as it stands,
  // so checking every path against it checks every name to be made.
  ParamTreeNode*& treeRoot = app->configRoot;
  PathElements elements;
  size_t toMake = 0;
  for (size_t i = 0; i < count; ++i) {
    const char* text = settings[i].text;
    const size_t size = text != nullptr ? strlen(text) + 1 : 0;
    if (CheckParamValueBytes(PARAM_TYPE_STRING, kParamScalarCount, text, size) != FR_OK) return FR_INVALID_PARAMETER;
    if (SplitSettingPath(settings[i].path, elements) != FR_OK) return FR_INVALID_PARAMETER;
    ParamTreeNode* last = nullptr;
    const size_t found = FollowSettingPath(treeRoot, elements, last);
    rc = CheckElementsToMake(elements, found);
    if (rc != FR_OK) return rc;
    toMake += elements.depth - found;
  }

  std::vector<std::optional<ParamValue>> values;
  std::vector<ParamTreeNode*> targets;
  std::vector<ParamTreeNode*> made;
  try {
    values.resize(count);
    targets.reserve(count);
    made.reserve(toMake);
  } catch (const std::bad_alloc&) {
    return FR_NO_MEMORY;
  }
  for (size_t i = 0; i < count; ++i) {
    if (MakeParamStringValue(settings[i].text, values[i]) != FR_OK) return FR_NO_MEMORY;
  }

  for (size_t i = 0; i < count; ++i) {
    (void)SplitSettingPath(settings[i].path, elements);  // checked above
    ParamTreeNode* node = nullptr;
    const size_t found = FollowSettingPath(treeRoot, elements, node);
    if (found < elements.depth) node = MakeSettingPath(treeRoot, node, elements, found, &made);
    if (node == nullptr) {
      WriteLog(1, "SetSettingStrings:Unable to make the nodes of >%s<", settings[i].path);
      TakeBackMadeNodes(treeRoot, made);
      return FR_NO_MEMORY;
    }
    targets.push_back(node);
  }
  for (size_t i = 0; i < count; ++i) PutParamStringValue(targets[i], std::move(values[i]));
  return WriteApplicationSettingsXML(nullptr, env, app);
}

int DeleteSetting(UID uid, const char* envName, const char* appName, bool save) {
  if (uid == 0) return FR_INVALID_PARAMETER;
  NodeHeader* header = GetNodeByUID(uid);
  if (header == nullptr) return FR_NODE_NOT_FOUND;
  if (header->kind != NODE_KIND_PARAM_NODE) return FR_WRONG_NODE_KIND;
  ParamTreeNode* node = RecordFromHeader<ParamTreeNode>(header);

  EnvironmentStruct* env = nullptr;
  ApplicationStruct* app = nullptr;
  int rc = FindEnvApp(envName, appName, &env, &app);  // no "Live" default here
  if (rc != FR_OK) return rc;

  // The file to rewrite is that of the application holding the node, which
  // need not be the one named.
  EnvironmentStruct* ownerEnv = nullptr;
  ApplicationStruct* ownerApp = nullptr;
  ParamTreeNode* top = TopLevelAncestor(node);
  bool owned = top != nullptr && FindOwnerOfTopNode(top->header.uid, &ownerEnv, &ownerApp);

  if (node->parent == 0) {
    // Re-point every application root that refers to the node, first
    // checking that its successor resolves, so a failure changes nothing.
    ParamTreeNode* next = nullptr;
    if (node->sibling != 0) {
      next = GetParamTreeNodeByUID(node->sibling);
      if (next == nullptr) {
        WriteLog(0, "Cannot find sibling of node");
        return FR_NODE_NOT_FOUND;
      }
    }
    for (EnvironmentStruct& e : GetConfigRoot()->envs) {
      for (ApplicationStruct& a : e.apps) {
        if (a.configRoot == node) a.configRoot = next;
        if (a.permRoot == node) a.permRoot = next;
      }
    }
  }
  DeleteParamTreeNodeByUID(node, uid);
  if (!save) return FR_OK;
  if (owned) return WriteApplicationSettingsXML(nullptr, ownerEnv, ownerApp);
  // A node in no application's tree is in no file either.
  return WriteApplicationSettingsXML(nullptr, env, app);
}

int AddToSettingInt(const char* envName, const char* appName, const char* path, int32_t delta) {
  envName = EnvOrLive(envName);
  if (appName == nullptr || path == nullptr) return FR_INVALID_PARAMETER;
  EnvironmentStruct* env = nullptr;
  ApplicationStruct* app = nullptr;
  int rc = FindEnvApp(envName, appName, &env, &app);
  if (rc != FR_OK) return rc;
  // 32-bit wrapping addition, done unsigned so that it is defined.
  uint32_t sum = static_cast<uint32_t>(GetSettingInt(envName, appName, path, 0)) + static_cast<uint32_t>(delta);
  char text[kSettingIntTextSize];
  snprintf(text, sizeof text, "%d", static_cast<int32_t>(sum));
  const SettingText setting{path, text};
  return SetSettingStrings(envName, appName, &setting, 1);
}

int SetSchemaVersion(const char* envName, const char* appName, const char* version) {
  EnvironmentStruct* env = FindEnvironment(envName);
  if (env == nullptr) return FR_ENV_NOT_FOUND;
  // Every check first: a refused version or name must not leave a new
  // application behind it.
  if (version != nullptr && !IsValidXmlText(version)) return FR_INVALID_PARAMETER;
  const bool creating = !ApplicationExists(env, appName);
  if (creating) {
    // The rules of AddApplicationToEnvironment.
    if (appName == nullptr || !IsValidEnvAppName(envName) || !IsValidEnvAppName(appName)) return FR_INVALID_PARAMETER;
    int rc = CheckSettingsFileNameFree(env->name.c_str(), appName);
    if (rc != FR_OK) return rc;
  }
  // The change, in one step: the application (when missing) with its version.
  if (creating && AddApplication(env, appName) == nullptr) return FR_NO_MEMORY;
  const size_t size = version != nullptr ? strlen(version) + 1 : 0;
  int rc = AddSetting(envName, appName, kSchemaVersionPath, 0, PARAM_TYPE_STRING, kParamScalarCount, version, size);
  if (rc != FR_OK) {
    // Only memory fails here, before any file: the new application goes again.
    if (creating) DeleteApplication(env, appName);
    return rc;
  }
  // The files after: a new application is listed in env.xml (when that
  // fails its code is returned and the settings file is left for a later
  // change), then the settings file is written.
  if (creating) {
    rc = SaveEnvironmentMasterFile();
    if (rc != FR_OK) return rc;
    NoteSettingsFileOfNewApplication(FindEnvironment(envName), appName);
  }
  EnvironmentStruct* owner = nullptr;
  ApplicationStruct* app = nullptr;
  rc = FindEnvApp(envName, appName, &owner, &app);
  if (rc != FR_OK) return rc;
  return WriteApplicationSettingsXML(nullptr, owner, app);
}

// ---- Reading settings --------------------------------------------------------------------

int GetSettingString(const char* envName, const char* appName, const char* path, int fallback, int permFlag,
                     std::optional<std::string>& out) {
  out.reset();
  if (appName == nullptr) return FR_INVALID_PARAMETER;
  envName = EnvOrLive(envName);
  if (EqualsNoCase(envName, kLiveEnvironmentName)) fallback = 0;

  EnvironmentStruct* env = FindEnvironment(envName);
  if (env == nullptr) return FR_ENV_NOT_FOUND;  // even with the fallback
  ApplicationStruct* app = FindApplication(env, appName);
  if (app == nullptr && !fallback) return FR_APP_NOT_FOUND;
  if (app != nullptr) {
    ParamTreeNode* node = FindParamNode(TreeRoot(app, permFlag), path);
    // A node found without a value gives none, not the "Live" value.
    if (node != nullptr) return GetParamValueAsString(node, out);
    if (!fallback) return FR_NODE_NOT_FOUND;
  }
  env = FindEnvironment(kLiveEnvironmentName);
  if (env == nullptr) return FR_ENV_NOT_FOUND;
  app = FindApplication(env, appName);
  if (app == nullptr) return FR_APP_NOT_FOUND;
  ParamTreeNode* node = FindParamNode(TreeRoot(app, permFlag), path);
  if (node == nullptr) return FR_NODE_NOT_FOUND;
  return GetParamValueAsString(node, out);
}

int32_t ParseSettingInt(const char* text) {
  if (text == nullptr) return 0;
  const char* p = text;
  // The white space atoi skips.
  while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\v' || *p == '\f' || *p == '\r') ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = (*p++ == '-');
  // Accumulate the magnitude, stopping its growth just past the int32 range so
  // nothing overflows however many digits follow.
  constexpr uint64_t kLimit = static_cast<uint64_t>(INT32_MAX) + 1;
  uint64_t magnitude = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    if (magnitude <= kLimit) magnitude = magnitude * 10 + static_cast<uint64_t>(*p - '0');
  }
  if (negative) return magnitude >= kLimit ? INT32_MIN : -static_cast<int32_t>(magnitude);
  return magnitude > static_cast<uint64_t>(INT32_MAX) ? INT32_MAX : static_cast<int32_t>(magnitude);
}

int32_t GetSettingInt(const char* envName, const char* appName, const char* path, int32_t defaultValue) {
  std::optional<std::string> text;
  int rc = GetSettingString(envName, appName, path, 1, 0, text);
  if (rc != FR_OK || !text) return defaultValue;
  return ParseSettingInt(text->c_str());
}

int GetSettingSubtreeXML(const char* envName, const char* appName, const char* path, std::string& out) {
  out.clear();
  if (appName == nullptr) return FR_INVALID_PARAMETER;
  envName = EnvOrLive(envName);
  EnvironmentStruct* env = nullptr;
  ApplicationStruct* app = nullptr;
  int rc = FindEnvApp(envName, appName, &env, &app);
  if (rc != FR_OK) return rc;
  ParamTreeNode* node = FindParamNode(app->configRoot, path);
  if (node == nullptr) return FR_OK;  // the empty text
  rc = GetSubtreeXML(node, out);
  return rc == FR_NO_MEMORY ? FR_NO_MEMORY : FR_OK;
}

const char* GetPWRulesString() {
  static char rules[kPWRulesBufferSize];
  std::optional<std::string> text;
  int rc = GetSettingString(kLiveEnvironmentName, kServerApplicationName, kPWRulesPath, 0, 0, text);
  if (rc != FR_OK && rc != FR_NODE_NOT_FOUND) {
    WriteLog(1, "GetPWRulesString:Error %d getting rules string", rc);
    return nullptr;
  }
  if (!text) return nullptr;
  SafeStrCopy(rules, text->c_str(), sizeof rules);
  return rules;
}

// ---- Unused entry points ----------------------------------------------------------------------

