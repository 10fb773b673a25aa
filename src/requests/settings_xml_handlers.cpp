// The settings-file, schema and server-list XML handlers (6642-6647, 6653,
// 6656, 6657, 6675, 6676): whole texts between clients and the configuration
// store's files, with the rights checks, the logon-method refresh and the
// schema directory listing.
// Requests layer: calls the handler conventions, the configuration store (its
// files read aside through the unread-reply hold), the logon settings, the
// wire, the utilities, the log and the directory listing.
#include "requests/settings_xml_handlers.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config/config_model.h"
#include "config/server_lists.h"
#include "config/settings_api.h"
#include "config/settings_exchange.h"
#include "config/settings_files_write.h"
#include "foundation/log/ring_log.h"
#include "foundation/result_codes.h"
#include "foundation/util/util.h"
#include "foundation/wire/wire.h"
#include "platform/fs.h"
#include "sessions/connection_table.h"
#include "sessions/logon_settings.h"
#include "requests/handler_conventions.h"
#include "requests/unread_reply_bytes.h"

namespace {

using OptText = std::optional<std::string>;

constexpr char kSchemaSuffix[] = ".xsd";
constexpr size_t kSchemaSuffixLength = sizeof(kSchemaSuffix) - 1;

const char* OrNull(const OptText& text) { return text ? text->c_str() : nullptr; }

// Sends a store code alone, logging `failure` when the send falls short.
void SendCode(int sock, int code, const char* failure) {
  if (!SendReplyStatus(sock, code)) WriteLog(1, "%s", failure);
}

// The reply of the whole-file requests 6645 and 6646: `code` alone when it is
// not 0 (the file's path could not be had), else the file at `path` read on
// the writer thread between its writes, and its code alone when that is not
// 0, else 0 and the text, each failed send logged with its message. The read
// is a wait, after which the logon is the one thing to hold again (the wait
// fails when it ended: nothing is sent, and the code is 0). The file's bytes
// are held against the bounds of replies not yet read before any of them is
// read (1 in its place when they pass) until it has gone out.
int SendFileReply(int sock, const char* what, int code, const std::string& path, const char* failReason,
                  const char* failOk, const char* failText) {
  UnreadReplyHold hold(GetCurrentLogonUID());
  StoreFileRead read;
  if (code == FR_OK) {
    if (!ReadStoreFileForReply(hold, path, what, &read)) return FR_OK;
    code = read.code;
  }
  if (code != FR_OK) {
    SendCode(sock, code, failReason);
    return code;
  }
  if (!SendReplyStatus(sock, FR_OK)) {
    WriteLog(1, "%s", failOk);
    return code;
  }
  const WireStatus sent = SendOwnedString(sock, WireText(read.text));
  if (sent != WIRE_OK) WriteLog(1, failText, static_cast<int>(sent));
  return code;
}

// True for a schema file name the list may carry: more than the ".xsd"
// suffix, which it ends in exactly, and no control byte (the list is lines of
// text, so a line feed inside a name would split it).
bool IsListableSchemaName(const std::string& name) {
  if (name.size() <= kSchemaSuffixLength) return false;
  if (name.compare(name.size() - kSchemaSuffixLength, kSchemaSuffixLength, kSchemaSuffix) != 0)
    return false;
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7F) return false;
  }
  return true;
}

}  // namespace

// ---- The schema list ------------------------------------------------------------------

std::string BuildSchemaList(const std::string& schemasDir) {
  std::string text;
  std::vector<std::string> names;
  if (!ListDirectory(schemasDir, names)) return text;
  for (const std::string& name : names) {
    if (!IsListableSchemaName(name)) continue;
    // The file itself decides (a link is followed): directories and
    // whatever else is not a regular file are passed over.
    FileStatus status;
    if (!GetFileStatus(schemasDir + name, status) || !status.isRegular) continue;
    text.append(name, 0, name.size() - kSchemaSuffixLength);
    text += '\n';
    if (text.size() > kSchemaListLimit) break;
  }
  return text;
}

// ---- 6642, 6653, 6643 -----------------------------------------------------------------

// Records an application's schema version, adding the application when the
// environment lacks it (admins only).
int IPSetApplicationSchemaVersion(Request& rq) {
  const int sock = rq.sock;
  ArgumentValues a;  // environment, application, version
  if (ReadArguments(sock, kIPSetApplicationSchemaVersionArguments, a) != FR_OK) return FR_COMMS_ERROR;
  const int rc = IsCurrentUserAdmin()
                     ? SetSchemaVersion(a.TextOrNull(0), a.TextOrNull(1), a.TextOrNull(2))
                     : FR_PERMISSION_DENIED;
  SendCode(sock, rc, "IPSetApplicationSchema:Error sending result to client");
  return rc;
}

// Stores a schema file (admins only).
int IPSetApplicationSchema(Request& rq) {
  const int sock = rq.sock;
  ArgumentValues a;  // application, version, text
  if (ReadArguments(sock, kIPSetApplicationSchemaArguments, a) != FR_OK) return FR_COMMS_ERROR;
  const int rc = IsCurrentUserAdmin()
                     ? SetApplicationSchema(a.TextOrNull(0), a.TextOrNull(1), a.TextOrNull(2))
                     : FR_PERMISSION_DENIED;
  SendCode(sock, rc, "IPSetApplicationSchema:Error sending result to client");
  return rc;
}

// Sends a schema file's text.
int IPGetApplicationSchema(Request& rq) {
  const int sock = rq.sock;
  ArgumentValues a;  // application, version
  if (ReadArguments(sock, kIPGetApplicationSchemaArguments, a) != FR_OK) return FR_COMMS_ERROR;
  std::string text;
  const int rc = GetApplicationSchema(a.TextOrNull(0), a.TextOrNull(1), text);
  if (!SendReplyStatus(sock, rc) || rc != FR_OK) return rc;
  if (SendString(sock, text) != WIRE_OK)
    WriteLog(1, "IPGetApplicationSchema:Error sending schema to client");
  return rc;
}

// ---- 6644 ------------------------------------------------------------------------------

// Sends the names of the schema files, each followed by "\n".
int IPGetSchemaList(Request& rq) {
  const int sock = rq.sock;
  const TorvaneStructure* root = GetConfigRoot();
  std::string text;
  if (root != nullptr) {
    std::string dir = root->homeDir;
    AppendBackslash(dir);
    dir += kSchemasDirectoryName;
    dir += '/';
    text = BuildSchemaList(dir);
  }
  if (!SendReplyText(sock, text)) {
    WriteLog(1, "IPGetSchemaList:Error sending result to client");
    return FR_COMMS_ERROR;
  }
  return FR_OK;
}

// ---- 6645, 6646, 6647 --------------------------------------------------------------------

// Sends env.xml whole.
int IPGetMasterEnvXML(Request& rq) {
  const int sock = rq.sock;
  std::string path;
  const int rc = GetEnvMasterFileName(path);
  return SendFileReply(sock, "IPGetMasterEnvXML", rc, path, "IPGetMasterEnvXML:Unable to send fail reason to client",
                       "IPGetMasterEnvXML:Unable to send ok message to client",
                       "IPGetMasterEnvXML:Unable to send xml to client (%d)");
}

// Sends an application's settings file whole, found by name whether or not
// the store holds that application.
int IPGetEnvAppXML(Request& rq) {
  const int sock = rq.sock;
  ArgumentValues a;  // environment, application
  if (ReadArguments(sock, kIPGetEnvAppXMLArguments, a) != FR_OK) return FR_COMMS_ERROR;
  std::string path;
  const int rc = GetApplicationXMLFileName(a.TextOrNull(0), a.TextOrNull(1), path);
  return SendFileReply(sock, "IPGetEnvAppXML", rc, path, "IPGetEnvAppXML:Unable to send fail reason to client",
                       "IPGetEnvAppXML:Unable to send ok message to client",
                       "IPGetEnvAppXML:Unable to send xml to client (%d)");
}

// Replaces the settings file of an application the environment holds and
// reloads it (callers who may configure that application). New settings of
// the server's own application in "Live" change the allowed logon methods at
// once: also when only the file could not be written (14, 15), since the
// store holds them then.
int IPSetEnvAppXML(Request& rq) {
  const int sock = rq.sock;
  ArgumentValues a;  // environment, application, text
  if (ReadArguments(sock, kIPSetEnvAppXMLArguments, a) != FR_OK) return FR_COMMS_ERROR;
  const OptText& envName = a.Text(0);
  const OptText& appName = a.Text(1);
  const OptText& text = a.Text(2);
  int rc = FR_PERMISSION_DENIED;
  if (CurrentUserMayConfigure(OrNull(envName), OrNull(appName))) {
    rc = SetApplicationXML(OrNull(envName), OrNull(appName), OrNull(text));
    const bool held = rc == FR_OK || rc == FR_CANNOT_OPEN_FILE || rc == FR_WRITE_FAILED;
    if (held && EqualsNoCase(*envName, kLiveEnvironmentName) && EqualsNoCase(*appName, kServerApplicationName)) {
      ReadAuthenticationSettings();
    }
  }
  if (!SendReplyStatus(sock, rc))
    WriteLog(1, "IPSetEnvAppXML:Error sending result (%d) to client", rc);
  return rc;
}

// ---- 6656, 6657 ----------------------------------------------------------------------------

// Sends an environment's description (a null string when it has none).
int IPGetEnvDescription(Request& rq) {
  const int sock = rq.sock;
  ArgumentValues a;  // environment
  if (ReadArguments(sock, kIPGetEnvDescriptionArguments, a) != FR_OK) return FR_COMMS_ERROR;
  const EnvironmentStruct* env = FindEnvironment(a.TextOrNull(0));
  if (env == nullptr) {
    SendCode(sock, FR_ENV_NOT_FOUND,
             "IPGetEnvDescription:Error sending environment not found result to client");
    return FR_ENV_NOT_FOUND;
  }
  if (!SendReplyStatus(sock, FR_OK)) {
    WriteLog(1, "IPGetEnvDescription:Error sending OK message to client");
    return FR_COMMS_ERROR;
  }
  if (SendString(sock, env->description) != WIRE_OK)
    WriteLog(1, "IPGetEnvDescription:Error sending environment description to client");
  return FR_OK;
}

// Sets or clears an environment's description and rewrites env.xml (admins
// only). A description that env.xml could not carry as XML text (not UTF-8,
// or a control byte XML forbids) is refused with 2 before anything changes,
// so that env.xml stays readable at the next start.
int IPSetEnvDescription(Request& rq) {
  const int sock = rq.sock;
  ArgumentValues a;  // environment, description
  if (ReadArguments(sock, kIPSetEnvDescriptionArguments, a) != FR_OK) return FR_COMMS_ERROR;
  const OptText& envName = a.Text(0);
  OptText& description = a.Text(1);
  if (!IsCurrentUserAdmin()) {
    SendCode(sock, FR_PERMISSION_DENIED, "IPSetEnvDescription:Error sending result to client");
    return FR_PERMISSION_DENIED;
  }
  if (description && !IsValidXmlText(*description)) {
    WriteLog(1, "IPSetEnvDescription:Description is not valid XML text");
    SendCode(sock, FR_INVALID_PARAMETER, "IPSetEnvDescription:Error sending result to client");
    return FR_INVALID_PARAMETER;
  }
  EnvironmentStruct* env = FindEnvironment(OrNull(envName));
  if (env == nullptr) {
    SendCode(sock, FR_ENV_NOT_FOUND,
             "IPSetEnvDescription:Error sending environment not found message to client");
    return FR_ENV_NOT_FOUND;
  }
  env->description = std::move(description);
  std::string path;
  int rc = GetEnvMasterFileName(path);
  if (rc == FR_OK) rc = WriteEnvironmentMasterFile(path.c_str());
  SendCode(sock, rc, "IPSetEnvDescription:Error sending result to client");
  return rc;
}

// ---- 6675, 6676 ----------------------------------------------------------------------------

// Sends an application's SERVERLIST subtree as XML text. The sends are not
// tested: the reply is the last thing the request does.
int IPGetAppServerListXML(Request& rq) {
  const int sock = rq.sock;
  ArgumentValues a;  // environment, application
  if (ReadArguments(sock, kIPGetAppServerListXMLArguments, a) != FR_OK) return FR_COMMS_ERROR;
  int rc = FR_OK;
  const OptText text = GetServerListXML(a.TextOrNull(0), a.TextOrNull(1), rc);
  if (rc == FR_OK) {
    (void)SendReplyText(sock, text);
  } else {
    (void)SendReplyStatus(sock, rc);
  }
  return rc;
}

// Replaces an application's SERVERLIST with the client's and reloads the
// application (admins only).
int IPSetAppServerListXML(Request& rq) {
  const int sock = rq.sock;
  ArgumentValues a;  // environment, application, text
  if (ReadArguments(sock, kIPSetAppServerListXMLArguments, a) != FR_OK) return FR_COMMS_ERROR;
  if (!IsCurrentUserAdmin()) {
    SendCode(sock, FR_PERMISSION_DENIED,
             "IPSetAppServerListXML:Error sending permission denied to client");
    return FR_PERMISSION_DENIED;
  }
  const int rc = SetAppServerListXML(nullptr, a.TextOrNull(0), a.TextOrNull(1), a.TextOrNull(2));
  SendCode(sock, rc, "IPSetAppServerListXML:Error sending result to client");
  return rc;
}
