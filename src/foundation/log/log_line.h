// The log call's line as the log's own files make it in place: the line
// buffer of ring_log.cpp, its writer, and a maker that appends the parts of a
// line straight into it. Private to src/foundation/log: nothing else includes
// this header.
// Foundation layer: calls ring_log.cpp only.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "foundation/log/ring_log.h"

// The line buffer (GetLogLine's): a text of at most kLogTextMax - 1 bytes is
// made in it, then handed to WriteMadeLogLine.
char* LogLineBuffer();

// Writes the text made in the line buffer (`length` bytes, no NUL among
// them) as WriteLog writes its formatted text: the record (the errno field
// `errorCode`), the line with " : <errorCode>" when errorFlag is set, the tee
// file and the console.
void WriteMadeLogLine(size_t length, int errorFlag, int errorCode);

// Appends the parts of one line to the line buffer, cut where the general
// formatter cuts a text (kLogTextMax - 1 bytes), and writes it. errno is
// taken at the start, as the log call takes it, and given back after the
// write. Nothing is read as a format.
//
//   LogLineMaker().Text("Socket ").Int(sock).Text(" closed").Write();
class LogLineMaker {
 public:
  LogLineMaker() : errorCode_(errno), line_(LogLineBuffer()) {}
  LogLineMaker(const LogLineMaker&) = delete;
  LogLineMaker& operator=(const LogLineMaker&) = delete;

  // `text` must hold no NUL.
  LogLineMaker& Text(std::string_view text) {
    const size_t room = kLogTextMax - 1 - length_;
    // A text that fits is copied at its whole size: for a literal a size
    // known here, which the compiler copies without a call.
    if (text.empty()) return *this;  // a default view has no bytes to copy from
    if (text.size() <= room) {
      std::memcpy(line_ + length_, text.data(), text.size());
      length_ += text.size();
    } else {
      std::memcpy(line_ + length_, text.data(), room);
      length_ += room;
    }
    return *this;
  }

  // The decimal digits of `value`, a '-' before a negative one: %d's bytes.
  // Written in place, two digits at a time, when they fit.
  LogLineMaker& Int(int32_t value) {
    const uint32_t magnitude = value < 0 ? 0u - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
    const size_t n = (value < 0 ? 1 : 0) + DecimalDigits(magnitude);
    if (n > kLogTextMax - 1 - length_) {  // cut: made aside, then cut as any text
      char digits[12];
      PutDigits(digits + n, magnitude);
      if (value < 0) digits[0] = '-';
      return Text(std::string_view(digits, n));
    }
    PutDigits(line_ + length_ + n, magnitude);
    if (value < 0) line_[length_] = '-';
    length_ += n;
    return *this;
  }

  void Write() {
    WriteMadeLogLine(length_, 0, errorCode_);
    errno = errorCode_;
  }

 private:
  static size_t DecimalDigits(uint32_t v) {
    size_t n = 1;
    for (uint32_t bound = 10; v >= bound; bound *= 10) {
      if (++n == 10) break;  // 10 digits: the next bound would not fit in 32 bits
    }
    return n;
  }

  // The digits of `v`, ending just before `end`.
  static void PutDigits(char* end, uint32_t v) {
    static constexpr char kPairs[] =
        "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
        "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
        "8081828384858687888990919293949596979899";
    while (v >= 100) {
      const uint32_t pair = v % 100;
      v /= 100;
      end -= 2;
      std::memcpy(end, kPairs + 2 * pair, 2);
    }
    if (v >= 10) {
      std::memcpy(end - 2, kPairs + 2 * v, 2);
    } else {
      end[-1] = static_cast<char>('0' + v);
    }
  }

  int errorCode_;
  char* line_;
  size_t length_ = 0;
};
