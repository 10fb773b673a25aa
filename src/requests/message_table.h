// The message table: for every message ID that has a handler, the handler
// (every one is given the record of its request, request.h), whether the
// request needs a logon, the handler's name and the declaration of the
// message's arguments (message_arguments.h). IDs it does not list have no
// handler.
// Requests layer: names the handlers of every family; calls nothing itself.
#pragma once

#include <cstdint>
#include <span>

#include "requests/request.h"

struct MessageArguments;

// ---- Rows -------------------------------------------------------------------------------

// One row: the handler (null for 6003, which the request reader performed
// and answered), whether the request needs a logon, and the handler's name.
struct MessageTableEntry {
  int32_t messageID;
  RequestHandler handler;
  bool logonNeeded;          // type-0 requests need the connection's authenticated logon
  const char* handlerName;   // for log lines and tests
  const MessageArguments* arguments;  // the message's arguments in wire order, never null
};

// ---- Lookup -----------------------------------------------------------------------------

// The row of `messageID` (bisection over the rows sorted by ID), or null when
// the ID has no handler. IDs compare as signed 32-bit numbers.
const MessageTableEntry* FindMessageEntry(int32_t messageID);

// Whether a request of `messageID` needs the connection's logon: its row's
// logonNeeded; an ID without a row needs one too. The one owner of the rule:
// the request reader asks it (sessions/request_reader.h, SetLogonNeededRule).
bool MessageNeedsLogon(int32_t messageID);

// Every row, sorted by message ID, each ID once.
std::span<const MessageTableEntry> MessageTableRows();
