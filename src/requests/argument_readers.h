// The argument readers of the request handlers: the integer rule, strings
// within the caller's ceiling, the echo rule after a string read and raw
// blocks; a refused argument closes the request's connection after its
// answer (CloseAfterAnswer, request.h).
// Requests layer: calls the wire primitives (foundation) and the plain
// callers' limits; part of handler_conventions.h, which handler families
// include.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "foundation/wire/wire.h"

// ---- Reading arguments -----------------------------------------------------------------

// The integer rule: true only when all 4 bytes of the wire integer arrived
// (*value 0 otherwise). The handler logs a failure and ends without a reply.
bool RecvArgInt(int sock, int32_t* value);
bool RecvArgUInt(int sock, uint32_t* value);

// A wire string argument (RecvString, within the caller's ceiling): a text
// with WIRE_OK; no text with WIRE_OK for an absent string (length word below
// 1), which is no failure; no text with WIRE_NO_MEMORY (too long for the
// caller, or no memory: read and dropped, and the connection to close after
// the answer) or
// WIRE_COMMS_FAILURE for a failed read. May wait (handler_conventions.h).
std::optional<std::string> RecvArgString(int sock, WireStatus* status);

// The same within `bound` too (the length word, text and NUL), for an
// argument with a bound of its own whoever sends it.
std::optional<std::string> RecvArgStringWithin(int sock, int32_t bound, WireStatus* status);

// ---- A refused argument -----------------------------------------------------------------
// A refused argument (the readers here refuse their own) ends the request's
// stream: the handler answers it and then asks for the close
// (CloseAfterAnswer, request.h), as the readers do for theirs. A string
// argument of a request that needs no logon is read with RecvBoundedString
// and kMaxNoLogonStringLength (foundation/wire/wire.h): a longer one leaves
// the stream out of step, and is refused the same way.

// The echo rule after a string read: WIRE_OK gives false (go on). A failed
// read gives true (the handler ends): status 1 is sent back as the whole
// reply, status 4 sends nothing. The handler does its own logging.
bool EchoRuleEnds(int sock, WireStatus status);

// A raw block of `size` bytes announced by earlier `version` and `size`
// words. `handler` names the handler in log lines. Results:
//   FR_OK               the bytes are in `block`
//   FR_INVALID_VERSION  version not 1: the bytes were read and dropped (none
//                       for a negative size); reply 3
//   FR_NO_MEMORY        a negative size (nothing more is read), or a size above
//                       the caller's ceiling (CallerArgumentCeiling) or one that
//                       cannot be had (the bytes were read and dropped); reply 1
//                       (a refused argument: the connection then closes)
//   FR_COMMS_ERROR      the bytes did not all arrive: no reply
// `block` is empty unless FR_OK. The version test comes first. May wait.
int RecvRawBlock(int sock, int32_t version, int32_t size, const char* handler, std::vector<unsigned char>& block);

// Reads the version word and the size word, then the block as RecvRawBlock
// does. A failed word read is logged and gives FR_COMMS_ERROR (no reply).
int RecvVersionedRawBlock(int sock, const char* handler, std::vector<unsigned char>& block);
