// The reply shapes of the request handlers and the time-stamp rule of a
// client's cached copy.
// Requests layer: calls the wire primitives (foundation); part of
// handler_conventions.h, which handler families include.
#pragma once

#include <cstdint>
#include <vector>

#include "foundation/wire/wire.h"

// ---- Reply shapes ------------------------------------------------------------------------
// Each sends the whole shape in one run of pieces of at most 8000 bytes and
// gives true when every byte went out. On failure a handler sends the code
// alone with SendReplyStatus.

// status: the code.
bool SendReplyStatus(int sock, int32_t code);

// status and text: 0, then the wire string (0 for a null text).
bool SendReplyText(int sock, WireText text);

// status and user or group block: 0, the size, the bytes.
bool SendReplyBlock(int sock, const std::vector<unsigned char>& block);

// status, version and block (application, parameter node, parameter tree):
// 0, the version 1, the size, the bytes.
bool SendReplyVersionedBlock(int sock, const std::vector<unsigned char>& block);

// list of blocks: 0, the server time (32-bit seconds now), the version 1, the
// count, then each block's size and bytes.
bool SendReplyBlockList(int sock, const std::vector<std::vector<unsigned char>>& blocks);

// count: the count alone, no status word.
bool SendReplyCount(int sock, int32_t count);

// ---- Time stamps -----------------------------------------------------------------------------

// True when the client's cached copy, stamped `clientStamp`, is current: the
// stamp is not older than `dataTime`, both compared as signed 32-bit seconds.
// The handler then answers 5 alone.
bool ClientCopyIsCurrent(int32_t clientStamp, uint32_t dataTime);
