// Escaping of element text and attribute values for the XML writers.
// Foundation layer: pure string functions, calls nothing.
#include "foundation/xml/xml_escape.h"

#include <cstdint>
#include <cstring>

namespace {

// Each escaped byte becomes "&#" three decimal digits ";": 6 bytes for 1.
constexpr size_t kEscapeGrowth = 5;

inline bool IsTextSpecial(unsigned char c) { return c == '&' || c == '<' || c == '>'; }

inline bool IsAttributeSpecial(unsigned char c) {
  return c == '&' || c == '<' || c == '>' || c == '"' || c == '\t' || c == '\n' || c == '\r';
}

// "&#%03u;" of the byte, without going through printf.
inline void AppendReference(std::string& out, unsigned char c) {
  char ref[6] = {'&', '#', static_cast<char>('0' + c / 100), static_cast<char>('0' + (c / 10) % 10),
                 static_cast<char>('0' + c % 10), ';'};
  out.append(ref, sizeof ref);
}

constexpr uint64_t kEveryByte01 = 0x0101010101010101ull;
constexpr uint64_t kEveryByte80 = 0x8080808080808080ull;

// Non-zero when some byte of `word` is 0 (a byte after a zero one may be
// flagged too: only "none" is exact, which is all the callers ask).
inline uint64_t SomeByteZero(uint64_t word) { return (word - kEveryByte01) & ~word & kEveryByte80; }

// The first index from `i` on at which a word of 8 bytes of `text` may hold
// an element text special: every word before it holds none. A long value
// is mostly plain text, so it is scanned a word at a time.
inline size_t SkipPlainTextWords(std::string_view text, size_t i) {
  // '<' (0x3C) and '>' (0x3E) differ in one bit only: one test finds both.
  constexpr uint64_t kAmpersands = '&' * kEveryByte01;
  constexpr uint64_t kAngles = '<' * kEveryByte01;
  constexpr uint64_t kAngleBit = 0x02 * kEveryByte01;
  while (text.size() - i >= 8) {
    uint64_t word = 0;
    std::memcpy(&word, text.data() + i, sizeof word);
    if (SomeByteZero(word ^ kAmpersands) | SomeByteZero((word ^ kAngles) & ~kAngleBit)) break;
    i += 8;
  }
  return i;
}

// Where a scan for `Special` bytes may jump to from `i` without passing one.
template <bool (*Special)(unsigned char)>
inline size_t SkipPlain(std::string_view text, size_t i) {
  if constexpr (Special == IsTextSpecial) return SkipPlainTextWords(text, i);
  return i;
}

template <bool (*Special)(unsigned char)>
void AppendEscaped(std::string& out, std::string_view text) {
  size_t runStart = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    i = SkipPlain<Special>(text, i);
    if (i == text.size()) break;
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (!Special(c)) continue;
    out.append(text.data() + runStart, i - runStart);
    AppendReference(out, c);
    runStart = i + 1;
  }
  out.append(text.data() + runStart, text.size() - runStart);
}

template <bool (*Special)(unsigned char)>
size_t EscapedLength(std::string_view text) {
  size_t n = text.size();
  for (size_t i = 0; i < text.size(); ++i) {
    i = SkipPlain<Special>(text, i);
    if (i == text.size()) break;
    if (Special(static_cast<unsigned char>(text[i]))) n += kEscapeGrowth;
  }
  return n;
}

}  // namespace

size_t XMLEscapedLength(std::string_view text) { return EscapedLength<IsTextSpecial>(text); }

void AppendXMLEscaped(std::string& out, std::string_view text) { AppendEscaped<IsTextSpecial>(out, text); }

std::string XMLEscapeString(std::string_view text) {
  std::string out;
  out.reserve(XMLEscapedLength(text));
  AppendXMLEscaped(out, text);
  return out;
}

size_t XMLAttributeEscapedLength(std::string_view value) { return EscapedLength<IsAttributeSpecial>(value); }

void AppendXMLAttributeEscaped(std::string& out, std::string_view value) {
  AppendEscaped<IsAttributeSpecial>(out, value);
}

std::string XMLEscapeAttribute(std::string_view value) {
  std::string out;
  out.reserve(XMLAttributeEscapedLength(value));
  AppendXMLAttributeEscaped(out, value);
  return out;
}
