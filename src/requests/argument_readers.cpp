// The argument readers of the request handlers and the note of a refused
// argument.
// Requests layer: calls the wire primitives, the log, the record of the
// request being served, the plain callers' limits and the reply shapes.
#include "requests/argument_readers.h"

#include <algorithm>
#include <new>

#include "foundation/log/ring_log.h"
#include "foundation/result_codes.h"
#include "requests/plain_caller_limits.h"
#include "requests/replies.h"
#include "requests/request.h"

namespace {

// A refused argument ends the request's stream: its connection closes after
// the answer.
void CloseAfterRefusal() {
  if (Request* rq = CurrentRequest()) CloseAfterAnswer(*rq);
}

}  // namespace

// ---- Reading arguments -----------------------------------------------------------------

bool RecvArgInt(int sock, int32_t* value) { return RecvInt(sock, value) == 4; }
bool RecvArgUInt(int sock, uint32_t* value) { return RecvInt(sock, value) == 4; }

std::optional<std::string> RecvArgString(int sock, WireStatus* status) {
  return RecvArgStringWithin(sock, kMaxWireStringLength, status);
}

std::optional<std::string> RecvArgStringWithin(int sock, int32_t bound, WireStatus* status) {
  std::optional<std::string> text =
      RecvStringAdmitted(sock, std::min(bound, CallerArgumentCeiling()), AdmitCallerArgument, status);
  if (status != nullptr && *status == WIRE_NO_MEMORY) CloseAfterRefusal();
  return text;
}

bool EchoRuleEnds(int sock, WireStatus status) {
  if (status == WIRE_OK) return false;
  if (status == WIRE_NO_MEMORY) SendReplyStatus(sock, FR_NO_MEMORY);
  return true;
}

int RecvRawBlock(int sock, int32_t version, int32_t size, const char* handler, std::vector<unsigned char>& block) {
  block.clear();
  if (!handler) handler = "RecvRawBlock";
  if (version != 1) {
    if (size > 0 && DiscardBytes(sock, size) != 0) {
      WriteLog(1, "%s:Unable to read block of %d bytes from client", handler, size);
      return FR_COMMS_ERROR;
    }
    WriteLog(1, "%s:Invalid block version %d", handler, version);
    return FR_INVALID_VERSION;
  }
  if (size < 0) {
    // Nothing to drain: a negative size says nothing about what follows.
    WriteLog(1, "%s:Invalid block size %d", handler, size);
    CloseAfterRefusal();
    return FR_NO_MEMORY;
  }
  bool refused = size > CallerArgumentCeiling() || !AdmitCallerArgument(size);
  // The buffer grows as the bytes arrive, so a size announced but not sent
  // costs no memory.
  int32_t received = 0;
  while (!refused && received < size) {
    int32_t piece = std::min(size - received, kWireStringPieceBytes);
    try {
      block.resize(static_cast<size_t>(received) + piece);
    } catch (const std::bad_alloc&) {
      refused = true;
      break;
    }
    if (RecvAll(sock, block.data() + received, piece, 0) != piece) {
      WriteLog(1, "%s:Unable to read block of %d bytes from client", handler, size);
      block.clear();
      return FR_COMMS_ERROR;
    }
    received += piece;
  }
  if (refused) {
    block.clear();
    block.shrink_to_fit();
    WriteLog(1, "%s:Unable to allocate %d bytes for buffer", handler, size);
    if (DiscardBytes(sock, size - received) != 0) return FR_COMMS_ERROR;
    CloseAfterRefusal();
    return FR_NO_MEMORY;
  }
  return FR_OK;
}

int RecvVersionedRawBlock(int sock, const char* handler, std::vector<unsigned char>& block) {
  block.clear();
  if (!handler) handler = "RecvVersionedRawBlock";
  int32_t version = 0;
  int32_t size = 0;
  if (!RecvArgInt(sock, &version)) {
    WriteLog(1, "%s:Unable to get block version from client", handler);
    return FR_COMMS_ERROR;
  }
  if (!RecvArgInt(sock, &size)) {
    WriteLog(1, "%s:Unable to get block size from client", handler);
    return FR_COMMS_ERROR;
  }
  return RecvRawBlock(sock, version, size, handler, block);
}
