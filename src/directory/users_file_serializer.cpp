// The USER serialiser: the USER element (AppendUserXML, WriteUserXML) and
// its settings block (AppendUserDataXML, AppendXMLNodeTree and their FILE
// forms), the text of a per-user file with the refusals of a record no save
// may write, and the per-user file's name and path. Makes text only: writes
// no file of the store.
// Directory layer: calls the user records, the users tree, the XML toolkit,
// the utilities, the result codes and the log.
#include "directory/users_files.h"
#include "directory/users_files_private.h"

#include <cstdio>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "directory/user_settings.h"
#include "directory/users_tree.h"
#include "foundation/log/ring_log.h"
#include "foundation/result_codes.h"
#include "foundation/util/util.h"
#include "foundation/xml/xml_escape.h"
#include "foundation/xml/xml_node_walk.h"
#include "foundation/xml/xml_tree.h"
#include "foundation/xml/xml_writer.h"

using namespace users_files_detail;

namespace {

std::string UserFileName(UID uid) {
  std::string name;
  AppendUserFileName(name, uid);
  return name;
}

void AppendDecimal(std::string& out, int32_t value) {
  char buf[16];
  int n = snprintf(buf, sizeof buf, "%d", value);
  out.append(buf, static_cast<size_t>(n));
}

// True for a name the users reader reads back as an element or attribute
// name: exact for ASCII (letters, '_' or ':' first; then also digits, '-',
// '.'), bytes of 0x80 and above allowed when the whole is valid UTF-8.
bool IsWritableXMLName(std::string_view name) {
  if (name.empty() || !IsValidXmlText(name)) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    if (c >= 0x80) continue;
    const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == ':';
    const bool other = (c >= '0' && c <= '9') || c == '-' || c == '.';
    if (!letter && !(i > 0 && other)) return false;
  }
  return true;
}

// Appends one text element "<name>escaped</name>\n". False when the text is
// not valid XML text.
bool AppendTextElement(std::string& out, const char* name, std::string_view text) {
  if (!IsValidXmlText(text)) return false;
  AppendXMLTextElement(out, name, text);
  return true;
}

// The node list (with following siblings) as the settings block writes it.
int AppendNodeList(const XMLNode* node, int depth, std::string& out) {
  NodeWalk walk;
  return StepNodeWalk(walk, node, true, UsersFileNodeStart{out, depth}, UsersFileNodeEnd{out}, [] { return false; });
}

}  // namespace

namespace users_files_detail {

int UsersFileNodeStart::operator()(const XMLNode* n, size_t openCount) const {
  const bool inPieces = walk != nullptr && n->value && n->value->size() > pieceBytes;
  if (!inPieces || walk->nextTextAt == 0) {
    if (!IsWritableXMLName(n->name)) {
      WriteLog(0, "Cannot write settings node >%s< as its name is not an XML name", n->name.c_str());
      return FR_INVALID_PARAMETER;
    }
    if (depth + static_cast<int>(openCount) > kMaxUserDataDepth) {
      WriteLog(0, "Cannot write settings node >%s< as it is nested too deeply", n->name.c_str());
      return FR_INVALID_PARAMETER;
    }
    out.push_back('<');
    out.append(n->name);
    for (const XMLAttribute& a : n->attributes) {
      if (!IsWritableXMLName(a.name) || !IsValidXmlText(a.value)) {
        WriteLog(0, "Cannot write an attribute of settings node >%s<", n->name.c_str());
        return FR_INVALID_PARAMETER;
      }
      out.push_back(' ');
      out.append(a.name);
      out.append("=\"");
      AppendXMLAttributeEscaped(out, a.value);
      out.push_back('"');
    }
    out.push_back('>');
  }
  if (n->value) {
    bool valid = true;
    if (inPieces) {
      // A long text: a piece at each call.
      valid = AppendTextPiece(out, *n->value, walk->nextTextAt, pieceBytes, true);
      if (valid && walk->nextTextAt < n->value->size()) return kWalkPausedInText;
      walk->nextTextAt = 0;
    } else if ((valid = IsValidXmlText(*n->value))) {
      AppendXMLEscaped(out, *n->value);
    }
    if (!valid) {
      WriteLog(0, "Cannot write settings node >%s< as its text is not valid XML text", n->name.c_str());
      return FR_INVALID_PARAMETER;
    }
  }
  out.push_back('\n');
  return FR_OK;
}

int UsersFileNodeEnd::operator()(const XMLNode* n) const {
  out.append("</");
  out.append(n->name);
  out.append(">\n");
  return FR_OK;
}

// "%08X" of the value.
void AppendHex8(std::string& out, uint32_t value) {
  static const char kDigits[] = "0123456789ABCDEF";
  char buf[8];
  for (int i = 7; i >= 0; --i, value >>= 4) buf[i] = kDigits[value & 0xF];
  out.append(buf, 8);
}

int WriteBuffer(FILE* fp, const std::string& text) {
  if (text.empty()) return FR_OK;
  return fwrite(text.data(), 1, text.size(), fp) == text.size() ? FR_OK : FR_WRITE_FAILED;
}

// Room for a user file's main fields beside what its settings hold.
constexpr size_t kUserFileRoomBeyondSettings = 4096;

// The record's per-user file text, refusing a record the save must not
// write. 0, 2, 15 (a file of a skipped user).
int BuildUserFile(const UserStruct* user, std::string& text) {
  if (user == nullptr) return FR_INVALID_PARAMETER;
  if (user->header.uid == kNoUID) {
    WriteLog(0, "Cannot write the users file of >%s< as it has no UID", NameForLog(user));
    return FR_INVALID_PARAMETER;
  }
  if (g_protectedUIDs.count(user->header.uid) != 0) {
    WriteLog(0, "Not rewriting the users file %08X.xml of >%s< as it holds a user skipped at the last load",
             user->header.uid, NameForLog(user));
    return FR_WRITE_FAILED;
  }
  text.clear();
  // Room for a file of long settings is taken once, not doubled a step at a
  // time with the text moved at each step: the settings' names and texts,
  // and a quarter more for their tags and escapes (more grows as usual).
  const size_t settings = SettingsTreeBytes(user->USERDATA);
  const size_t room = kUserFileRoomBeyondSettings + settings + settings / 4;
  if (room > text.capacity()) text.reserve(room);
  return AppendUserXML(user, text);
}

// The name of a per-user file within users/: "%08X.xml".
void AppendUserFileName(std::string& out, UID uid) {
  char name[16];
  snprintf(name, sizeof name, "%08X.xml", uid);
  out.append(name);
}

const char* NameForLog(const UserStruct* user) { return user && user->USERNAME ? user->USERNAME->c_str() : ""; }

}  // namespace users_files_detail

std::string UserFilePath(const std::string& home, UID uid) { return home + kUsersDirectoryName + UserFileName(uid); }

// ---- Writers ---------------------------------------------------------------------------------

int AppendXMLNodeTree(const XMLNode* node, int depth, std::string& out) {
  if (node == nullptr) return FR_OK;
  const size_t mark = out.size();
  int rc = FR_OK;
  try {
    rc = AppendNodeList(node, depth, out);
  } catch (const std::bad_alloc&) {
    rc = FR_NO_MEMORY;
  }
  if (rc != FR_OK) out.resize(mark);
  return rc;
}

int WriteXMLNodeTree(FILE* fp, const XMLNode* node) {
  if (node == nullptr) return FR_OK;
  if (fp == nullptr) return FR_INVALID_PARAMETER;
  std::string text;
  const int rc = AppendXMLNodeTree(node, 1, text);
  if (rc != FR_OK) return rc;
  return WriteBuffer(fp, text);
}

int AppendUserDataXML(const XMLNode* userData, std::string& out) {
  if (userData == nullptr) return FR_INVALID_PARAMETER;
  const size_t mark = out.size();
  out.append("<USERDATA>\n");
  const int rc = AppendXMLNodeTree(userData->firstChild, 1, out);
  if (rc != FR_OK) {
    out.resize(mark);
    return rc;
  }
  out.append("</USERDATA>\n");
  return FR_OK;
}

int WriteUserDataXML(FILE* fp, const XMLNode* userData) {
  if (fp == nullptr || userData == nullptr) return FR_INVALID_PARAMETER;
  std::string text;
  const int rc = AppendUserDataXML(userData, text);
  if (rc != FR_OK) return rc;
  return WriteBuffer(fp, text);
}

namespace {

// The USER element's start and main fields, up to its settings: 0, or 2
// (logged) for a text that is not valid XML text. May throw bad_alloc.
int AppendUserHead(const UserStruct* user, std::string& out) {
  bool ok = true;
  out.append("<USER>\n<UID>");
  AppendHex8(out, user->header.uid);
  out.append("</UID>\n");
  ok = ok && AppendTextElement(out, "USERNAME", *user->USERNAME);
  if (user->PASSWORD != 0) {
    out.append("<PASSWORD>");
    AppendHex8(out, user->PASSWORD);
    out.append("</PASSWORD>\n");
  }
  if (user->PASSWORDV2) ok = ok && AppendTextElement(out, "PASSWORDV2", *user->PASSWORDV2);
  out.append("<ADUSER>");
  AppendDecimal(out, user->ADUSER);
  out.append("</ADUSER>\n<LEVEL>");
  AppendDecimal(out, static_cast<int32_t>(user->LEVEL));
  out.append("</LEVEL>\n");
  if (user->FORENAME) ok = ok && AppendTextElement(out, "FORENAME", *user->FORENAME);
  if (user->SURNAME) ok = ok && AppendTextElement(out, "SURNAME", *user->SURNAME);
  if (user->EMAIL) ok = ok && AppendTextElement(out, "EMAIL", *user->EMAIL);
  if (user->GROUPLIST) ok = ok && AppendTextElement(out, "GROUPLIST", *user->GROUPLIST);
  for (const UserField& field : user->fields) {
    if (!ok) break;
    const std::string_view value = field.value ? std::string_view(*field.value) : std::string_view();
    if (!field.name || field.name->empty() || !IsValidXmlText(*field.name) || !IsValidXmlText(value)) {
      ok = false;
      break;
    }
    out.append("<FIELD NAME=\"");
    AppendXMLAttributeEscaped(out, *field.name);
    out.append("\">");
    AppendXMLEscaped(out, value);
    out.append("</FIELD>\n");
  }
  if (ok) return FR_OK;
  WriteLog(0, "Cannot write user >%s< as a text of it is not valid XML text", NameForLog(user));
  return FR_INVALID_PARAMETER;
}

}  // namespace

int StepUserXML(const UserStruct* user, UserXMLSteps& steps, std::string& out, const std::function<bool()>& pause) {
  if (user == nullptr || !user->USERNAME) return FR_INVALID_PARAMETER;
  try {
    if (!steps.headWritten) {
      if (int rc = AppendUserHead(user, out); rc != FR_OK) return rc;
      steps.headWritten = true;
      steps.withSettings = user->USERDATA != nullptr;
      if (steps.withSettings) out.append("<USERDATA>\n");
    }
    if (steps.withSettings && !steps.settings.done) {
      const XMLNode* first = user->USERDATA != nullptr ? user->USERDATA->firstChild : nullptr;
      const int rc = StepNodeWalk(steps.settings, first, true,
                                  UsersFileNodeStart{out, 1, steps.inPieces ? &steps.settings : nullptr,
                                                     kUserTextPieceBytes},
                                  UsersFileNodeEnd{out}, pause);
      if (rc != FR_OK || !steps.settings.done) return rc;
      out.append("</USERDATA>\n");
    }
    out.append("</USER>\n");
    steps.done = true;
    return FR_OK;
  } catch (const std::bad_alloc&) {
    return FR_NO_MEMORY;
  }
}

int AppendUserXML(const UserStruct* user, std::string& out) {
  if (user == nullptr || !user->USERNAME) return FR_INVALID_PARAMETER;
  const size_t mark = out.size();
  UserXMLSteps steps;
  const int rc = StepUserXML(user, steps, out, [] { return false; });
  if (rc != FR_OK) out.resize(mark);
  return rc;
}

int WriteUserXML(const UserStruct* user, FILE* fp) {
  if (user == nullptr || fp == nullptr) return FR_INVALID_PARAMETER;
  std::string text;
  const int rc = AppendUserXML(user, text);
  if (rc != FR_OK) return rc;
  return WriteBuffer(fp, text);
}
