// The argument readers of the request handlers: the reader of a message's
// declared arguments, the primitives under it, and the note of a refused
// argument.
// Requests layer: calls the wire primitives, the log, the record of the
// request being served, the plain callers' limits and the reply shapes.
#include "requests/argument_readers.h"

#include <errno.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "foundation/log/ring_log.h"
#include "foundation/result_codes.h"
#include "foundation/util/byte_order.h"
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

// ---- Reading a declaration ---------------------------------------------------------------

namespace {

// How one argument's read ended.
enum class Got : uint8_t {
  kRead,        // the value is in (a string present)
  kAbsent,      // a string whose length word is below 1
  kRefused,     // over its bound or the caller's ceiling, or no memory: its bytes dropped, noted
  kTooLong,     // a string of a request without a logon over its bound: not read, the
                // stream out of step
  kBroken,      // the read broke off
  kBadVersion,  // a block whose version is not 1: its bytes dropped
};

// Bytes of a name kept when it is received with the two words after it; a
// longer name is cut there (see ReadNameWithTwoWords).
constexpr int32_t kShortNameBytes = 1024;

void LogRuleLine(const MessageArguments& message, size_t i, const char* line, WireStatus status,
                 const ArgumentValues& values) {
  if (line == nullptr) return;
  const ArgumentRule& rule = message.rules[i];
  switch (rule.logArg) {
    case LogArg::kNone:
      WriteLog(1, "%s", line);
      break;
    case LogArg::kStatus:
      WriteLog(1, line, static_cast<int>(status));
      break;
    case LogArg::kErrno:
      WriteLog(1, line, errno);
      break;
    case LogArg::kBlockSize:
      WriteLog(1, line, i > 0 ? values.Word(i - 1) : 0);
      break;
  }
}

// Sends the answer a refused argument of `rule` is given.
void AnswerRefusal(int sock, const ArgumentRule& rule) {
  bool sent = true;
  switch (rule.refusal) {
    case RefusalKind::kCode:
      sent = SendReplyStatus(sock, rule.refusalCode);
      break;
    case RefusalKind::kAbsentString:
      sent = SendString(sock, nullptr) == WIRE_OK;
      break;
    case RefusalKind::kNothing:
      break;
  }
  if (!sent && rule.answerFailLog != nullptr) WriteLog(1, "%s", rule.answerFailLog);
}

// Reads argument `i` as its kind says, into values.At(i).
Got ReadOne(int sock, const MessageArguments& message, size_t i, ArgumentValues& values) {
  const ArgumentRule& rule = message.rules[i];
  ArgumentValue& value = values.At(i);
  switch (rule.kind) {
    case ArgKind::kInt:
      if (RecvArgInt(sock, &value.word)) return Got::kRead;
      value.status = WIRE_COMMS_FAILURE;
      return Got::kBroken;
    case ArgKind::kString:
    case ArgKind::kNameWithTwoWords:  // read as a plain string when acted on after another
      value.text = RecvArgStringWithin(sock, rule.bound > 0 ? rule.bound : kMaxWireStringLength, &value.status);
      if (value.status == WIRE_NO_MEMORY) return Got::kRefused;
      if (value.status != WIRE_OK) return Got::kBroken;
      return value.text ? Got::kRead : Got::kAbsent;
    case ArgKind::kNoLogonString: {
      bool tooLong = false;
      value.text = RecvBoundedString(sock, kMaxNoLogonStringLength, &value.status, &tooLong);
      if (tooLong) return Got::kTooLong;
      if (value.status != WIRE_OK) return Got::kBroken;
      return value.text ? Got::kRead : Got::kAbsent;
    }
    case ArgKind::kVersionedBlock:
    case ArgKind::kSizedBlock: {
      const bool versioned = rule.kind == ArgKind::kVersionedBlock;
      const int32_t size = i > 0 ? values.Word(i - 1) : 0;
      const int32_t version = versioned ? (i > 1 ? values.Word(i - 2) : 0) : 1;
      if (!versioned && size <= 0) return Got::kRead;
      const int rc = RecvRawBlock(sock, version, size, message.handler, values.Block(i));
      if (rc == FR_OK) return Got::kRead;
      if (rc == FR_INVALID_VERSION) return Got::kBadVersion;
      value.status = rc == FR_NO_MEMORY ? WIRE_NO_MEMORY : WIRE_COMMS_FAILURE;
      return rc == FR_NO_MEMORY ? Got::kRefused : Got::kBroken;
    }
  }
  return Got::kBroken;
}

// What the handler is told of a failure that ends the request.
int EndCode(Got got) {
  switch (got) {
    case Got::kAbsent:
      return FR_INVALID_PARAMETER;
    case Got::kRefused:
    case Got::kTooLong:
      return FR_NO_MEMORY;
    case Got::kBadVersion:
      return FR_INVALID_VERSION;
    default:
      return FR_COMMS_ERROR;
  }
}

// Logs and answers argument `i`'s failure as its rule says: FR_OK when the
// request goes on, else its end code.
int ActOnFailure(int sock, const MessageArguments& message, size_t i, Got got, ArgumentValues& values) {
  const ArgumentRule& rule = message.rules[i];
  const WireStatus status = values.Status(i);
  switch (got) {
    case Got::kRead:
      return FR_OK;
    case Got::kAbsent:
      LogRuleLine(message, i, rule.absentLog, status, values);
      if (!rule.absentEnds) return FR_OK;
      if (rule.absentLog == nullptr) LogRuleLine(message, i, rule.brokenLog, status, values);
      return FR_INVALID_PARAMETER;
    case Got::kRefused:
    case Got::kTooLong:
      LogRuleLine(message, i, rule.refusedLog, status, values);
      if (got == Got::kRefused && rule.refusedGoesOn) return FR_OK;
      AnswerRefusal(sock, rule);
      if (got == Got::kTooLong) CloseAfterRefusal();  // the stream is out of step
      return EndCode(got);
    case Got::kBadVersion:
      SendReplyStatus(sock, FR_INVALID_VERSION);
      return FR_INVALID_VERSION;
    case Got::kBroken:
      LogRuleLine(message, i, rule.brokenLog, status, values);
      return rule.brokenGoesOn ? FR_OK : FR_COMMS_ERROR;
  }
  return FR_COMMS_ERROR;
}

// A failure of argument `i` whose rule waits for the rest: the arguments
// after it are read (until one breaks off), then the failure is logged with
// its rule's line and answered with its refusal answer when it or a later
// argument was refused.
int EndAfterTheRest(int sock, const MessageArguments& message, size_t i, Got got, ArgumentValues& values) {
  bool refused = got == Got::kRefused;
  for (size_t j = i + 1; j < message.count; ++j) {
    const Got later = ReadOne(sock, message, j, values);
    refused = refused || later == Got::kRefused;
    if (later == Got::kBroken) break;
  }
  const ArgumentRule& rule = message.rules[i];
  const char* line = got == Got::kRefused ? rule.refusedLog
                     : got == Got::kAbsent && rule.absentLog != nullptr ? rule.absentLog
                                                                        : rule.brokenLog;
  LogRuleLine(message, i, line, values.Status(i), values);
  if (refused) AnswerRefusal(sock, rule);
  return EndCode(got);
}

// A name and the two words after it (version and stamp). A short name comes
// in one receive with the two words: the request the server's speed is
// measured on is served with one receive instead of three. The text is what
// the wire's string rule gives (the bytes before the first NUL, or all of
// them without one). Of a name longer than kShortNameBytes only that many
// bytes are kept and the rest dropped; without a NUL among them it is longer
// than any name and is taken as the empty name, which matches nothing. An
// absent name, or one over the caller's ceiling (its bytes dropped: a
// refused argument), is answered with the rule's code once the two words
// have arrived.
int ReadNameWithTwoWords(int sock, const MessageArguments& message, size_t i, ArgumentValues& values) {
  const ArgumentRule& rule = message.rules[i];
  int32_t length = 0;
  if (!RecvArgInt(sock, &length)) return FR_COMMS_ERROR;
  unsigned char bytes[kShortNameBytes + 8];
  if (length < 1 || length > CallerArgumentCeiling()) {
    const bool refused = length > 0;
    if (refused) {
      if (DiscardBytes(sock, length) != 0) return FR_COMMS_ERROR;
      CloseAfterRefusal();
      values.At(i).status = WIRE_NO_MEMORY;
    }
    if (RecvAll(sock, bytes, 8, 0) != 8) return FR_COMMS_ERROR;
    AnswerRefusal(sock, rule);
    return refused ? FR_NO_MEMORY : FR_INVALID_PARAMETER;
  }
  const int32_t kept = std::min(length, kShortNameBytes);
  const bool whole = kept == length;
  if (whole) {
    if (RecvAll(sock, bytes, kept + 8, 0) != kept + 8) {
      LogRuleLine(message, i + 1, message.rules[i + 1].brokenLog, WIRE_COMMS_FAILURE, values);
      return FR_COMMS_ERROR;
    }
    values.At(i + 1).word = static_cast<int32_t>(GetLE32(bytes + kept));
    values.At(i + 2).word = static_cast<int32_t>(GetLE32(bytes + kept + 4));
  } else {
    if (RecvAll(sock, bytes, kept, 0) != kept || DiscardBytes(sock, length - kept) != 0) return FR_COMMS_ERROR;
    for (size_t j = i + 1; j < i + 3; ++j) {
      if (ReadOne(sock, message, j, values) != Got::kRead) {
        LogRuleLine(message, j, message.rules[j].brokenLog, WIRE_COMMS_FAILURE, values);
        return FR_COMMS_ERROR;
      }
    }
  }
  const void* nul = std::memchr(bytes, 0, static_cast<size_t>(kept));
  const char* text = reinterpret_cast<const char*>(bytes);
  if (nul != nullptr) {
    values.Text(i).emplace(text, static_cast<const unsigned char*>(nul) - bytes);
  } else if (whole) {
    values.Text(i).emplace(text, static_cast<size_t>(kept));
  } else {
    values.Text(i).emplace();
  }
  return FR_OK;
}

}  // namespace

int ReadArguments(int sock, const MessageArguments& message, ArgumentValues& values) {
  for (size_t i = 0; i < message.count; ++i) {
    if (message.rules[i].kind == ArgKind::kNameWithTwoWords) {
      const int rc = ReadNameWithTwoWords(sock, message, i, values);
      if (rc != FR_OK) return rc;
      i += 2;
      continue;
    }
    const Got got = ReadOne(sock, message, i, values);
    if (got == Got::kRead) continue;
    if (message.rules[i].afterTheRest) return EndAfterTheRest(sock, message, i, got, values);
    const int rc = ActOnFailure(sock, message, i, got, values);
    if (rc != FR_OK) return rc;
  }
  return FR_OK;
}
