// The configuration handlers (6614-6624) and the four setting handlers no
// message reaches: each reads its arguments in the message's order, checks
// the caller's rights, calls one configuration store operation and replies.
// Requests layer: calls the handler conventions, the configuration store
// (model, settings API, blocks, server lists, file writers), the node
// registry, the wire primitives and the log.
#include "requests/config_handlers.h"

#include <cstdint>
#include <new>
#include <string>
#include <vector>

#include "config/config_blocks.h"
#include "config/config_model.h"
#include "config/param_tree.h"
#include "config/server_lists.h"
#include "config/settings_api.h"
#include "config/settings_files_write.h"
#include "foundation/log/ring_log.h"
#include "foundation/result_codes.h"
#include "foundation/uid/node_registry.h"
#include "foundation/util/util.h"
#include "foundation/wire/wire.h"
#include "requests/handler_conventions.h"

namespace {

using OptText = std::optional<std::string>;

// The names of `items` (each a record with a `name`) joined with "\n" between
// two names and none after the last, as the two name lists send them. False
// when memory runs out.
template <class Records>
bool JoinNamesBetween(const Records& items, std::string& out) {
  try {
    size_t total = 0;
    for (const auto& r : items) total += r.name.size() + 1;
    out.clear();
    out.reserve(total);
    bool first = true;
    for (const auto& r : items) {
      if (!first) out += '\n';
      out += r.name;
      first = false;
    }
  } catch (const std::bad_alloc&) {
    out.clear();
    return false;
  }
  return true;
}

}  // namespace

// ---- 6614 --------------------------------------------------------------------

// The root's environment names in their order, "\n" between them; 0 and the
// empty text without a root or environments; 1 when memory fails.
int IPGetEnvNameList(Request& rq) {
  const int sock = rq.sock;
  const TorvaneStructure* root = GetConfigRoot();
  std::string text;
  if (root != nullptr && !JoinNamesBetween(root->envs, text)) {
    if (!SendReplyStatus(sock, FR_NO_MEMORY))
      WriteLog(1, "IPGetEnvNameList:Error sending error message to client");
    return FR_NO_MEMORY;
  }
  if (!SendReplyText(sock, text)) {
    WriteLog(1, "IPGetEnvNameList:Error sending environment name list to client");
    return FR_COMMS_ERROR;
  }
  return FR_OK;
}

// ---- 6615, 6616 ----------------------------------------------------------------

// Adds an environment (admins only). An absent name or a failed read ends
// the request without a reply.
int IPAddEnvironment(Request& rq) {
  const int sock = rq.sock;
  ArgumentValues a;  // name
  if (ReadArguments(sock, kIPAddEnvironmentArguments, a) != FR_OK) return FR_COMMS_ERROR;
  const int rc = IsCurrentUserAdmin() ? AddEnvironment(a.TextOrNull(0)) : FR_PERMISSION_DENIED;
  if (!SendReplyStatus(sock, rc))
    WriteLog(1, "IPAddEnvironment:Unable to send status of AddEnvironment to client");
  return rc;
}

// Adds an application to an environment (admins only). Both names are read,
// the second also when the first failed (the reader reads on after a refused
// environment name, as its declaration says); either absent ends the request.
int IPAddApplicationToEnvironment(Request& rq) {
  const int sock = rq.sock;
  ArgumentValues a;  // environment, application
  if (ReadArguments(sock, kIPAddApplicationToEnvironmentArguments, a) != FR_OK) return FR_COMMS_ERROR;
  const int rc = IsCurrentUserAdmin() ? AddApplicationToEnvironment(a.TextOrNull(0), a.TextOrNull(1))
                                      : FR_PERMISSION_DENIED;
  if (!SendReplyStatus(sock, rc))
    WriteLog(1, "IPAddApplicationToEnvironment:Unable to send result to client");
  return rc;
}

// ---- 6617 ------------------------------------------------------------------------

// Sends an application's transport block. The version test comes before the
// lookups; a non-zero time stamp not older than the application's time word
// (signed) gets 5; a stamp that could not be read counts as 0 (the reader
// reads on after it, as the declaration says).
int IPGetApp(Request& rq) {
  const int sock = rq.sock;
  ArgumentValues a;  // version wanted, time stamp, environment, application
  if (ReadArguments(sock, kIPGetAppArguments, a) != FR_OK) return FR_COMMS_ERROR;
  const int32_t versionWanted = a.Word(0);
  const int32_t timeStamp = a.Word(1);
  const OptText& envName = a.Text(2);
  const OptText& appName = a.Text(3);

  int rc = FR_OK;
  std::vector<unsigned char> block;
  if (versionWanted != kTransportVersion) {
    rc = FR_INVALID_VERSION;
  } else if (EnvironmentStruct* env = FindEnvironment(envName->c_str()); env == nullptr) {
    WriteLog(1, "IPGetApp:Cannot find environment >%s<", envName->c_str());
    rc = FR_ENV_NOT_FOUND;
  } else if (const ApplicationStruct* app = FindApplication(env, appName->c_str()); app == nullptr) {
    WriteLog(1, "IPGetApp:Cannot find app >%s< in environment >%s", appName->c_str(),
             envName->c_str());
    rc = FR_APP_NOT_FOUND;
  } else if (timeStamp != 0 && ClientCopyIsCurrent(timeStamp, app->header.timeStamp)) {
    rc = FR_CLIENT_CURRENT;
  } else if (ConvertAppToTransportBlock(app, block) != FR_OK) {
    WriteLog(1, "IPGetApp:Unable to create transport block for application");
    rc = FR_NO_MEMORY;
  }

  if (rc != FR_OK) {
    if (!SendReplyStatus(sock, rc)) WriteLog(1, "IPGetApp:Error sending app data to client");
    return rc;
  }
  if (!SendReplyVersionedBlock(sock, block)) WriteLog(1, "IPGetApp:Error sending app data to client");
  return FR_OK;
}

// ---- 6618 -------------------------------------------------------------------------

// The application names of one environment in its sorted order, "\n" between
// them. An absent name or a failed read is logged and answered as a name that
// is not found (17): the reader goes on after any failure of it.
int IPGetAppNameListForEnv(Request& rq) {
  const int sock = rq.sock;
  ArgumentValues a;  // environment
  ReadArguments(sock, kIPGetAppNameListForEnvArguments, a);
  const OptText& envName = a.Text(0);
  const EnvironmentStruct* env = envName ? FindEnvironment(envName->c_str()) : nullptr;
  if (env == nullptr) {
    if (!SendReplyStatus(sock, FR_ENV_NOT_FOUND))
      WriteLog(1, "IPGetAppNameListForEnv:Unable to send env not found message to client");
    return FR_ENV_NOT_FOUND;
  }
  std::string text;
  if (!JoinNamesBetween(env->apps, text)) {
    size_t size = 0;
    for (const ApplicationStruct& a : env->apps) size += a.name.size() + 1;
    WriteLog(1, "IPGetAppNameListForEnv:Unable to allocate %d bytes for buffer",
             static_cast<int>(size));
    if (!SendReplyStatus(sock, FR_NO_MEMORY))
      WriteLog(1, "IPGetAppNameListForEnv:Unable to send no memory error to client");
    return FR_NO_MEMORY;
  }
  if (!SendReplyText(sock, text)) {
    WriteLog(1, "IPGetAppNameListForEnv:Unable to send app name list to client");
    return FR_COMMS_ERROR;
  }
  return FR_OK;
}

// ---- 6619 --------------------------------------------------------------------------

// Sets a STRING setting from text (admins only). An absent environment name
// means "Live"; an empty one is looked up as it stands (17).
int IPSetParamValueFromString(Request& rq) {
  const int sock = rq.sock;
  ArgumentValues a;  // environment, application, path, value
  if (ReadArguments(sock, kIPSetParamValueFromStringArguments, a) != FR_OK) return FR_COMMS_ERROR;
  const int rc = IsCurrentUserAdmin()
                     ? SetSettingString(a.Text(0) ? a.TextOrNull(0) : kLiveEnvironmentName, a.TextOrNull(1),
                                        a.TextOrNull(2), a.TextOrNull(3))
                     : FR_PERMISSION_DENIED;
  if (!SendReplyStatus(sock, rc))
    WriteLog(1, "IPSetParamValueFromString:Failed to send status of set value to client");
  return rc;
}

// ---- 6620 ---------------------------------------------------------------------------

// One parameter node's own block, found by UID. The time stamp is read and
// not used; a wrong version is refused with 2, like UID 0.
int IPGetParamTreeNode(Request& rq) {
  const int sock = rq.sock;
  ArgumentValues a;  // UID, version wanted, time stamp
  if (ReadArguments(sock, kIPGetParamTreeNodeArguments, a) != FR_OK) return FR_COMMS_ERROR;
  const uint32_t uid = a.UWord(0);
  const int32_t versionWanted = a.Word(1);

  if (uid == 0 || versionWanted != kTransportVersion) {
    if (!SendReplyStatus(sock, FR_INVALID_PARAMETER))
      WriteLog(1, "IPGetParamTreeNode:Unable to send invalid param message to client");
    return FR_INVALID_PARAMETER;
  }
  NodeHeader* header = GetNodeByUID(uid);
  if (header == nullptr) {
    if (!SendReplyStatus(sock, FR_NODE_NOT_FOUND))
      WriteLog(1, "IPGetParamTreeNode:Error sending node not found message to client");
    return FR_NODE_NOT_FOUND;
  }
  if (header->kind != NODE_KIND_PARAM_NODE) {
    if (!SendReplyStatus(sock, FR_WRONG_NODE_KIND))
      WriteLog(1, "IPGetParamTreeNode:Error sending node not found message to client");
    return FR_WRONG_NODE_KIND;
  }
  std::vector<unsigned char> block;
  if (ConvertParamTreeNodeToTransportBlock(RecordFromHeader<ParamTreeNode>(header), block) !=
      FR_OK) {
    if (!SendReplyStatus(sock, FR_NO_MEMORY))
      WriteLog(1, "IPGetParamTreeNode:Error sending no memory message to client");
    return FR_NO_MEMORY;
  }
  if (!SendReplyVersionedBlock(sock, block))
    WriteLog(1, "IPGetParamTreeNode:Error sending node transport block to client");
  return FR_OK;
}

// ---- 6621 ----------------------------------------------------------------------------

// Deletes a setting by UID with its subtree and saves its application's file
// (admins only).
int IPDeleteSetting(Request& rq) {
  const int sock = rq.sock;
  ArgumentValues a;  // UID, environment, application
  if (ReadArguments(sock, kIPDeleteSettingArguments, a) != FR_OK) return FR_COMMS_ERROR;
  const int rc = IsCurrentUserAdmin() ? DeleteSetting(a.UWord(0), a.TextOrNull(1), a.TextOrNull(2), true)
                                      : FR_PERMISSION_DENIED;
  if (!SendReplyStatus(sock, rc))
    WriteLog(1, "IPDeleteSetting:Unable to put result of delete setting to client");
  return rc;
}

// ---- 6622 ----------------------------------------------------------------------------

// A parameter tree's block. Absent names go to the store, which takes an
// absent or empty environment as "Live".
int IPGetParamTree(Request& rq) {
  const int sock = rq.sock;
  ArgumentValues a;  // environment, application, path, isPerm, getSiblings, version wanted, time stamp
  if (ReadArguments(sock, kIPGetParamTreeArguments, a) != FR_OK) return FR_COMMS_ERROR;
  std::vector<unsigned char> block;
  const int rc = GetParamTreeTransportBlock(a.TextOrNull(0), a.TextOrNull(1), a.TextOrNull(2), a.Word(3),
                                            a.Word(4), a.Word(5), a.UWord(6), block);
  if (rc == FR_OK) {
    if (!SendReplyVersionedBlock(sock, block))
      WriteLog(1, "IPGetParamTreeNode:Error sending node transport block to client");
  } else if (!SendReplyStatus(sock, rc)) {
    WriteLog(1, "IPGetParamTreeNode:Error sending no error code to client");
  }
  return rc;
}

// ---- 6623, 6624 ------------------------------------------------------------------------

// Deletes an application of an environment (admins only; the names' validity
// is tested first). On success its cached servers are emptied and env.xml is
// rewritten, whose code is the reply; the settings file stays on disk.
int IPDeleteApplication(Request& rq) {
  const int sock = rq.sock;
  ArgumentValues a;  // environment, application
  if (ReadArguments(sock, kIPDeleteApplicationArguments, a) != FR_OK) return FR_COMMS_ERROR;
  const OptText& envName = a.Text(0);
  const OptText& appName = a.Text(1);

  int rc = FR_OK;
  const char* sendFailure = "IPDeleteApplication:Unable to send result of delete application to client";
  if (!envName || envName->empty() || !appName || appName->empty() ||
      EqualsNoCase(*appName, kServerApplicationName)) {
    rc = FR_INVALID_PARAMETER;
    sendFailure = "IPDeleteApplication:Unable to send invalid param message to client";
  } else if (!IsCurrentUserAdmin()) {
    rc = FR_PERMISSION_DENIED;
  } else if (EnvironmentStruct* env = FindEnvironment(envName->c_str()); env == nullptr) {
    rc = FR_ENV_NOT_FOUND;
    sendFailure = "IPDeleteApplication:Unable to send environment not found message to client";
  } else {
    rc = DeleteApplication(env, appName->c_str());
    if (rc == FR_OK) {
      FreeServerListEntries(FindServerList(envName->c_str(), appName->c_str(), false));
      std::string envXml;
      rc = GetEnvMasterFileName(envXml);
      if (rc == FR_OK) rc = WriteEnvironmentMasterFile(envXml.c_str());
    }
  }
  if (!SendReplyStatus(sock, rc)) WriteLog(1, "%s", sendFailure);
  return rc;
}

// Deletes an environment with its applications and rewrites env.xml (admins
// only; "Live", absent and empty names are refused with 2 first).
int IPDeleteEnvironment(Request& rq) {
  const int sock = rq.sock;
  ArgumentValues a;  // name
  if (ReadArguments(sock, kIPDeleteEnvironmentArguments, a) != FR_OK) return FR_COMMS_ERROR;
  const OptText& name = a.Text(0);
  if (!name || name->empty() || EqualsNoCase(*name, kLiveEnvironmentName)) {
    if (!SendReplyStatus(sock, FR_INVALID_PARAMETER))
      WriteLog(1, "IPDeleteEnvironment:Unable to send invalid param message to client");
    return FR_INVALID_PARAMETER;
  }
  const int rc = IsCurrentUserAdmin() ? DeleteEnvironment(name->c_str(), true) : FR_PERMISSION_DENIED;
  if (!SendReplyStatus(sock, rc))
    WriteLog(1, "IPDeleteEnvironment:Unable to send result of delete environment to client");
  return rc;
}

// ---- Handlers that no message reaches ------------------------------------------------

// Creates a setting with a typed value (admins only).
int IPAddSetting(Request& rq) {
  const int sock = rq.sock;
  // environment, application, path, isPerm, type, array count, value size, value
  ArgumentValues a;
  if (ReadArguments(sock, kIPAddSettingArguments, a) != FR_OK) {
    return a.Status(7) == WIRE_NO_MEMORY ? FR_NO_MEMORY : FR_COMMS_ERROR;
  }
  const std::vector<unsigned char>& value = a.Block(7);
  const int rc = IsCurrentUserAdmin()
                     ? AddSetting(a.TextOrNull(0), a.TextOrNull(1), a.TextOrNull(2), a.Word(3), a.UWord(4),
                                  a.Word(5), value.empty() ? nullptr : value.data(), value.size())
                     : FR_PERMISSION_DENIED;
  if (!SendReplyStatus(sock, rc)) WriteLog(1, "IPAddSetting:Unable to send result to client");
  return rc;
}

// Adds a number to an integer setting (no rights check, but for the server's
// own application: admins only). An absent environment name means "Live".
int IPIncrementParamValue(Request& rq) {
  const int sock = rq.sock;
  ArgumentValues a;  // environment, application, path, number
  if (ReadArguments(sock, kIPIncrementParamValueArguments, a) != FR_OK) return FR_COMMS_ERROR;
  const char* env = a.Text(0) ? a.TextOrNull(0) : kLiveEnvironmentName;
  const int rc = IsServerApplication(env, a.TextOrNull(1)) && !IsCurrentUserAdmin()
                     ? static_cast<int>(FR_PERMISSION_DENIED)
                     : AddToSettingInt(env, a.TextOrNull(1), a.TextOrNull(2), a.Word(3));
  if (!SendReplyStatus(sock, rc))
    WriteLog(1, "IPIncrementParamValue:Failed to send status of increment value to client");
  return rc;
}
