// The argument readers of the request handlers: the rules a message's
// arguments are declared with (message_arguments.h holds every message's),
// the one reader of a declaration, and the primitives under it: the integer
// rule, strings within the caller's ceiling and raw blocks; a refused
// argument closes the request's connection after its answer
// (CloseAfterAnswer, request.h).
// Requests layer: calls the wire primitives (foundation), the log, the
// record of the request being served and the plain callers' limits; part of
// handler_conventions.h, which handler families include.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "foundation/wire/wire.h"

// ---- The declaration of a message's arguments -------------------------------------------
//
// Each argument of a message, in wire order, is one ArgumentRule: its kind,
// what ends the request, the log lines of a failed read and the answer to a
// refused one. ReadArguments reads a whole declaration. The refused-argument
// wire test and the protocol reference's "Refused" column are checked
// against these declarations, so they are the one place a message's
// arguments are written down.

enum class ArgKind : uint8_t {
  kInt,                 // a wire integer, 4 bytes
  kString,              // a wire string within the caller's ceiling (and `bound` when set)
  kNoLogonString,       // a string of a request that needs no logon: at most
                        // kMaxNoLogonStringLength; a longer one is not read, and is
                        // refused (the connection closes after the answer)
  kNameWithTwoWords,    // a name received with the two integers declared after it in
                        // one receive when it is short (the most frequent lookup); an
                        // absent or refused one is answered after those two arrive
  kVersionedBlock,      // raw bytes whose version and size are the two integers before it
  kSizedBlock,          // raw bytes whose size is the integer before it (version 1);
                        // none read for a size of 0 or less
};

// What a refused string or block is answered with.
enum class RefusalKind : uint8_t {
  kCode,          // the code, one word
  kAbsentString,  // the absent string (its length word 0): the reply has no status word
  kNothing,       // no answer
};

// What a "%d" in a rule's log lines stands for.
enum class LogArg : uint8_t { kNone, kStatus, kErrno, kBlockSize };

struct ArgumentRule {
  ArgKind kind = ArgKind::kInt;
  int32_t bound = 0;                // kString: a bound of its own (length word, text, NUL); 0 none
  bool absentEnds = false;          // strings: an absent one ends the request, unanswered
  bool refusedGoesOn = false;       // a refusal is noted and the handler answers it
  bool brokenGoesOn = false;        // a broken read does not end the request: the value
                                    // is 0 or none, its status kept for the handler
  bool afterTheRest = false;        // a failure of this argument is acted on once every
                                    // argument after it has been read (see ReadArguments)
  RefusalKind refusal = RefusalKind::kCode;
  int32_t refusalCode = 1;          // kCode: the code; kAbsentString: 0, its length word
  LogArg logArg = LogArg::kNone;
  const char* brokenLog = nullptr;  // logged (error flag) when the read breaks off
  const char* refusedLog = nullptr; // logged when the argument is refused
  const char* absentLog = nullptr;  // logged when the string is absent (else, when the
                                    // absent one ends the request, brokenLog)
  const char* answerFailLog = nullptr;  // logged when the refusal's answer cannot be sent

  // Builders, so that a declaration reads as a line.
  constexpr ArgumentRule Within(int32_t b) const { ArgumentRule r = *this; r.bound = b; return r; }
  constexpr ArgumentRule AbsentEnds() const { ArgumentRule r = *this; r.absentEnds = true; return r; }
  constexpr ArgumentRule RefusedGoesOn() const { ArgumentRule r = *this; r.refusedGoesOn = true; return r; }
  constexpr ArgumentRule BrokenGoesOn() const { ArgumentRule r = *this; r.brokenGoesOn = true; return r; }
  constexpr ArgumentRule AfterTheRest() const { ArgumentRule r = *this; r.afterTheRest = true; return r; }
  constexpr ArgumentRule Refused(int32_t code) const {
    ArgumentRule r = *this;
    r.refusal = RefusalKind::kCode;
    r.refusalCode = code;
    return r;
  }
  constexpr ArgumentRule RefusedAbsent() const {
    ArgumentRule r = *this;
    r.refusal = RefusalKind::kAbsentString;
    r.refusalCode = 0;  // the absent string's length word
    return r;
  }
  constexpr ArgumentRule RefusedUnanswered() const { ArgumentRule r = *this; r.refusal = RefusalKind::kNothing; return r; }
  // Any failed read (broken, refused, an absent string that ends) logs `line`.
  constexpr ArgumentRule Logged(const char* line, LogArg arg = LogArg::kNone) const {
    ArgumentRule r = *this;
    r.brokenLog = line;
    r.refusedLog = line;
    if (arg != LogArg::kNone) r.logArg = arg;
    return r;
  }
  constexpr ArgumentRule LoggedWhenBroken(const char* line, LogArg arg = LogArg::kNone) const {
    ArgumentRule r = *this;
    r.brokenLog = line;
    if (arg != LogArg::kNone) r.logArg = arg;
    return r;
  }
  constexpr ArgumentRule LoggedWhenRefused(const char* line, LogArg arg = LogArg::kNone) const {
    ArgumentRule r = *this;
    r.refusedLog = line;
    if (arg != LogArg::kNone) r.logArg = arg;
    return r;
  }
  constexpr ArgumentRule LoggedWhenAbsent(const char* line) const { ArgumentRule r = *this; r.absentLog = line; return r; }
  constexpr ArgumentRule AnswerFailLogged(const char* line) const { ArgumentRule r = *this; r.answerFailLog = line; return r; }
};

constexpr ArgumentRule ArgOfKind(ArgKind kind) {
  ArgumentRule r;
  r.kind = kind;
  return r;
}
constexpr ArgumentRule IntArg() { return ArgOfKind(ArgKind::kInt); }
constexpr ArgumentRule StringArg() { return ArgOfKind(ArgKind::kString); }
constexpr ArgumentRule NoLogonStringArg() { return ArgOfKind(ArgKind::kNoLogonString); }
constexpr ArgumentRule NameWithTwoWordsArg() { return ArgOfKind(ArgKind::kNameWithTwoWords); }
constexpr ArgumentRule VersionedBlockArg() { return ArgOfKind(ArgKind::kVersionedBlock); }
constexpr ArgumentRule SizedBlockArg() { return ArgOfKind(ArgKind::kSizedBlock); }

// The most arguments a message has.
constexpr size_t kMostArguments = 8;

// A message's arguments: `handler` names the handler in the block reader's
// lines (and matches its row of the message table); `readByRequestReader`
// marks the logon, whose arguments the request reader reads (sessions) before
// any handler runs.
struct MessageArguments {
  const char* handler = nullptr;
  bool readByRequestReader = false;
  size_t count = 0;
  ArgumentRule rules[kMostArguments] = {};
};

// A message has one block at most (the values keep one). A declaration
// with more, or with more than kMostArguments, does not compile.
constexpr MessageArguments Arguments(const char* handler, std::initializer_list<ArgumentRule> rules) {
  MessageArguments m;
  m.handler = handler;
  int blocks = 0;
  for (const ArgumentRule& r : rules) {
    if (m.count == kMostArguments) throw "more arguments than kMostArguments";
    if (r.kind == ArgKind::kVersionedBlock || r.kind == ArgKind::kSizedBlock) ++blocks;
    if (blocks > 1) throw "more than one block";
    m.rules[m.count++] = r;
  }
  return m;
}

// The arguments of `same` under another handler's name (one handler of two
// messages, the other without a check of rights).
constexpr MessageArguments Arguments(const char* handler, const MessageArguments& same) {
  MessageArguments m = same;
  m.handler = handler;
  return m;
}

// ---- Reading a declaration ---------------------------------------------------------------

// The values read, by position in the declaration: an integer's word, a
// string's text (none when absent, refused or not read), the block's bytes
// (one block a message), and each read's status (WIRE_NO_MEMORY for a
// refusal the handler answers, WIRE_COMMS_FAILURE for a broken read that
// goes on). Made on every request's stack, so kept small.
struct ArgumentValue {
  int32_t word = 0;
  WireStatus status = WIRE_OK;
  std::optional<std::string> text;
};
class ArgumentValues {
 public:
  int32_t Word(size_t i) const { return values_[i].word; }
  uint32_t UWord(size_t i) const { return static_cast<uint32_t>(values_[i].word); }
  std::optional<std::string>& Text(size_t i) { return values_[i].text; }
  const std::optional<std::string>& Text(size_t i) const { return values_[i].text; }
  const char* TextOrNull(size_t i) const { return values_[i].text ? values_[i].text->c_str() : nullptr; }
  std::vector<unsigned char>& Block(size_t) { return block_; }  // the message's one block
  WireStatus Status(size_t i) const { return values_[i].status; }
  ArgumentValue& At(size_t i) { return values_[i]; }

 private:
  ArgumentValue values_[kMostArguments];
  std::vector<unsigned char> block_;
};

// Reads every argument `message` declares, in order, each as its rule says.
// FR_OK when the handler goes on (a refusal it answers itself noted, a
// broken read that goes on kept in the value's status). Otherwise the
// request is over, answered as declared (or not), and the result says why:
//   FR_NO_MEMORY (1)        an argument was refused (the connection closes after
//                           the answer, CloseAfterAnswer)
//   FR_INVALID_PARAMETER    an absent string that ends the request
//   FR_INVALID_VERSION      a block's version is not 1 (answered 3)
//   FR_COMMS_ERROR (4)      a read broke off
// A rule marked afterTheRest has its failure acted on once the arguments
// after it are read: logged with its lines, and answered when it or a later
// one was refused. May wait at every receive (handler_conventions.h).
int ReadArguments(int sock, const MessageArguments& message, ArgumentValues& values);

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
// stream: it is answered and then the connection closes (CloseAfterAnswer,
// request.h). A string argument of a request that needs no logon
// (kNoLogonString) is read with RecvBoundedString and kMaxNoLogonStringLength
// (foundation/wire/wire.h): a longer one leaves the stream out of step, and
// is refused the same way.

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
