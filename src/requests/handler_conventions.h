// What every request handler shares, one header for the handler families to
// include: the record of the request (request.h), the declaration of every
// message's arguments and its reader (message_arguments.h,
// argument_readers.h), the plain callers' limits (plain_caller_limits.h),
// the reply shapes and the time-stamp rule (replies.h), and the rights of
// the caller (caller_rights.h); and, below, the conventions every handler
// keeps.
// Requests layer: includes those headers and nothing of its own to call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "directory/user_settings.h"
#include "directory/users_files.h"
#include "foundation/result_codes.h"
#include "foundation/uid/node_header.h"
#include "foundation/wire/wire.h"
#include "requests/argument_readers.h"
#include "requests/caller_rights.h"
#include "requests/message_arguments.h"
#include "requests/plain_caller_limits.h"
#include "requests/replies.h"
#include "requests/request.h"

struct LUS;

// Handler conventions in brief:
//   1. read the message's declared arguments with ReadArguments (a failed
//      read ends the handler as its declaration says, reading nothing more);
//   2. check the caller's rights (as a rule after all arguments are read, so a
//      refused request leaves nothing unread);
//   3. call the store operation, within the caller's limits as the request
//      holds them (rq.limits: set by the dispatcher from the logon);
//   4. send exactly one reply shape (or nothing where the handler says so);
//   5. log every failure with the error flag, "<handler>:<what failed>".
//
// Every receive of an argument may wait: the request's task steps aside until
// its socket has the bytes, and other requests run meanwhile. They may end
// the caller's logon, change its rights, and remove or move any user, group,
// setting or slot. So nothing looked up before a receive is kept across it:
// the handler finds its slot, its records and its rights after its last
// receive (a request whose logon ended is refused by the dispatcher, see
// sessions/request_guard.h). A send of the reply may wait the same way.
//
// A refused argument (a string or block the reader refuses: over the caller's
// ceiling or an argument's own bound, or more than the server can hold; a
// block of negative size) is answered and then ends the connection: the
// handler sends its answer for it (1 as a rule, the echo rule) and reads
// nothing more, and the dispatcher then closes the connection the way a
// failed one goes (CloseAfterAnswer, request.h). What the request sent after the
// refused argument is never read as a request. A handler therefore needs no
// knowledge of the arguments still to come; it only must answer.
//
// A change of a store is whole or nothing (the stores' own headers say how
// each keeps it: directory/users_files.h for the users):
//   a. every check that can fail comes first: the caller's rights, the
//      target found (by name and UID after any wait), the client text
//      parsed and converted on its own, hashed on the workers when it holds
//      a clear password;
//   b. then the store changes on the server thread in one step, with no
//      wait between its first and last change of memory (no receive, no
//      hand-off to a worker or the writer): nobody sees it half made;
//   c. then its files are written (the save, which may step aside, is the
//      request's last use of the store: nothing found before it is used
//      after, not even a name pointing into a record or a slot).
// A refusal is a return before the first change; nothing is ever undone by
// reading the store back from its files (only the start-up load reads them).
// A change that replaces a whole store builds the new one aside (or sets the
// old one aside, without a wait, while the new one is built) and swaps.
