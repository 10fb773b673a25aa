// docs/protocol.md against the server itself: every row of the message table
// has its row in the document (ID, handler name, whether it needs a logon),
// the document has no row for an ID the table lacks, the row's "Refused"
// column is the answer the message's declared arguments give (which the
// refused-argument wire test checks against the server), the keystream and legacy hash it quotes are the
// code's, every block layout it gives walks the blocks the server's encoders
// build (each field where the layout puts it, with the record's value, and
// the block's bytes used up exactly), and its byte-level examples are a real
// exchange with the server: the client's bytes as the test client builds
// them, the server's answer byte for byte. The README's health probe is
// checked the same way.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "config/config_blocks.h"
#include "config/config_model.h"
#include "config/counters.h"
#include "config/param_tree.h"
#include "directory/group_blocks.h"
#include "directory/user_blocks.h"
#include "directory/user_records.h"
#include "foundation/crypto/password_hash.h"
#include "foundation/crypto/scrambler.h"
#include "foundation/uid/node_registry.h"
#include "foundation/uid/uid_alloc.h"
#include "requests/message_table.h"
#include "requests/refused_arguments.h"
#include "sessions/request_reader.h"
#include "support/server_process.h"
#include "support/source_tree.h"
#include "support/temp_dir.h"
#include "support/test_client.h"

namespace {

// The source tree: above tests/.
std::string SourceTree() { return TestsSourceDir() + "../"; }

// Both files are read relative to the source tree. The tests take an empty text to mean the file
// wasn't found.
std::string ProtocolDocument() { return ReadWholeFile(SourceTree() + "docs/protocol.md"); }
std::string Readme() { return ReadWholeFile(SourceTree() + "README.md"); }

// The first three cells of each row of the message table, joined as
// "| <ID> | <handler> | <logon> |": the rows whose first cell is a number and
// whose second names a handler.
std::vector<std::string> MessageRowStarts(const std::string& doc) {
  // Only lines that begin with "| " are considered. The first three cells are split at " | " from
  // the third character, so a row needs a fourth cell for its third to count. "| 6503 | IPFoo |
  // yes | 2 |" gives "| 6503 | IPFoo | yes |".
  std::vector<std::string> starts;
  std::istringstream in(doc);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("| ", 0) != 0) continue;
    std::vector<std::string> cells;
    for (size_t from = 2; cells.size() < 3;) {
      const size_t bar = line.find(" | ", from);
      if (bar == std::string::npos) break;
      cells.push_back(line.substr(from, bar - from));
      from = bar + 3;
    }
    // The separator row and other tables are dropped: the first cell must be all digits and the
    // second must start with IP or be LogonCommand.
    if (cells.size() < 3 || cells[0].empty() || cells[0].find_first_not_of("0123456789") != std::string::npos) continue;
    if (cells[1].rfind("IP", 0) != 0 && cells[1] != "LogonCommand") continue;
    starts.push_back("| " + cells[0] + " | " + cells[1] + " | " + cells[2] + " |");
  }
  return starts;
}

// The multiset counts duplicates, so a message documented twice fails the count of 1 as surely as
// one not documented. Every documented row must also match a row of the server's table.
TEST(ProtocolDocument, EveryMessageOfTheTableHasItsRowAndNoOtherRowIsThere) {
  const std::string doc = ProtocolDocument();
  ASSERT_FALSE(doc.empty()) << "docs/protocol.md not found";
  std::multiset<std::string> documented;
  for (const std::string& start : MessageRowStarts(doc)) documented.insert(start);
  std::set<std::string> wanted;
  for (const MessageTableEntry& e : MessageTableRows()) {
    const std::string row = "| " + std::to_string(e.messageID) + " | " + e.handlerName + " | " +
                            (e.logonNeeded ? "yes" : "no") + " |";
    wanted.insert(row);
    EXPECT_EQ(1u, documented.count(row)) << row;
  }
  for (const std::string& start : documented) {
    EXPECT_EQ(1u, wanted.count(start)) << "a row for no row of the message table: " << start;
  }
}

// The eight zero bytes are scrambled with the credential seed. The document must quote the seed as
// bold "0x" hex and the result as "begins `XX XX …`" with spaced uppercase pairs.
TEST(ProtocolDocument, QuotesTheCredentialKeystream) {
  unsigned char zeros[8] = {};
  ScrambleBuffer(zeros, sizeof zeros, kCredentialTokenSeed);
  std::string text;
  for (unsigned char b : zeros) {
    char hex[4];
    std::snprintf(hex, sizeof hex, "%s%02X", text.empty() ? "" : " ", b);
    text += hex;
  }
  char seed[16];
  std::snprintf(seed, sizeof seed, "**0x%X**", kCredentialTokenSeed);
  EXPECT_NE(std::string::npos, ProtocolDocument().find(seed)) << seed;
  EXPECT_NE(std::string::npos, ProtocolDocument().find("begins `" + text + "`")) << text;
}


// The document must quote the hash of "abc" as "`\"abc\"` gives **0x…**" with eight uppercase
// digits, and the hash of the empty password must be 0.
TEST(ProtocolDocument, QuotesTheLegacyHash) {
  char quoted[32];
  std::snprintf(quoted, sizeof quoted, "`\"abc\"` gives **0x%08X**", GetPasswordCRC("abc"));
  EXPECT_NE(std::string::npos, ProtocolDocument().find(quoted)) << quoted;
  EXPECT_EQ(0u, GetPasswordCRC("")) << "the document says the empty password's hash is 0";
}

// ---- The "Refused" column ----------------------------------------------------------------

// The cells of a table row "| a | b | c |", trimmed.
std::vector<std::string> RowCells(const std::string& line) {
  // Each cell runs up to the next " |", and the next starts three characters later, past " | ".
  // Splitting stops when that runs past the line. "| a | b |" gives "a" and "b". Text that doesn't
  // start with "| " gives no cells.
  std::vector<std::string> cells;
  if (line.rfind("| ", 0) != 0) return cells;
  for (size_t from = 2;;) {
    const size_t bar = line.find(" |", from);
    if (bar == std::string::npos) break;
    cells.push_back(line.substr(from, bar - from));
    from = bar + 3;
    if (from >= line.size()) break;
  }
  return cells;
}

// The message table: its header's cells, and each row's cells by message ID.
struct DocumentMessageTable {
  std::vector<std::string> header;
  std::map<int32_t, std::vector<std::string>> rows;
  // The index of the header cell with this exact name, or -1 when there is none.
  int Column(const std::string& name) const {
    for (size_t i = 0; i < header.size(); ++i) {
      if (header[i] == name) return static_cast<int>(i);
    }
    return -1;
  }
};

// Lines are skipped until the header that starts "| ID | Handler | Logon |". Rows are then read
// until the first line not starting with '|'. The separator row is dropped because its first cell
// isn't a number, and a later row with the same ID replaces an earlier one.
DocumentMessageTable MessageTableOf(const std::string& doc) {
  DocumentMessageTable table;
  std::istringstream in(doc);
  bool inTable = false;
  for (std::string line; std::getline(in, line);) {
    if (!inTable) {
      if (line.rfind("| ID | Handler | Logon |", 0) == 0) {
        table.header = RowCells(line);
        inTable = true;
      }
      continue;
    }
    if (line.rfind("|", 0) != 0) break;
    const std::vector<std::string> cells = RowCells(line);
    if (cells.empty() || cells[0].empty() || cells[0].find_first_not_of("0123456789") != std::string::npos) continue;
    table.rows[std::stoi(cells[0])] = cells;
  }
  return table;
}

// The text the Refused column uses for one argument's answer: "absent", "none", or the answer's
// code in decimal.
std::string RefusalText(const RefusalAnswer& answer) {
  switch (answer.kind) {
    case RefusalKind::kAbsentString:
      return "absent";
    case RefusalKind::kNothing:
      return "none";
    default:
      return std::to_string(answer.code);
  }
}

// What the column says for a message: its answer when all its string and
// block arguments have the same, else each one's in order with " / "
// between; "—" for a message without such an argument.
std::string ExpectedRefusalCell(const MessageTableEntry& row) {
  // ArgumentShape gives one character per argument, and only 's' and 'b' arguments have an answer.
  // Answers {2, 2} give "2", {2, absent} give "2 / absent", and no such argument gives an em dash.
  const std::string shape = ArgumentShape(row);
  std::vector<std::string> answers;
  for (size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == 's' || shape[i] == 'b') answers.push_back(RefusalText(RefusalAnswerOf(row, i)));
  }
  if (answers.empty()) return "\u2014";
  std::string cell = answers[0];
  bool same = true;
  for (const std::string& a : answers) same = same && a == answers[0];
  if (same) return cell;
  for (size_t i = 1; i < answers.size(); ++i) cell += " / " + answers[i];
  return cell;
}

// Every message of the server's table must have a documented row long enough to hold the Refused
// column, and that cell must equal the answer its declared arguments give.
TEST(ProtocolDocument, TheRefusedColumnIsTheAnswerOfTheDeclaredArguments) {
  const DocumentMessageTable table = MessageTableOf(ProtocolDocument());
  const int refused = table.Column("Refused");
  ASSERT_GE(refused, 0) << "no Refused column in the message table's header";
  for (const MessageTableEntry& e : MessageTableRows()) {
    SCOPED_TRACE(e.messageID);
    const auto row = table.rows.find(e.messageID);
    ASSERT_TRUE(row != table.rows.end());
    ASSERT_GT(row->second.size(), static_cast<size_t>(refused));
    EXPECT_EQ(ExpectedRefusalCell(e), row->second[static_cast<size_t>(refused)]);
  }
}

// ---- The block layouts -----------------------------------------------------------------
//
// The document's layouts are the fenced blocks "```layout NAME". A walk
// reads a block field by field as its layout says and gives each field's
// name and value (u32 and i32 as decimal, f64 with %g, str as its text or
// "(absent)", bytes as hexadecimal), or says where the block and the layout
// part.

struct WalkedField {
  std::string name;
  std::string value;
  // Both name and value must match, so a field that is misplaced or holds the wrong value shows up
  // in the compared lists.
  bool operator==(const WalkedField& o) const { return name == o.name && value == o.value; }
};
// Lets gtest print each field as name=value when two lists differ.
std::ostream& operator<<(std::ostream& out, const WalkedField& f) { return out << f.name << "=" << f.value; }

using Layouts = std::map<std::string, std::vector<std::string>>;

// The fenced blocks "```<kind> NAME" of the document by name: their lines,
// each without its comment (from '#').
std::map<std::string, std::vector<std::string>> FencedBlocks(const std::string& doc, const std::string& kind) {
  // A block runs from "```<kind> NAME" to the next line that starts with "```". A block left open
  // takes the rest of the document. Two blocks with the same name end up in one list, because
  // blocks[name] is reused.
  std::map<std::string, std::vector<std::string>> blocks;
  const std::string opening = "```" + kind + " ";
  std::istringstream in(doc);
  std::vector<std::string>* open = nullptr;
  for (std::string line; std::getline(in, line);) {
    if (open == nullptr) {
      if (line.rfind(opening, 0) == 0) open = &blocks[line.substr(opening.size())];
      continue;
    }
    if (line.rfind("```", 0) == 0) {
      open = nullptr;
      continue;
    }
    const size_t hash = line.find('#');
    if (hash != std::string::npos) line.erase(hash);
    open->push_back(line);
  }
  return blocks;
}

// Every layout of the document, its lines without comments and blanks.
Layouts DocumentLayouts(const std::string& doc) {
  // Lines are trimmed of spaces at both ends, and lines of spaces only are dropped, because the
  // walk reads each line's first word.
  Layouts layouts;
  for (auto& [name, lines] : FencedBlocks(doc, "layout")) {
    std::vector<std::string>& kept = layouts[name];
    for (const std::string& line : lines) {
      const size_t first = line.find_first_not_of(' ');
      if (first == std::string::npos) continue;
      kept.push_back(line.substr(first, line.find_last_not_of(' ') - first + 1));
    }
  }
  return layouts;
}

// Splits a line on whitespace into its words.
std::vector<std::string> Words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

// A number of a layout: decimal, or hexadecimal after 0x; nullopt otherwise.
std::optional<int64_t> Number(const std::string& text) {
  // strtoll with base 0 accepts decimal, 0x hexadecimal, and also a leading 0 as octal ("010"
  // gives 8). The whole text must be used, so "12x" gives nullopt.
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  const long long v = std::strtoll(text.c_str(), &end, 0);
  if (end == nullptr || *end != '\0') return std::nullopt;
  return v;
}

// Reads a block from the front with at_ as the next byte. Numbers read so far go into a Values
// map, so that later repeat, elements, if and sized lines can use them. Every field, including
// those of nested layouts and trees, is added to fields_ in block order. It holds references to
// the layouts and the block, which must outlive it.
class LayoutWalk {
 public:
  LayoutWalk(const Layouts& layouts, const std::vector<unsigned char>& block) : layouts_(layouts), block_(block) {}

  // Walks `layout` over the whole block. True when every line fit and the
  // block ended where the layout did; else error() says why.
  bool Whole(const std::string& layout) {
    // The top-level values are local to this call. The walk passes only if the layout used up
    // exactly all of the block's bytes.
    std::map<std::string, int64_t> values;
    if (!Walk(layout, &values)) return false;
    if (at_ != block_.size()) return Fail("the layout ends at byte " + std::to_string(at_) + " of " +
                                          std::to_string(block_.size()));
    return true;
  }
  const std::vector<WalkedField>& fields() const { return fields_; }
  const std::string& error() const { return error_; }

 private:
  using Values = std::map<std::string, int64_t>;

  // Keeps only the first reason, so the failures passed back up through nested walks don't
  // overwrite the cause.
  bool Fail(const std::string& why) {
    if (error_.empty()) error_ = why;
    return false;
  }

  // Nesting beyond 64 fails, which stops a layout that includes itself, directly or through
  // others, from recursing without end.
  bool Walk(const std::string& layout, Values* values) {
    auto it = layouts_.find(layout);
    if (it == layouts_.end()) return Fail("no layout " + layout);
    if (++depth_ > 64) return Fail("layouts nested too deeply");
    const bool ok = Lines(it->second, 0, it->second.size(), values);
    --depth_;
    return ok;
  }

  // The line that closes the group opened at `open`.
  size_t EndOf(const std::vector<std::string>& lines, size_t open, size_t end) {
    int depth = 0;
    for (size_t i = open; i < end; ++i) {
      const std::string first = Words(lines[i])[0];
      if (first == "repeat" || first == "elements" || first == "if" || first == "sized") ++depth;
      if (first == "end" && --depth == 0) return i;
    }
    return end;
  }

  // A name must have been read earlier into the same map. Names read inside a nested layout or
  // tree aren't in the caller's map.
  bool Value(const Values& values, const std::string& name, int64_t* v) {
    auto it = values.find(name);
    if (it == values.end()) return Fail("no field " + name + " read before");
    *v = it->second;
    return true;
  }

  // Forms: "if NAME in V1 V2 …" holds when any value equals the field. "if NAME & MASK" holds when
  // a bit is shared, so flags 2 with "& 2" holds. "==" and "!=" compare, and these three take
  // exactly four words.
  bool Condition(const std::vector<std::string>& w, const Values& values, bool* holds) {
    int64_t v = 0;
    if (w.size() < 4 || !Value(values, w[1], &v)) return Fail("a bad condition");
    if (w[2] == "in") {
      *holds = false;
      for (size_t i = 3; i < w.size(); ++i) {
        std::optional<int64_t> n = Number(w[i]);
        if (!n) return Fail("a bad value " + w[i]);
        *holds = *holds || v == *n;
      }
      return true;
    }
    std::optional<int64_t> n = Number(w[3]);
    if (!n || w.size() != 4) return Fail("a bad condition");
    if (w[2] == "&") *holds = (v & *n) != 0;
    else if (w[2] == "==") *holds = v == *n;
    else if (w[2] == "!=") *holds = v != *n;
    else return Fail("a bad operator " + w[2]);
    return true;
  }

  bool Take(size_t n, const unsigned char** bytes) {
    // Compares the bytes left with n instead of adding n to at_, so a huge length from the block
    // can't wrap the check. at_ never passes the block's size.
    if (block_.size() - at_ < n) return Fail("the block ends before byte " + std::to_string(at_ + n));
    *bytes = block_.data() + at_;
    at_ += n;
    return true;
  }

  // Little-endian: bytes 34 12 00 00 give 0x1234.
  static uint32_t LE32(const unsigned char* b) {
    return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 | static_cast<uint32_t>(b[2]) << 16 |
           static_cast<uint32_t>(b[3]) << 24;
  }

  // Lines are "TYPE NAME", optionally followed by "= VALUE", and bytes lines put a count before
  // that. i32 is sign-extended, so FB FF FF FF reads -5. A str's length word counts the NUL, so
  // "ab" is 3 followed by 61 62 00, and length 0 shows "(absent)". For f64, str and bytes the
  // number stays 0, which is what a fixed value is compared with and what later lines read for the
  // name.
  bool Field(const std::vector<std::string>& w, Values* values) {
    const std::string& type = w[0];
    if (w.size() < 2) return Fail("a field without a name");
    const std::string& name = w[1];
    const unsigned char* b = nullptr;
    std::string text;
    int64_t number = 0;
    size_t rest = 2;
    if (type == "u32" || type == "i32") {
      if (!Take(4, &b)) return false;
      number = type == "u32" ? static_cast<int64_t>(LE32(b)) : static_cast<int64_t>(static_cast<int32_t>(LE32(b)));
      text = std::to_string(number);
    } else if (type == "f64") {
      if (!Take(8, &b)) return false;
      uint64_t bits = static_cast<uint64_t>(LE32(b)) | static_cast<uint64_t>(LE32(b + 4)) << 32;
      double d = 0;
      std::memcpy(&d, &bits, sizeof d);
      char buf[64];
      std::snprintf(buf, sizeof buf, "%g", d);
      text = buf;
    } else if (type == "str") {
      if (!Take(4, &b)) return false;
      const uint32_t length = LE32(b);
      if (length == 0) {
        text = "(absent)";
      } else {
        if (!Take(length, &b)) return false;
        if (b[length - 1] != 0) return Fail("the text of " + name + " does not end in its NUL");
        text.assign(reinterpret_cast<const char*>(b), length - 1);
      }
    } else if (type == "bytes") {
      std::optional<int64_t> n = w.size() > 2 ? Number(w[2]) : std::nullopt;
      if (!n || *n < 0 || !Take(static_cast<size_t>(*n), &b)) return Fail("bad bytes " + name);
      for (int64_t i = 0; i < *n; ++i) {
        char hex[4];
        std::snprintf(hex, sizeof hex, "%02X", b[i]);
        text += hex;
      }
      rest = 3;
    } else {
      return Fail("an unknown line: " + type);
    }
    if (w.size() > rest) {
      std::optional<int64_t> fixed = w.size() == rest + 2 && w[rest] == "=" ? Number(w[rest + 1]) : std::nullopt;
      if (!fixed) return Fail("a bad fixed value after " + name);
      if (*fixed != number) return Fail(name + " is " + text + ", the layout says " + w[rest + 1]);
    }
    (*values)[name] = number;
    fields_.push_back({name, text});
    return true;
  }

  // A block of `layout`, then the chain of its first child (and, for a
  // chain, of its next sibling).
  bool Tree(const std::string& layout, bool withSiblings) {
    Values node;
    if (!Walk(layout, &node)) return false;
    int64_t child = 0, sibling = 0;
    if (!Value(node, "child", &child) || !Value(node, "sibling", &sibling)) return false;
    if (child != 0 && !Tree(layout, true)) return false;
    return !withSiblings || sibling == 0 || Tree(layout, true);
  }

  // Three kinds of line. "layout", "subtree" and "chain" include another walk. "repeat",
  // "elements", "if" and "sized" open a group that runs to its "end". Anything else is a field.
  // The body of a group uses the same values map, so a name read on each repetition holds its last
  // value afterwards.
  bool Lines(const std::vector<std::string>& lines, size_t begin, size_t end, Values* values) {
    for (size_t i = begin; i < end; ++i) {
      const std::vector<std::string> w = Words(lines[i]);
      const std::string& first = w[0];
      if (first == "layout" || first == "subtree" || first == "chain") {
        if (w.size() != 2) return Fail("a bad line: " + lines[i]);
        if (first == "layout") {
          Values inner;
          if (!Walk(w[1], &inner)) return false;
        } else if (!Tree(w[1], first == "chain")) {
          return false;
        }
        continue;
      }
      if (first == "repeat" || first == "elements" || first == "if" || first == "sized") {
        const size_t close = EndOf(lines, i, end);
        if (close == end) return Fail("no end for: " + lines[i]);
        int64_t n = 0;
        if (first == "if") {
          bool holds = false;
          if (!Condition(w, *values, &holds)) return false;
          n = holds ? 1 : 0;
        } else {
          if (w.size() != 2 || !Value(*values, w[1], &n)) return Fail("a bad line: " + lines[i]);
          // For elements, -1 walks the body once like 1. Any count is then bounded by the block's
          // size, so a wrong count fails instead of looping for a very long time.
          if (first == "elements" && n == -1) n = 1;
          if (n < 0 || static_cast<uint64_t>(n) > block_.size()) return Fail(w[1] + " is " + std::to_string(n));
        }
        if (first == "sized") {
          const size_t start = at_;
          // The body of a sized group must use exactly n bytes. With n 0 the body is skipped, and
          // its fields aren't read.
          if (n > 0 && !Lines(lines, i + 1, close, values)) return false;
          if (at_ - start != static_cast<size_t>(n)) {
            return Fail("the lines of sized " + w[1] + " take " + std::to_string(at_ - start) + " bytes of " +
                        std::to_string(n));
          }
        } else {
          for (int64_t k = 0; k < n; ++k) {
            if (!Lines(lines, i + 1, close, values)) return false;
          }
        }
        // Moves past the group's body and its end, because the body has already been walked above.
        i = close;
        continue;
      }
      if (first == "end") return Fail("an end without its group");
      if (!Field(w, values)) return false;
    }
    return true;
  }

  const Layouts& layouts_;
  const std::vector<unsigned char>& block_;
  size_t at_ = 0;
  int depth_ = 0;
  std::vector<WalkedField> fields_;
  std::string error_;
};

// The fields of `block` walked with the document's `layout`; an empty list
// (and a failure) when the layout does not walk it whole.
std::vector<WalkedField> WalkWithDocument(const std::string& layout, const std::vector<unsigned char>& block) {
  // The document's layouts are parsed once for the process. A failed walk is reported and gives an
  // empty list, so the comparison that follows fails too.
  static const Layouts layouts = DocumentLayouts(ProtocolDocument());
  LayoutWalk walk(layouts, block);
  if (!walk.Whole(layout)) {
    ADD_FAILURE() << "layout " << layout << ": " << walk.error();
    return {};
  }
  return walk.fields();
}

TEST(ProtocolDocument, HasALayoutForEveryBlock) {
  const Layouts layouts = DocumentLayouts(ProtocolDocument());
  // Each block the tests walk needs a layout under these nine names.
  for (const char* name : {"user", "group", "node", "subtree", "chain", "application", "counters", "period", "sid"}) {
    EXPECT_EQ(1u, layouts.count(name)) << name;
  }
  // The walk is strict: a block read with another block's layout does not fit.
  GroupStruct group;
  group.name = "Staff";
  std::vector<unsigned char> block;
  ASSERT_TRUE(ConvertGroupToTransportBlock(&group, block));
  // Two LayoutWalk objects are used because each keeps its own position and first error.
  LayoutWalk wrong(layouts, block);
  EXPECT_FALSE(wrong.Whole("user"));
  LayoutWalk right(layouts, block);
  EXPECT_TRUE(right.Whole("group")) << right.error();
}

class BlockLayoutTest : public ::testing::Test {
 protected:
  // The configuration root, the parameter tree nodes, the node registry and UID allocation are
  // cleared before and after every test, so the UIDs the nodes are given don't depend on earlier
  // tests.
  static void Reset() {
    ResetConfigRoot();
    FreeAllParamTreeNodes();
    ResetNodeRegistry();
    ResetUIDAllocation();
  }
  void SetUp() override { Reset(); }
  void TearDown() override { Reset(); }
};

TEST_F(BlockLayoutTest, TheUserBlock) {
  UserStruct full;
  full.header.uid = 0x22;
  full.header.kind = 6;
  full.header.timeStamp = 1700000000;
  full.USERNAME = "bob";
  full.FORENAME = "Bob";
  full.SURNAME = "Stone";
  full.EMAIL = "bob@example.org";
  full.GROUPLIST = "Everyone;Staff";
  full.PASSWORD = 0x1234;
  full.PASSWORDV2 = "$2a$12$abcdefghijklmnopqrstuuABCDEFGHIJKLMNOPQRSTUVWXYZ01234";
  full.fields = {{"colour", "blue"}, {"zone", std::nullopt}};
  full.ADUSER = 1;
  full.LEVEL = 0x8000;
  std::vector<unsigned char> block;
  ASSERT_TRUE(ConvertUserToTransportBlock(&full, block));
  // The expected list follows the layout's order. 0x22 reads 34, PASSWORD 0x1234 reads 4660, and
  // LEVEL 0x8000 reads 32768. N is the two fields, and the field without a value reads "(absent)".
  EXPECT_EQ(WalkWithDocument("user", block),
            (std::vector<WalkedField>{{"UID", "34"}, {"kind", "6"}, {"timeStamp", "1700000000"}, {"flags", "2"},
                                      {"spare", "0"}, {"PASSWORD", "4660"}, {"N", "2"}, {"USERNAME", "bob"},
                                      {"FORENAME", "Bob"}, {"SURNAME", "Stone"}, {"EMAIL", "bob@example.org"},
                                      {"GROUPLIST", "Everyone;Staff"}, {"PASSWORDV2", *full.PASSWORDV2},
                                      {"fieldName", "colour"}, {"fieldValue", "blue"}, {"fieldName", "zone"},
                                      {"fieldValue", "(absent)"}, {"ADUSER", "1"}, {"LEVEL", "32768"}}));
  UserStruct bare;
  bare.header.uid = 7;
  bare.header.kind = 6;
  bare.USERNAME = "al";
  block.clear();
  ASSERT_TRUE(ConvertUserToTransportBlock(&bare, block));
  // With only the name set, every other str reads "(absent)", N is 0 and no field pairs follow.
  // flags is 2 here too.
  EXPECT_EQ(WalkWithDocument("user", block),
            (std::vector<WalkedField>{{"UID", "7"}, {"kind", "6"}, {"timeStamp", "0"}, {"flags", "2"}, {"spare", "0"},
                                      {"PASSWORD", "0"}, {"N", "0"}, {"USERNAME", "al"}, {"FORENAME", "(absent)"},
                                      {"SURNAME", "(absent)"}, {"EMAIL", "(absent)"}, {"GROUPLIST", "(absent)"},
                                      {"PASSWORDV2", "(absent)"}, {"ADUSER", "0"}, {"LEVEL", "0"}}));
}

TEST_F(BlockLayoutTest, TheGroupBlock) {
  GroupStruct staff;
  staff.header.uid = 0x31;
  staff.header.kind = 7;
  staff.name = "Staff";
  staff.description = "who works here";
  staff.members = {"alice", "bob"};
  std::vector<unsigned char> block;
  ASSERT_TRUE(ConvertGroupToTransportBlock(&staff, block));
  // 0x31 reads 49, and M is the member count, each member read as its own field.
  EXPECT_EQ(WalkWithDocument("group", block),
            (std::vector<WalkedField>{{"UID", "49"}, {"kind", "7"}, {"timeStamp", "0"}, {"flags", "0"}, {"spare", "0"},
                                      {"M", "2"}, {"name", "Staff"}, {"description", "who works here"},
                                      {"member", "alice"}, {"member", "bob"}}));
  // A group with no members has M 0 and no member fields. The block then ends after the
  // description.
  GroupStruct added;  // added since the last start: UID and kind 0
  added.name = "New";
  block.clear();
  ASSERT_TRUE(ConvertGroupToTransportBlock(&added, block));
  EXPECT_EQ(WalkWithDocument("group", block),
            (std::vector<WalkedField>{{"UID", "0"}, {"kind", "0"}, {"timeStamp", "0"}, {"flags", "0"}, {"spare", "0"},
                                      {"M", "0"}, {"name", "New"}, {"description", "(absent)"}}));
}

// The header and links of a node block, then its name and value fields.
std::vector<WalkedField> NodeFields(const ParamTreeNode* n, const std::vector<WalkedField>& value) {
  // The expected links and UID are taken from the node itself, so they follow whatever the
  // registry assigned. kind is always 5 here, and timeStamp, flags and spare are 0.
  std::vector<WalkedField> out = {{"UID", std::to_string(n->header.uid)},
                                  {"kind", "5"},
                                  {"timeStamp", "0"},
                                  {"flags", "0"},
                                  {"spare", "0"},
                                  {"parent", std::to_string(n->parent)},
                                  {"sibling", std::to_string(n->sibling)},
                                  {"child", std::to_string(n->child)},
                                  {"type", std::to_string(n->type)},
                                  {"count", std::to_string(n->count)},
                                  {"capacity", std::to_string(n->capacity)},
                                  {"name", n->name ? *n->name : "(absent)"}};
  out.insert(out.end(), value.begin(), value.end());
  return out;
}

// Every type of value a node block carries, scalar and array, and a node
// without a value or a name.
TEST_F(BlockLayoutTest, TheNodeBlockOfEveryTypeOfValue) {
  struct Case {
    const char* id;
    std::function<void(ParamTreeNode*)> set;
    std::vector<WalkedField> value;  // dataSize, then the value's fields
  };
  // These makers set a node's value directly to build arrays; the Set… helpers only make scalars.
  // count and capacity are set equal.
  auto strings = [](std::vector<std::string> texts) {
    return [texts](ParamTreeNode* n) {
      n->type = PARAM_TYPE_STRING;
      n->count = n->capacity = static_cast<int32_t>(texts.size());
      n->data = ParamValue{};
      n->data->strings = texts;
    };
  };
  auto fixed = [](int32_t count, std::vector<FixedString> items) {
    return [count, items](ParamTreeNode* n) {
      n->type = PARAM_TYPE_FIXED_STRING;
      n->count = n->capacity = count;
      n->data = ParamValue{};
      n->data->fixedStrings = items;
    };
  };
  auto words = [](uint32_t type, int32_t count, std::vector<uint32_t> ws) {
    return [type, count, ws](ParamTreeNode* n) {
      n->type = type;
      n->count = n->capacity = count;
      n->data = ParamValue{};
      n->data->words = ws;
    };
  };
  // Expected dataSize follows the value's bytes. "ab" is a length word and three bytes, giving 7.
  // Strings "a" and "bc" give 6 + 7 = 13. A fixed "xy" adds a width word: 4 + 4 + 3 = 11. {4,"p"}
  // and {6,"qr"} give 10 + 11 = 21. Each word takes 4 bytes, and a FLOAT takes 8. The INTEGER -5
  // reads back as "-5", so the layout reads words as signed.
  const Case cases[] = {
      {"a STRING scalar", [](ParamTreeNode* n) { SetParamStringValue(n, "ab"); }, {{"dataSize", "7"}, {"text", "ab"}}},
      {"a STRING array", strings({"a", "bc"}), {{"dataSize", "13"}, {"text", "a"}, {"text", "bc"}}},
      {"a FIXED_STRING scalar", [](ParamTreeNode* n) { SetParamFixedStringValue(n, 8, "xy"); },
       {{"dataSize", "11"}, {"width", "8"}, {"text", "xy"}}},
      {"a FIXED_STRING array", fixed(2, {{4, "p"}, {6, "qr"}}),
       {{"dataSize", "21"}, {"width", "4"}, {"text", "p"}, {"width", "6"}, {"text", "qr"}}},
      {"an INTEGER", [](ParamTreeNode* n) { SetParamWordValue(n, PARAM_TYPE_INTEGER, static_cast<uint32_t>(-5)); },
       {{"dataSize", "4"}, {"word", "-5"}}},
      {"a DWORD array", words(PARAM_TYPE_DWORD, 2, {7, 9}), {{"dataSize", "8"}, {"word", "7"}, {"word", "9"}}},
      {"a DATE", [](ParamTreeNode* n) { SetParamWordValue(n, PARAM_TYPE_DATE, 1700000000); },
       {{"dataSize", "4"}, {"word", "1700000000"}}},
      {"a TIME", [](ParamTreeNode* n) { SetParamWordValue(n, PARAM_TYPE_TIME, 3600); }, {{"dataSize", "4"}, {"word", "3600"}}},
      {"a DATE_TIME", [](ParamTreeNode* n) { SetParamWordValue(n, PARAM_TYPE_DATE_TIME, 12); },
       {{"dataSize", "4"}, {"word", "12"}}},
      {"a FLOAT", [](ParamTreeNode* n) { SetParamFloatValue(n, 2.5); }, {{"dataSize", "8"}, {"number", "2.5"}}},
      {"an INTEGER array of no element", words(PARAM_TYPE_INTEGER, 0, {}), {{"dataSize", "0"}}},
      {"no value", [](ParamTreeNode*) {}, {{"dataSize", "0"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    ParamTreeNode* n = CreateParamTreeNode(0);
    ASSERT_NE(n, nullptr);
    // The name and a parent of 3 are set by hand so the walk has values to show in those fields.
    n->name = "Setting";
    n->parent = 3;
    c.set(n);
    std::vector<unsigned char> block;
    ASSERT_EQ(0, ConvertParamTreeNodeToTransportBlock(n, block));
    EXPECT_EQ(WalkWithDocument("node", block), NodeFields(n, c.value));
  }
  // A node with neither a name nor a value: name reads "(absent)" and dataSize 0.
  ParamTreeNode* nameless = CreateParamTreeNode(0);
  ASSERT_NE(nameless, nullptr);
  std::vector<unsigned char> block;
  ASSERT_EQ(0, ConvertParamTreeNodeToTransportBlock(nameless, block));
  EXPECT_EQ(WalkWithDocument("node", block), NodeFields(nameless, {{"dataSize", "0"}}));
}

// The names of the nodes a tree walk met, in order.
std::vector<std::string> NodeNames(const std::vector<WalkedField>& fields) {
  // The "name" fields come in block order, which gives the order the tree walk met the nodes.
  std::vector<std::string> names;
  for (const WalkedField& f : fields) {
    if (f.name == "name") names.push_back(f.value);
  }
  return names;
}

// A tree of A (children B and C, B with child D) followed by its sibling E.
ParamTreeNode* MakeTree() {
  // A and E are both top-level. A's sibling is set by hand to E's UID, so E is reached only when
  // siblings of the first node are followed. B and E get values so that some nodes in the tree
  // carry data. Gives null if any node can't be added.
  ParamTreeNode* a = AddParamTreeNode(0, "A", 0);
  ParamTreeNode* e = AddParamTreeNode(0, "E", 0);
  if (a == nullptr || e == nullptr) return nullptr;
  a->sibling = e->header.uid;
  ParamTreeNode* b = AddParamTreeNode(a->header.uid, "B", 0);
  if (b == nullptr || AddParamTreeNode(a->header.uid, "C", 0) == nullptr) return nullptr;
  if (AddParamTreeNode(b->header.uid, "D", 0) == nullptr) return nullptr;
  SetParamStringValue(b, "b");
  SetParamWordValue(e, PARAM_TYPE_INTEGER, 4);
  return a;
}

TEST_F(BlockLayoutTest, TreesWithAndWithoutTheFirstNodesSiblings) {
  ParamTreeNode* a = MakeTree();
  ASSERT_NE(a, nullptr);
  std::vector<unsigned char> block;
  // false sends A and its descendants only, which the subtree layout reads. true also sends A's
  // siblings, which the chain layout reads.
  ASSERT_EQ(0, ConvertParamTreeToTransportBlock(a, block, false));
  EXPECT_EQ(NodeNames(WalkWithDocument("subtree", block)), (std::vector<std::string>{"A", "B", "D", "C"}));
  block.clear();
  ASSERT_EQ(0, ConvertParamTreeToTransportBlock(a, block, true));
  EXPECT_EQ(NodeNames(WalkWithDocument("chain", block)), (std::vector<std::string>{"A", "B", "D", "C", "E"}));
}

TEST_F(BlockLayoutTest, TheApplicationBlockWithBothTreesAndWithNone) {
  ApplicationStruct app;
  app.name = "Brindle";
  app.header.timeStamp = 1700000001;
  app.configRoot = MakeTree();
  ASSERT_NE(app.configRoot, nullptr);
  app.permRoot = AddParamTreeNode(0, "P", 0);
  ASSERT_NE(app.permRoot, nullptr);
  std::vector<unsigned char> block;
  ASSERT_EQ(0, ConvertAppToTransportBlock(&app, block));
  const std::vector<WalkedField> fields = WalkWithDocument("application", block);
  ASSERT_GE(fields.size(), 8u);
  // The first eight fields are the application's own. configUID and permUID are the UIDs of the
  // two roots.
  EXPECT_EQ(std::vector<WalkedField>(fields.begin(), fields.begin() + 8),
            (std::vector<WalkedField>{{"UID", "0"}, {"kind", "0"}, {"timeStamp", "1700000001"}, {"flags", "0"},
                                      {"spare", "0"}, {"name", "Brindle"},
                                      {"configUID", std::to_string(app.configRoot->header.uid)},
                                      {"permUID", std::to_string(app.permRoot->header.uid)}}));
  // After the header come the nodes of the configuration tree, A with its sibling E, and then the
  // permission tree's P.
  EXPECT_EQ(NodeNames(std::vector<WalkedField>(fields.begin() + 8, fields.end())),
            (std::vector<std::string>{"A", "B", "D", "C", "E", "P"}));
  app.configRoot = app.permRoot = nullptr;  // the nodes are the registry's, freed with it

  // With no trees both UIDs are 0, and the block ends after permUID.
  ApplicationStruct empty;
  empty.name = "Quiet";
  block.clear();
  ASSERT_EQ(0, ConvertAppToTransportBlock(&empty, block));
  EXPECT_EQ(WalkWithDocument("application", block),
            (std::vector<WalkedField>{{"UID", "0"}, {"kind", "0"}, {"timeStamp", "0"}, {"flags", "0"}, {"spare", "0"},
                                      {"name", "Quiet"}, {"configUID", "0"}, {"permUID", "0"}}));
}

// The counter block as the store fills it: each period's counters where the
// store's own word table puts them, the words between the periods 0.
TEST(ProtocolDocument, TheCounterBlock) {
  GreenDataBlock counters;
  std::vector<WalkedField> expected;
  for (int32_t period = 0; period < kGreenPeriodCount; ++period) {
    for (int32_t kind = 0; kind < kGreenDocTypeCount; ++kind) {
      const size_t docs = kGreenBlockPeriodFirstWord[period] + 2 * static_cast<size_t>(kind);
      // Each word is distinct: period 1, kind 2 gives 2020 documents and 2021 pages. A word read
      // from the wrong place therefore shows up. kGreenBlockPeriodFirstWord gives each period's
      // first word, and each kind takes two words.
      counters.words[docs] = 1000 * (period + 1) + 10 * kind;
      counters.words[docs + 1] = 1000 * (period + 1) + 10 * kind + 1;
      expected.push_back({std::string("Docs") + GetGreenDocTypeName(kind), std::to_string(counters.words[docs])});
      expected.push_back({std::string("Pages") + GetGreenDocTypeName(kind), std::to_string(counters.words[docs + 1])});
    }
    // The expected list has a spare word, read as 0, after the counters of every period but the
    // first.
    if (period > 0) expected.push_back({"spare" + std::to_string(period), "0"});
  }
  std::vector<unsigned char> block(kGreenDataBlockSize);
  EncodeGreenDataBlock(counters, block.data());
  EXPECT_EQ(WalkWithDocument("counters", block), expected);
}

// The session ID of a logon reply, from the real server over TCP.
TEST(ProtocolDocument, TheSessionIDOfALogonReply) {
  ServerProcess server;
  ASSERT_EQ(0, server.Initialise()) << server.LastRun();
  ASSERT_TRUE(server.Start()) << server.Log();
  TestClient client = TestClient::ConnectLoopback(server.Port());
  // Logs on as administrator with an internal credential token. The reply must be code 0 and then
  // exactly 12 bytes, with nothing more arriving within 200 ms.
  ASSERT_TRUE(client.Send(TestRequest().LogonHeader(0x0101, kTokInternal, CredentialToken("administrator", std::string("quernstoneway")))));
  ASSERT_EQ(client.RecvInt(), 0);
  TestBytes sid;
  ASSERT_TRUE(client.RecvBytes(12, &sid));
  EXPECT_TRUE(client.NothingPending(200)) << "the session ID is the whole logon reply after its code";
  const std::vector<WalkedField> fields = WalkWithDocument("sid", std::vector<unsigned char>(sid.begin(), sid.end()));
  ASSERT_EQ(fields.size(), 3u);
  EXPECT_EQ(fields[0], (WalkedField{"version", "1"}));
  EXPECT_EQ(fields[1], (WalkedField{"length", "4"}));
  // The bytes the walk gave back re-attach.
  TestSID bytes{};
  // The four bytes after the SID's first eight are copied, and attaching a second connection with
  // them must give 0.
  std::copy(sid.begin() + 8, sid.end(), bytes.begin());
  TestClient again = TestClient::ConnectLoopback(server.Port());
  EXPECT_EQ(again.AttachBySID(bytes, 0x0102), 0);
  EXPECT_EQ(0, server.Stop()) << server.Log();
}

// ---- The byte-level examples -------------------------------------------------------------
//
// The document's examples are the fenced blocks "```bytes NAME": hexadecimal
// bytes, ".." for one that differs from one exchange to the next, and a
// comment after '#'.

// A byte of an example: 0 to 255, or kAnyByte.
constexpr int kAnyByte = -1;
using BytePattern = std::vector<int>;

// Each word must be two hexadecimal digits or "..", which stands for any byte. A word of another
// form is reported and left out of the pattern.
std::map<std::string, BytePattern> DocumentExamples(const std::string& doc) {
  std::map<std::string, BytePattern> examples;
  for (const auto& [name, lines] : FencedBlocks(doc, "bytes")) {
    BytePattern& bytes = examples[name];
    for (const std::string& line : lines) {
      for (const std::string& word : Words(line)) {
        if (word == "..") {
          bytes.push_back(kAnyByte);
          continue;
        }
        char* end = nullptr;
        const long value = std::strtol(word.c_str(), &end, 16);
        if (word.size() != 2 || *end != '\0') {
          ADD_FAILURE() << "not a byte in an example: " << word;
          continue;
        }
        bytes.push_back(static_cast<int>(value));
      }
    }
  }
  return examples;
}

// kAnyByte becomes 0xFF here. For that reason the client examples are first checked to hold no
// "..".
TestBytes BytesOf(const BytePattern& pattern) {
  TestBytes bytes;
  for (int b : pattern) bytes.push_back(static_cast<unsigned char>(b));
  return bytes;
}

// Empty when `got` is the pattern, else where they part.
std::string Mismatch(const BytePattern& pattern, const TestBytes& got) {
  // A length mismatch is reported first. Otherwise the first byte that differs where the pattern
  // isn't "..": "byte 3 is 01, the document shows 00".
  if (got.size() != pattern.size()) {
    return std::to_string(got.size()) + " bytes came, the document shows " + std::to_string(pattern.size());
  }
  for (size_t i = 0; i < got.size(); ++i) {
    if (pattern[i] != kAnyByte && pattern[i] != got[i]) {
      char text[96];
      std::snprintf(text, sizeof text, "byte %zu is %02x, the document shows %02x", i, got[i], pattern[i]);
      return text;
    }
  }
  return "";
}

class ExampleExchange : public ::testing::Test {
 protected:
  static const std::map<std::string, BytePattern>& Examples() {
    // The document's examples are parsed once for the process and shared by the tests.
    static const std::map<std::string, BytePattern> examples = DocumentExamples(ProtocolDocument());
    return examples;
  }
  // A missing example is reported and gives an empty pattern.
  static BytePattern Example(const std::string& name) {
    auto it = Examples().find(name);
    if (it == Examples().end()) {
      ADD_FAILURE() << "no example " << name;
      return {};
    }
    return it->second;
  }
};

// What a client sends is written out whole: the test client builds the same
// bytes from the wire format (the logon's scrambled token included).
TEST_F(ExampleExchange, TheClientsBytesAreTheRequestsTheyDescribe) {
  for (const char* request : {"logon-request", "6503-request"}) {
    const BytePattern pattern = Example(request);
    // A client's bytes must hold no "..", since BytesOf would send them as 0xFF.
    for (int b : pattern) EXPECT_NE(kAnyByte, b) << request << ": a client's bytes are all known";
  }
  EXPECT_EQ(BytesOf(Example("logon-request")),
            TestRequest()
                .LogonHeader(0x0101, kTokInternal, CredentialToken("administrator", std::string("quernstoneway")))
                .Bytes());
  // The 6503 request: its header, the string "guest", then the integers 1 and 0.
  EXPECT_EQ(BytesOf(Example("6503-request")), TestRequest().Header(6503).String("guest").Int(1).Int(0).Bytes());
}

// The examples sent to a new home's server, one after the other on one
// connection: its answers are the document's, and nothing more comes.
TEST_F(ExampleExchange, IsWhatTheServerAnswers) {
  ServerProcess server;
  ASSERT_EQ(0, server.Initialise()) << server.LastRun();
  ASSERT_TRUE(server.Start()) << server.Log();
  TestClient client = TestClient::ConnectLoopback(server.Port());
  ASSERT_TRUE(client.Connected());
  // Both exchanges use one connection, with the logon first so the 6503 request runs under it.
  // Exactly the length of the documented reply is read, and then 200 ms must pass with nothing
  // more.
  for (const auto& [request, reply] : {std::pair<const char*, const char*>{"logon-request", "logon-reply"},
                                       std::pair<const char*, const char*>{"6503-request", "6503-reply"}}) {
    SCOPED_TRACE(request);
    const BytePattern answer = Example(reply);
    ASSERT_FALSE(answer.empty());
    ASSERT_TRUE(client.Send(BytesOf(Example(request))));
    TestBytes got;
    EXPECT_TRUE(client.RecvBytes(answer.size(), &got));
    EXPECT_EQ("", Mismatch(answer, got));
    EXPECT_TRUE(client.NothingPending(200)) << "more came than the document shows";
  }
  EXPECT_EQ(0, server.Stop()) << server.Log();
}

// ---- The README's health probe -----------------------------------------------------------

// The bytes of the first printf '...' of the README (its \xHH escapes) and
// the bytes it says a healthy server answers ("prints `00 ...`").
TEST(ReadmeHealthProbe, SendsA6628RequestAndReadsWhatTheServerAnswers) {
  const std::string readme = Readme();
  ASSERT_FALSE(readme.empty()) << "README.md not found";
  const size_t open = readme.find("printf '\\x");
  ASSERT_NE(std::string::npos, open) << "no probe in the README";
  // open + 8 skips "printf '" and lands on the first escape. The text up to the closing quote must
  // be four-character \xHH escapes only, so its length is a multiple of 4.
  const size_t first = open + 8;  // after "printf '"
  const size_t close = readme.find('\'', first);
  ASSERT_NE(std::string::npos, close);
  ASSERT_EQ(0u, (close - first) % 4) << "only \\xHH escapes in the probe";
  TestBytes probe;
  for (size_t i = first; i < close; i += 4) {
    ASSERT_EQ("\\x", readme.substr(i, 2)) << "only \\xHH escapes in the probe";
    probe.push_back(static_cast<unsigned char>(std::stoi(readme.substr(i + 2, 2), nullptr, 16)));
  }
  // The probe must be exactly the bytes of a request header for 6628 with no arguments.
  EXPECT_EQ(TestRequest().Header(6628).Bytes(), probe);

  // The expected answer is the run of hexadecimal words in backticks after "prints `", looked for
  // after the probe. It is compared with the server's bytes one by one, with no ".." allowed.
  const size_t says = readme.find("prints `", close);
  ASSERT_NE(std::string::npos, says) << "the README does not say what the probe prints";
  const size_t end = readme.find('`', says + 8);
  BytePattern healthy;
  for (const std::string& word : Words(readme.substr(says + 8, end - says - 8))) {
    healthy.push_back(std::stoi(word, nullptr, 16));
  }
  ServerProcess server;
  ASSERT_EQ(0, server.Initialise()) << server.LastRun();
  ASSERT_TRUE(server.Start()) << server.Log();
  TestClient client = TestClient::ConnectLoopback(server.Port());
  ASSERT_TRUE(client.Send(probe));
  TestBytes got;
  EXPECT_TRUE(client.RecvBytes(healthy.size(), &got));
  EXPECT_EQ("", Mismatch(healthy, got));
  EXPECT_EQ(0, server.Stop()) << server.Log();
}

}  // namespace
