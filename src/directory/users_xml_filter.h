// The users documents as a caller without the administration bit may see
// them: other users' password hashes (PASSWORD, PASSWORDV2) and password
// history (Live\Torvane\Passwords\Old) are cut out of the text.
// Directory layer: calls the users files (list and per-user files), the users
// XML exchange, Expat with the foundation's parser guard, and the log.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "directory/users_xml_exchange.h"
#include "foundation/uid/node_header.h"

// What a document given to StripPasswordSecrets is.
enum SecretsDocument : int {
  // USER elements, alone or as children of the root (a users document):
  // their PASSWORD and PASSWORDV2 children and their
  // USERDATA\Live\Torvane\Passwords\Old elements go, except in the USER
  // whose UID element holds `keepFor`.
  SECRETS_USERS = 0,
  // The Live\Torvane subsection of one user's settings as its root: its
  // Passwords\Old elements go (`keepFor` is not looked at).
  SECRETS_LOGIN_SUBSECTION = 1,
};

// Copies `text` to `out` without the elements the kind names (element names
// compared without regard to case; each cut element takes the line end that
// follows it along). Every other byte stays as it was. False (out empty,
// logged) when the text does not parse as XML; out of memory throws
// std::bad_alloc.
bool StripPasswordSecrets(std::string_view text, SecretsDocument kind, UID keepFor, std::string& out);

// StripPasswordSecrets of `text` in place (it never grows) without a log
// line, so that any thread may run it: 0; 20 when the text does not parse
// (`failure` then holds what LogSecretsCutFailure logs on the server
// thread); 1 without memory (the text is then empty).
struct SecretsCutFailure {
  std::string error;
  int line = 0;
  size_t bytes = 0;  // the text's size
};
int CutPasswordSecretsOfText(std::string& text, SecretsDocument kind, UID keepFor, SecretsCutFailure* failure);
void LogSecretsCutFailure(const SecretsCutFailure& failure);

// The all-users document of GetAllUsersXMLV2 (the files on disk in list
// order) with every user's file other than that of `keepFor` passed through
// StripPasswordSecrets. A file that does not parse is left out and logged,
// as an unreadable one is. Codes as GetAllUsersXMLV2.
std::optional<std::string> GetUsersXMLWithoutSecrets(const char* home, UID keepFor, int* failReason);

// The step of that document between the read of the files and its end: each
// file's text other than that of `keepFor` is cut as StripPasswordSecrets
// cuts it, in place (the document never grows, so no memory is taken but
// the parser's); a file that does not parse is left out and noted for
// FinishAllUsersDocument to log. Logs nothing and touches nothing shared:
// any thread may run it. Nothing is done to files whose read failed.
void CutPasswordSecretsInPlace(AllUsersFiles& files, UID keepFor);
