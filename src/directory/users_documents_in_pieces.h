// The documents clients read that are built from the users in memory (one
// user, the users of an application, a user's settings subtree), made in
// pieces so that a long one never holds the server thread: after each piece
// (kDocumentPieceBytes of text, or kDocumentPieceSteps nodes or users looked
// at) its growth is offered to the caller's bound of unread replies and the
// task steps aside while the others are served (StepAsideForOthers). After
// each such wait the user is found again by name and UID, and the walk of
// its settings goes on from the nodes it stood in only when no node of the
// users tree was freed meanwhile (UsersTreeRemovals); otherwise it finds its
// place again by the places and names of those nodes (xml_node_walk.h), and
// begins the element again when the place is gone. A document made in
// pieces shows each node as it was when it was written; one settings text is
// written whole in one piece. Outside a task nothing waits and the document
// is made at once, as the one-step builders of users_xml_exchange.h and
// user_settings.h make it, to the byte.
// Also the cut of password secrets out of such a document, on a worker.
// Directory layer: calls the users tree and records, the users serializer,
// the per-user settings, the users XML filter, the XML toolkit's walk, the
// socket layer's step aside, the workers, the task's cancel and the log.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "directory/users_xml_filter.h"
#include "foundation/uid/node_header.h"

constexpr size_t kDocumentPieceBytes = 1024 * 1024;
constexpr size_t kDocumentPieceSteps = 16384;
// A document whose place was lost this many times is given up (answered 1,
// logged): each time the nodes it stood in were freed and others of other
// names took their places.
constexpr int kDocumentRestartsAllowed = 8;

// What a build gives: the text and its code (the text is whole only with 0).
// The text is kept in the pieces it was made in, so that no piece is ever
// copied into a larger one on the server thread; after a cut of secrets it
// is one piece. `admit(total)` is asked after each piece with the size the
// text has grown to; false ends the build with code 1 and `refused` set (the
// caller logs it).
struct DocumentInPieces {
  std::vector<std::string> pieces;
  int code = 0;
  bool refused = false;

  size_t Bytes() const;
  // The piece being written (a first one is made when there is none).
  std::string& Last();
  // Where the text ends now, and the text cut back to such a place.
  struct Mark {
    size_t piece = 0;
    size_t at = 0;
  };
  Mark End();
  void CutBack(const Mark& mark);
  void Clear() { pieces.clear(); }
};
using DocumentAdmit = std::function<bool(uint64_t total)>;

// Each builder gives false, with nothing to answer, when the task was called
// off (or its request's bound ran out) while it stepped aside.

// The one-user document of GetUserXML: 0; 2 a null or empty name, or a
// record the writer refuses; 6 no such user, or the user went meanwhile; 1
// no memory.
bool BuildUserXMLInPieces(const char* name, const DocumentAdmit& admit, DocumentInPieces* doc);

// The application users document of GetUsersXMLForApp, the users looked at
// in the order of their names: a user that goes meanwhile is left out, one
// that comes after the walk passed its name is not in it. Codes as there.
bool BuildUsersXMLForAppInPieces(const char* section, const char* subsection, const DocumentAdmit& admit,
                                 DocumentInPieces* doc);

// The settings subtree document of GetUserSettingsXML: codes as there (the
// lookups' codes again when the user or the subsection went meanwhile).
bool BuildUserSettingsXMLInPieces(const char* user, const char* section, const char* subsection,
                                  const DocumentAdmit& admit, DocumentInPieces* doc);

// Cuts the password secrets out of the document's text on a worker, in the
// share of the request's client address, as StripPasswordSecrets cuts them
// (users_xml_filter.h); a text that does not parse gives code 20 (logged), a
// cut turned away for room in the workers' queues code 1 (logged). Nothing
// when the code is not 0. A wait: false when the task was called off
// meanwhile.
bool CutSecretsOfDocumentAside(DocumentInPieces* doc, SecretsDocument kind, UID keepFor);
