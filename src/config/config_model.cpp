// The configuration root, its environments and their applications: creation,
// lookup, deletion, the name rule and the file names built from names.
// Configuration layer: calls the parameter trees (to free them), the settings
// API (first-start settings), the file writers, and the foundation.
#include "config/config_model.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "config/param_tree.h"
#include "config/print_tag.h"
#include "config/server_lists.h"
#include "config/settings_api.h"
#include "config/settings_files_write.h"
#include "config/store_file_state.h"
#include "foundation/log/ring_log.h"
#include "foundation/result_codes.h"
#include "foundation/util/util.h"
#include "platform/fs.h"

namespace {

// The process-wide root; null until the first CreateConfigRoot.
std::unique_ptr<TorvaneStructure> g_root;

// Only the 52 ASCII letters pass, so any other byte (including a non-ASCII letter, whose char may
// be negative) is refused by the name rule and turned into '_' in file names.
inline bool IsAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
inline bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }

// Makes room for one more record in an array that grows kEnvAppGrowStep
// records at a time. False (logged with the error flag) when memory fails;
// the array is then unchanged.
template <class T>
bool GrowArrayForOneMore(std::vector<T>& records, const char* firstMessage, const char* resizeMessage) {
  // A spare slot already exists, so nothing is allocated; after a true return the next push_back
  // or insert cannot reallocate, which is what the callers' "cannot throw" notes depend on.
  if (records.size() < records.capacity()) return true;
  // Growth is linear, not doubling: a capacity of 0 becomes kEnvAppGrowStep, then twice that, and
  // so on.
  size_t wanted = records.capacity() + kEnvAppGrowStep;
  try {
    records.reserve(wanted);
  } catch (const std::exception&) {
    // Zero capacity means the array never had storage, so the "create" message is logged; the byte
    // count is the requested capacity times the record size.
    WriteLog(1, records.capacity() == 0 ? firstMessage : resizeMessage,
             static_cast<int>(wanted * sizeof(T)));
    return false;
  }
  return true;
}

// The settings-file part of a pair's file name: safe(env) "_" safe(app).
std::string SettingsFileStem(std::string_view envName, std::string_view appName) {
  // The mapping keeps each length and lowercases letters, so different pairs can share a stem: env
  // "Live_x" with app "Y" and env "Live" with app "x_Y" both give "live_x_y".
  std::string e(envName), a(appName);
  MakeSafeFileNamePart(e);
  MakeSafeFileNamePart(a);
  e += '_';
  e += a;
  return e;
}

}  // namespace

// ---- The root -----------------------------------------------------------------

TorvaneStructure* GetConfigRoot() { return g_root.get(); }

int CreateConfigRoot(const char* homeDir) {
  // Any earlier root, with all its environments and trees, is released first, so a second call
  // replaces the root rather than adding to it; if the allocation below then fails, the root stays
  // null.
  FreeConfigRoot(g_root.get(), true);
  try {
    auto root = std::make_unique<TorvaneStructure>();
    root->header.uid = kUIDConfigurationRoot;
    root->header.kind = NODE_KIND_CONFIG_ROOT;
    root->homeDir = homeDir != nullptr ? homeDir : "";
    // The global pointer is set only after every field is filled, so a throw leaves no half-built
    // root visible.
    g_root = std::move(root);
  } catch (const std::exception&) {
    WriteLog(1, "Unable to allocate %d bytes for torvane structure", static_cast<int>(sizeof(TorvaneStructure)));
    return FR_NO_MEMORY;
  }
  return FR_OK;
}

void FreeConfigRoot(TorvaneStructure* root, bool freeRecord) {
  if (root == nullptr) return;
  for (EnvironmentStruct& env : root->envs) {
    // As for a deleted environment: the locator must not go on answering
    // with servers of applications that are gone.
    ClearServerListsForEnvironment(env.name.c_str());
    FreeEnvironment(&env);
  }
  // Swapping with an empty vector releases the capacity too, which clear() would keep.
  std::vector<EnvironmentStruct>().swap(root->envs);
  std::string().swap(root->homeDir);
  // Only the process-wide root loses its record; any other root passed in is just emptied.
  if (freeRecord && root == g_root.get()) g_root.reset();
}

void ResetConfigRoot() { FreeConfigRoot(g_root.get(), true); }

// ---- Environments ---------------------------------------------------------------

EnvironmentStruct* AddEnvironmentToRoot(TorvaneStructure* root, const char* name, UID uid) {
  // Names are compared without case, so "live" and "LIVE" count as duplicates; this function
  // applies no name rule, unlike AddEnvironment.
  if (root == nullptr || name == nullptr) return nullptr;
  for (const EnvironmentStruct& env : root->envs) {
    if (EqualsNoCase(env.name, name)) {
      WriteLog(0, "Cannot create environment >%s< as it already exists", name);
      return nullptr;
    }
  }
  if (!GrowArrayForOneMore(root->envs, "Unable to create environment array of %d bytes",
                           "Unable to resize environment array to %d bytes"))
    return nullptr;
  EnvironmentStruct record;
  try {
    record.name = name;
  } catch (const std::exception&) {
    WriteLog(0, "Unable to assign name to environment");
    return nullptr;
  }
  record.header.uid = uid;
  record.header.kind = NODE_KIND_ENVIRONMENT;
  root->envs.push_back(std::move(record));  // capacity was made: cannot throw
  // The pointer stays valid only until the array next grows or an environment before it is erased.
  return &root->envs.back();
}

EnvironmentStruct* CreateEnvironment(TorvaneStructure* root, const char* name, UID uid) {
  return AddEnvironmentToRoot(root, name, uid);
}

EnvironmentStruct* FindEnvironment(const char* name) {
  if (g_root == nullptr || name == nullptr || name[0] == '\0') return nullptr;
  for (EnvironmentStruct& env : g_root->envs)
    if (EqualsNoCase(env.name, name)) return &env;
  return nullptr;
}

int AddEnvironment(const char* name) {
  // Order: name rule, duplicate check, in-memory creation, then the master file save, whose code
  // becomes the result.
  if (name == nullptr || name[0] == '\0' || !IsValidEnvAppName(name)) return FR_INVALID_PARAMETER;
  if (FindEnvironment(name) != nullptr) return FR_ALREADY_EXISTS;
  if (CreateEnvironment(g_root.get(), name, 0) == nullptr) return FR_NO_MEMORY;
  return SaveEnvironmentMasterFile();
}

int DeleteEnvironment(const char* name, bool save) {
  // Live can never be deleted, whatever its spelling.
  if (name == nullptr || name[0] == '\0' || EqualsNoCase(name, kLiveEnvironmentName)) return FR_INVALID_PARAMETER;
  // With no root there is nothing to delete: fine when not saving, an error when a save was asked
  // for.
  if (g_root == nullptr) return save ? FR_INVALID_PARAMETER : FR_OK;
  auto& envs = g_root->envs;
  auto it = std::find_if(envs.begin(), envs.end(),
                         [name](const EnvironmentStruct& e) { return EqualsNoCase(e.name, name); });
  if (it == envs.end()) return FR_ENV_NOT_FOUND;
  // The locator must not go on answering with servers of a deleted
  // environment. The name is copied first: it may be the record's own.
  const std::string envName = it->name;
  FreeEnvironment(&*it);
  // Erasing shifts the later environments, so pointers into them held by callers no longer point
  // at the same record.
  envs.erase(it);
  ClearServerListsForEnvironment(envName.c_str());
  if (!save) return FR_OK;
  return SaveEnvironmentMasterFile();
}

void FreeEnvironment(EnvironmentStruct* env) {
  if (env == nullptr) return;
  for (ApplicationStruct& app : env->apps) FreeApplication(&app);
  std::vector<ApplicationStruct>().swap(env->apps);
  std::string().swap(env->name);
  env->description.reset();
}

// ---- Applications ----------------------------------------------------------------

int CompareAppNames(const ApplicationStruct& a, const ApplicationStruct& b) {
  // This case-insensitive order is the one the apps array is kept sorted in; FindApplication's
  // binary search relies on it.
  return CompareNoCase(a.name, b.name);
}

ApplicationStruct* FindApplication(EnvironmentStruct* env, const char* name) {
  // An empty name or empty array ends the search before the binary search runs.
  if (env == nullptr || name == nullptr || name[0] == '\0' || env->apps.empty()) return nullptr;
  std::string_view key(name);
  auto it = std::lower_bound(env->apps.begin(), env->apps.end(), key,
                             [](const ApplicationStruct& a, std::string_view k) { return CompareNoCase(a.name, k) < 0; });
  // lower_bound gives the first name not below the key; only an equal name under the same
  // comparison counts as found.
  if (it == env->apps.end() || CompareNoCase(it->name, key) != 0) return nullptr;
  return &*it;
}

int ApplicationExists(EnvironmentStruct* env, const char* name) {
  return FindApplication(env, name) != nullptr ? 1 : 0;
}

// No name rule is applied here; AddApplicationToEnvironment applies it before calling this.
ApplicationStruct* AddApplication(EnvironmentStruct* env, const char* name) {
  if (env == nullptr || name == nullptr || name[0] == '\0') return nullptr;
  if (FindApplication(env, name) != nullptr) {
    WriteLog(0, "Cannot add application >%s< to environment >%s< as it already exists", name, env->name.c_str());
    return nullptr;
  }
  // Room is made before the record is built so that InsertApplication cannot reallocate; a failed
  // name copy afterwards just leaves the spare slot.
  if (MakeRoomForApplication(env) != FR_OK) return nullptr;
  ApplicationStruct record;
  try {
    record.name = name;
  } catch (const std::exception&) {
    return nullptr;
  }
  return InsertApplication(env, std::move(record));
}

int MakeRoomForApplication(EnvironmentStruct* env) {
  if (env == nullptr) return FR_INVALID_PARAMETER;
  return GrowArrayForOneMore(env->apps, "Unable to create application array of %d bytes",
                             "Unable to resize application array to %d bytes")
             ? FR_OK
             : FR_NO_MEMORY;
}

// Requires a prior MakeRoomForApplication; insertion shifts later applications, so pointers to
// them held elsewhere no longer point at the same record.
ApplicationStruct* InsertApplication(EnvironmentStruct* env, ApplicationStruct&& record) {
  record.header.kind = NODE_KIND_APPLICATION;
  // Inserting at the sorted place leaves the array exactly as appending and
  // re-sorting would (names are unique under the comparison).
  auto pos = std::upper_bound(env->apps.begin(), env->apps.end(), record,
                              [](const ApplicationStruct& a, const ApplicationStruct& b) { return CompareAppNames(a, b) < 0; });
  return &*env->apps.insert(pos, std::move(record));  // room was made: cannot throw
}

// Catches pairs whose names differ but whose file stems match, e.g. adding "x_Y" to "Live" when
// "Live_x" already holds "Y": both would use the file live_x_y.
int CheckSettingsFileNameFree(const char* envName, const char* appName) {
  if (envName == nullptr || appName == nullptr) return FR_INVALID_PARAMETER;
  // With no root there is no other application whose file could clash.
  if (g_root == nullptr) return FR_OK;
  const std::string stem = SettingsFileStem(envName, appName);
  for (const EnvironmentStruct& env : g_root->envs) {
    bool sameEnv = EqualsNoCase(env.name, envName);
    for (const ApplicationStruct& app : env.apps) {
      if (sameEnv && EqualsNoCase(app.name, appName)) continue;  // the pair itself
      if (SettingsFileStem(env.name, app.name) == stem) {
        WriteLog(0, "Cannot add application >%s< to environment >%s< as its settings file is that of application >%s< of environment >%s<",
                 appName, envName, app.name.c_str(), env.name.c_str());
        return FR_ALREADY_EXISTS;
      }
    }
  }
  return FR_OK;
}

int AddApplicationToEnvironment(const char* envName, const char* appName) {
  if (envName == nullptr || appName == nullptr || !IsValidEnvAppName(envName) || !IsValidEnvAppName(appName))
    return FR_INVALID_PARAMETER;
  EnvironmentStruct* env = FindEnvironment(envName);
  if (env == nullptr) return FR_ENV_NOT_FOUND;
  if (FindApplication(env, appName) != nullptr) return FR_ALREADY_EXISTS;
  // The environment's stored spelling is passed, so the stem is built as the existing files were.
  int rc = CheckSettingsFileNameFree(env->name.c_str(), appName);
  if (rc != FR_OK) return rc;
  if (AddApplication(env, appName) == nullptr) return FR_NO_MEMORY;

  rc = SaveEnvironmentMasterFile();
  if (rc != FR_OK) return rc;
  // Look both up again: nothing should have moved, but no pointer is kept
  // across another operation.
  env = FindEnvironment(envName);
  ApplicationStruct* app = FindApplication(env, appName);
  // A settings file already there is no loaded application's: the new empty
  // one must not destroy the only copy of its settings.
  NoteSettingsFileOfNewApplication(env, app->name.c_str());
  return WriteApplicationSettingsXML(nullptr, env, app);
}

void NoteSettingsFileOfNewApplication(const EnvironmentStruct* env, const char* appName) {
  if (g_root == nullptr || env == nullptr || appName == nullptr) return;
  std::string path;
  // The note is skipped when the file name would not fit or the home is missing.
  if (GetEnvAppFileName(path, g_root->homeDir.c_str(), env->name.c_str(), appName) == FR_OK)
    NoteUnloadedStoreFile(path);
}

// The linear search does not need the sorted order, and erase keeps it; the master file is not
// saved here.
int DeleteApplication(EnvironmentStruct* env, const char* name) {
  if (env == nullptr || name == nullptr) return FR_INVALID_PARAMETER;
  auto it = std::find_if(env->apps.begin(), env->apps.end(),
                         [name](const ApplicationStruct& a) { return EqualsNoCase(a.name, name); });
  if (it == env->apps.end()) return FR_APP_NOT_FOUND;
  // Copied before FreeApplication, which empties the record's name.
  const std::string appName = it->name;
  FreeApplication(&*it);
  env->apps.erase(it);
  ClearServerList(env->name.c_str(), appName.c_str());  // its cached servers go with it
  return FR_OK;
}

void FreeApplication(ApplicationStruct* app) {
  if (app == nullptr) return;
  // Each root is detached before its chain goes, so nothing ever refers to a
  // freed node.
  ParamTreeNode* config = app->configRoot;
  ParamTreeNode* perm = app->permRoot;
  app->configRoot = nullptr;
  app->permRoot = nullptr;
  DeleteParamTreeNode(config, true, true);
  DeleteParamTreeNode(perm, true, true);
  // Afterwards the record holds no trees and an empty name, so freeing it again does nothing more.
  std::string().swap(app->name);
}

// ---- Names and file names ------------------------------------------------------------

int IsValidEnvAppName(const char* name) {
  // Empty and null names fail here: the first character must be a letter.
  if (name == nullptr || !IsAsciiLetter(name[0])) return 0;
  size_t i = 1;
  for (; name[i] != '\0'; ++i) {
    // The check runs only when a character sits at index i, so a name of exactly
    // kMaxEnvAppNameLength characters passes and one more fails.
    if (i >= kMaxEnvAppNameLength) return 0;
    char c = name[i];
    if (!IsAsciiLetter(c) && !IsAsciiDigit(c) && c != '-' && c != '_') return 0;
  }
  return 1;
}

// Works in place and returns the same pointer: letters are lowercased, '.' and '-' kept,
// everything else becomes '_', e.g. "My App.v2" gives "my_app.v2".
char* MakeSafeFileNamePart(char* text) {
  if (text == nullptr) return nullptr;
  for (char* p = text; *p != '\0'; ++p) {
    char c = *p;
    if (!IsAsciiLetter(c) && !IsAsciiDigit(c) && c != '.' && c != '-') *p = '_';
    else if (c >= 'A' && c <= 'Z') *p = static_cast<char>(c + ('a' - 'A'));
  }
  return text;
}

void MakeSafeFileNamePart(std::string& text) {
  for (char& c : text) {
    if (!IsAsciiLetter(c) && !IsAsciiDigit(c) && c != '.' && c != '-') c = '_';
    else if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
}

void AppendBackslash(std::string& path) {
  // Despite its name it appends '/'; an empty path stays empty, so an empty home yields a relative
  // name.
  if (!path.empty() && path.back() != '/') path += '/';
}

namespace {

// home ['/'] dir '/' safe(a) sep safe(b) ext, refused (2) when it would not
// fit the file-name buffer.
int BuildStoreFileName(std::string& out, const char* homeDir, const char* dir, const char* a, char sep,
                       const char* b, const char* ext) {
  out.clear();
  if (homeDir == nullptr || a == nullptr || b == nullptr) return FR_INVALID_PARAMETER;
  // One separator is always counted after the home, even when the home already ends in '/'; since
  // the safe mapping keeps lengths, the raw names can be measured.
  size_t total = strlen(homeDir) + 1 + strlen(dir) + 1 + strlen(a) + 1 + strlen(b) + strlen(ext);
  // Using >= leaves room for a terminator in a buffer of kConfigFileNameSize bytes.
  if (total >= kConfigFileNameSize) {
    // Each name is cut to 64 characters in the log line only.
    WriteLog(0, "File name for >%.64s< and >%.64s< exceeds %d characters", a, b, static_cast<int>(kConfigFileNameSize - 1));
    return FR_INVALID_PARAMETER;
  }
  std::string sa(a), sb(b);
  MakeSafeFileNamePart(sa);
  MakeSafeFileNamePart(sb);
  // E.g. home "/h", env "Live", app "My-App" gives "/h/" + kEnvsDirectoryName +
  // "/live_my-app.xml".
  out = homeDir;
  AppendBackslash(out);
  out += dir;
  out += '/';
  out += sa;
  out += sep;
  out += sb;
  out += ext;
  return FR_OK;
}

}  // namespace

int GetEnvAppFileName(std::string& out, const char* homeDir, const char* envName, const char* appName) {
  // Uses the same stem as SettingsFileStem, which is why CheckSettingsFileNameFree can predict
  // clashes.
  return BuildStoreFileName(out, homeDir, kEnvsDirectoryName, envName, '_', appName, ".xml");
}

int GetSchemaFileName(std::string& out, const char* homeDir, const char* appName, const char* version) {
  // Schema files use '.' between application and version and the .xsd extension.
  return BuildStoreFileName(out, homeDir, kSchemasDirectoryName, appName, '.', version, ".xsd");
}

int SaveEnvironmentMasterFile() {
  std::string path;
  int rc = GetEnvMasterFileName(path);
  if (rc != FR_OK) return rc;
  return WriteEnvironmentMasterFile(path.c_str());
}

int GetEnvMasterFileName(std::string& out) {
  out.clear();
  if (g_root == nullptr) return FR_INVALID_PARAMETER;
  // The master file name is appended to the home with no separator added, unlike
  // BuildStoreFileName.
  if (g_root->homeDir.size() + strlen(kEnvMasterFileName) >= kConfigFileNameSize) return FR_INVALID_PARAMETER;
  out = g_root->homeDir + kEnvMasterFileName;
  return FR_OK;
}

// ---- env.xml as text, first start -----------------------------------------------------

int ReadEnvironmentMasterFile(std::string& out) {
  out.clear();
  std::string path;
  int rc = GetEnvMasterFileName(path);
  if (rc != FR_OK) return rc;
  return ReadFileToBuffer(path, out);
}

int CreateDefaultEnvironment() {
  // First start: Live gets its fixed UID and the server application, then five authentication
  // settings; the first failing setting ends it, leaving the earlier ones in place.
  EnvironmentStruct* live = CreateEnvironment(g_root.get(), kLiveEnvironmentName, kUIDLiveEnvironment);
  if (live == nullptr) return FR_NO_MEMORY;
  if (AddApplication(live, kServerApplicationName) == nullptr) return FR_NO_MEMORY;
  static const struct {
    const char* path;
    const char* value;
  } kFirstSettings[] = {
      {"Authentication\\AllowGuestLogin", "0"},
      {"Authentication\\AllowADTokenLogin", "1"},
      {"Authentication\\AllowADUserLogin", "1"},
      {"Authentication\\AllowADUPLogin", "1"},
      {"Authentication\\AllowInternalLogin", "1"},
  };
  for (const auto& s : kFirstSettings) {
    int rc = SetSettingString(kLiveEnvironmentName, kServerApplicationName, s.path, s.value);
    if (rc != FR_OK) return rc;
  }
  return FR_OK;
}

// ---- Diagnostics ----------------------------------------------------------------------

void PrintConfigRoot() {
  if (g_root == nullptr) {
    PrintTag("No torvane", 0);
    return;
  }
  PrintTag("Torvane", 1);
  PrintEnvironments(g_root.get());
  PrintTag("Torvane", -1);
}

void PrintEnvironments(const TorvaneStructure* root) {
  if (root == nullptr) return;
  for (const EnvironmentStruct& env : root->envs) PrintEnvironment(&env);
}

void PrintEnvironment(const EnvironmentStruct* env) {
  if (env == nullptr) return;
  PrintTag(env->name.c_str(), 1);
  for (const ApplicationStruct& app : env->apps) PrintApplication(&app);
  PrintTag(env->name.c_str(), -1);
}

void PrintApplication(const ApplicationStruct* app) {
  if (app == nullptr) return;
  PrintTag(app->name.c_str(), 1);
  if (app->configRoot != nullptr) {
    PrintTag("CONFIGURATION", 1);
    PrintParamTree(app->configRoot);
    PrintTag("CONFIGURATION", -1);
  }
  if (app->permRoot != nullptr) {
    PrintTag("PERMISSION", 1);
    PrintParamTree(app->permRoot);
    PrintTag("PERMISSION", -1);
  }
  PrintTag(app->name.c_str(), -1);
}

void LogConfigRoot(const char* fileName) {
  if (fileName == nullptr || fileName[0] == '\0') return;
  // The old file is deleted so the tee starts fresh; each return path below resets the tee to
  // null.
  DeleteFile(fileName);
  SetLogTeeFileName(fileName);
  if (g_root == nullptr) {
    WriteLog(0, "Torvane is NULL");
    SetLogTeeFileName(nullptr);
    return;
  }
  WriteLog(0, "Torvane has %d envs", static_cast<int>(g_root->envs.size()));
  int i = 0;
  for (const EnvironmentStruct& env : g_root->envs) {
    WriteLog(0, "Env %d is >%s< with %d apps", i++, env.name.c_str(), static_cast<int>(env.apps.size()));
    for (const ApplicationStruct& app : env.apps) {
      WriteLog(0, "*** APPLICATION %s ***", app.name.c_str());
      // A missing tree is logged as UID 0 and its dump is skipped.
      WriteLog(0, "Config=%u", app.configRoot != nullptr ? app.configRoot->header.uid : 0u);
      if (app.configRoot != nullptr) LogParamTree(app.configRoot->header.uid, 1);
      WriteLog(0, "perm=%u", app.permRoot != nullptr ? app.permRoot->header.uid : 0u);
      if (app.permRoot != nullptr) LogParamTree(app.permRoot->header.uid, 1);
    }
  }
  SetLogTeeFileName(nullptr);
}
