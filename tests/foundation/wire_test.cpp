// Tests of the wire values over a local socket pair (one end is the server's
// connection, the other the client), and of transport strings against blocks
// written by hand.
#include "foundation/wire/wire.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <sys/socket.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/clock.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Splits milliseconds into the timeval fields; for example, 1500 ms gives tv_sec 1 and tv_usec
// 500000. A recv that waits longer than this then fails instead of blocking. The ASSERT only
// leaves this helper, not the calling test.
void SetReceiveTimeout(int fd, int ms) {
  timeval tv{};
  tv.tv_sec = ms / 1000;
  tv.tv_usec = (ms % 1000) * 1000;
  ASSERT_EQ(0, setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv));
}

// A connected pair: `server` is the end under test, `client` the peer.
class WireSocketTest : public ::testing::Test {
 protected:
  // -1 marks an end that is not open. TearDown closes only descriptors that are 0 or above.
  int server = -1;
  int client = -1;

  // Both ends get a 5 s receive timeout, so a missing byte ends a read with an error that the test
  // can see. Any setting a test makes itself comes after this and wins.
  void Open(int type) {
    int fds[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, type, 0, fds));
    server = fds[0];
    client = fds[1];
    // No test may hang on a missing byte.
    SetReceiveTimeout(server, 5000);
    SetReceiveTimeout(client, 5000);
  }
  // Every test starts with a stream pair. Tests that need one record per send switch to
  // SOCK_SEQPACKET through Reopen.
  void SetUp() override { Open(SOCK_STREAM); }
  // Clearing the clock override here keeps a time set by one test out of the next test.
  void TearDown() override {
    if (server >= 0) close(server);
    if (client >= 0) close(client);
    ClearClockOverride();
  }
  // The fields are reset to -1 before Open. If Open fails part-way, a later TearDown then does not
  // close the old numbers a second time.
  void Reopen(int type) {
    TearDown();
    server = client = -1;
    Open(type);
  }
  // Setting client to -1 stops TearDown from closing the number again, which could by then belong
  // to another descriptor.
  void CloseClient() {
    close(client);
    client = -1;
  }

  // MSG_NOSIGNAL makes a send to a closed peer return an error instead of raising SIGPIPE. The
  // assert requires the whole block to go out in a single send.
  void ClientWrites(const Bytes& bytes) {
    ASSERT_EQ(static_cast<ssize_t>(bytes.size()),
              send(client, bytes.data(), bytes.size(), MSG_NOSIGNAL));
  }
  // A stream recv may return fewer bytes than asked, so this loops. It stops early on close, error
  // or timeout, and then returns the shorter vector, which makes the comparison fail instead of
  // hanging.
  Bytes ClientReads(size_t count) {
    Bytes got(count);
    size_t have = 0;
    while (have < count) {
      ssize_t n = recv(client, got.data() + have, count - have, 0);
      if (n <= 0) break;
      have += static_cast<size_t>(n);
    }
    got.resize(have);
    return got;
  }
  // True when the given end has no byte waiting.
  static bool NothingPending(int fd) {
    // MSG_PEEK leaves any byte in place and MSG_DONTWAIT avoids blocking. A closed peer makes recv
    // return 0, so this reports false for it.
    unsigned char byte;
    return recv(fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK) < 0 && errno == EAGAIN;
  }
};

// ---- Wire strings: exact bytes ---------------------------------------------------

TEST_F(WireSocketTest, SendStringWritesExactBytes) {
  // The expected bytes are a little-endian length word that counts a closing NUL, then the text
  // and that NUL. Null sends length 0 and nothing more, and "" sends length 1 and a single 0. The
  // text with a NUL inside goes out in full: length 4 for 3 bytes plus the NUL.
  const std::optional<std::string> absent;
  const std::optional<std::string> present = std::string("abc");
  const std::string withNul("a\0b", 3);
  struct Case {
    const char* name;
    WireText text;
    Bytes bytes;
  } cases[] = {
      {"null pointer", WireText(static_cast<const char*>(nullptr)), {0, 0, 0, 0}},
      {"nullopt", WireText(absent), {0, 0, 0, 0}},
      {"empty", WireText(""), {1, 0, 0, 0, 0}},
      {"abc", WireText("abc"), {4, 0, 0, 0, 'a', 'b', 'c', 0}},
      {"optional abc", WireText(present), {4, 0, 0, 0, 'a', 'b', 'c', 0}},
      {"string with NUL inside", WireText(withNul), {4, 0, 0, 0, 'a', 0, 'b', 0}},
  };
  // NothingPending after each case shows that the send wrote no byte beyond those expected.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(WIRE_OK, SendString(server, c.text));
    EXPECT_EQ(c.bytes, ClientReads(c.bytes.size()));
    EXPECT_TRUE(NothingPending(client));
  }
}

// A text made of pieces goes out as one wire string of their bytes in order.
TEST_F(WireSocketTest, SendStringPiecesWritesTheBytesOfTheJoinedText) {
  // The length word is the total of the piece lengths plus one. For example, "ab", "", "c", "de"
  // make 5 bytes, so the word is 6. No pieces at all give the empty string, not null.
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    Bytes bytes;
  } cases[] = {
      {"no piece", {}, {1, 0, 0, 0, 0}},
      {"one piece", {"abc"}, {4, 0, 0, 0, 'a', 'b', 'c', 0}},
      {"pieces with an empty one between", {"ab", "", "c", "de"}, {6, 0, 0, 0, 'a', 'b', 'c', 'd', 'e', 0}},
      {"an empty last piece", {"ab", ""}, {3, 0, 0, 0, 'a', 'b', 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(WIRE_OK, SendOwnedStringPieces(server, c.pieces));
    EXPECT_EQ(c.bytes, ClientReads(c.bytes.size()));
    EXPECT_TRUE(NothingPending(client));
  }
}

// The length word is read as signed, so 0xFFFFFFFF (-1) and 0x80000000 (INT_MIN) both give null. A
// length with no NUL in it gives all L bytes. An early NUL cuts the text but still uses up all L
// bytes.
TEST_F(WireSocketTest, RecvStringReadsHandWrittenStrings) {
  // Each case is followed on the stream by the word 0x0A0B0C0D, which must
  // still read correctly: a string takes exactly its own bytes.
  struct Case {
    const char* name;
    Bytes bytes;
    std::optional<std::string> text;
  } cases[] = {
      {"abc", {4, 0, 0, 0, 'a', 'b', 'c', 0}, std::string("abc")},
      {"empty", {1, 0, 0, 0, 0}, std::string()},
      {"null", {0, 0, 0, 0}, std::nullopt},
      {"length -1 is null", {0xFF, 0xFF, 0xFF, 0xFF}, std::nullopt},
      {"length INT_MIN is null", {0, 0, 0, 0x80}, std::nullopt},
      {"no NUL: all L bytes", {3, 0, 0, 0, 'x', 'y', 'z'}, std::string("xyz")},
      {"ends at first NUL", {5, 0, 0, 0, 'a', 0, 'b', 'c', 0}, std::string("a")},
      {"high bytes kept", {3, 0, 0, 0, 0xC3, 0xA9, 0}, std::string("\xC3\xA9")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The four bytes 0D 0C 0B 0A read as the little-endian word 0x0A0B0C0D. They arrive intact
    // only if RecvString took exactly its own bytes.
    Bytes stream = c.bytes;
    stream.insert(stream.end(), {0x0D, 0x0C, 0x0B, 0x0A});
    ClientWrites(stream);
    // The status starts as a failure, so the WIRE_OK check proves that RecvString wrote it.
    WireStatus status = WIRE_COMMS_FAILURE;
    std::optional<std::string> got = RecvString(server, &status);
    EXPECT_EQ(WIRE_OK, status);
    EXPECT_EQ(c.text, got);
    int32_t next = 0;
    EXPECT_EQ(4, RecvInt(server, &next));
    EXPECT_EQ(0x0A0B0C0D, next);
  }
}

// A null status address is accepted, and the string is still returned.
TEST_F(WireSocketTest, RecvStringWithoutStatusAddress) {
  ClientWrites({2, 0, 0, 0, 'q', 0});
  EXPECT_EQ(std::optional<std::string>("q"), RecvString(server, nullptr));
}

// This sends from client to server to show that null and "" stay apart on the wire. The 9000-byte
// text covers a string longer than a few bytes.
TEST_F(WireSocketTest, StringRoundTripKeepsNullApartFromEmpty) {
  for (const std::optional<std::string>& text :
       {std::optional<std::string>(), std::optional<std::string>(""),
        std::optional<std::string>(std::string(9000, 'k'))}) {
    // The owned form sends the same bytes without a copy of its own.
    for (auto send : {SendString, SendOwnedString}) {
      ASSERT_EQ(WIRE_OK, send(client, text));
      WireStatus status = WIRE_COMMS_FAILURE;
      EXPECT_EQ(text, RecvString(server, &status));
      EXPECT_EQ(WIRE_OK, status);
    }
  }
}

// A string of several pieces arrives byte for byte whatever its length
// against the pieces: the room taken whole near the end moves nothing.
TEST_F(WireSocketTest, LongStringsArriveByteForByte) {
  // The lengths sit just around multiples of kWireStringPieceBytes. Each sends length - 1
  // characters, because the wire length counts the NUL. The pattern cycles through 53 characters,
  // so a piece that is misplaced or repeated changes the text. The writer runs in its own thread
  // because long strings can fill the socket buffer and block until the server reads.
  const int32_t piece = kWireStringPieceBytes;
  const int32_t lengths[] = {piece - 1, piece, piece + 1, 2 * piece + 7, 3 * piece - 5, 4 * piece + 1};
  std::string pattern;
  for (int i = 0; i < 4 * piece + 1; ++i) pattern.push_back(static_cast<char>('A' + i % 53));
  std::thread writer([&] {
    for (int32_t length : lengths) ASSERT_EQ(WIRE_OK, SendString(client, pattern.substr(0, length - 1)));
  });
  // The server reads in the same order the writer sends, one string per length.
  for (int32_t length : lengths) {
    WireStatus status = WIRE_COMMS_FAILURE;
    const std::optional<std::string> got = RecvString(server, &status);
    EXPECT_EQ(WIRE_OK, status);
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(*got == pattern.substr(0, length - 1)) << "L = " << length;
  }
  writer.join();
}

// ---- Wire strings: failures --------------------------------------------------------

TEST_F(WireSocketTest, RecvStringPeerClosingGivesCommsFailure) {
  // Each case closes the client after writing its bytes. A read that runs out at any point,
  // whether in the length word or in the text, must report WIRE_COMMS_FAILURE.
  struct Case {
    const char* name;
    Bytes bytes;
  } cases[] = {
      {"nothing sent", {}},
      {"half a length word", {4, 0}},
      {"length only", {4, 0, 0, 0}},
      {"part of the text", {4, 0, 0, 0, 'a', 'b'}},
      // The ceiling announced, two bytes sent: a failed read, not a wait for
      // memory the client never filled.
      {"a long string cut short", {0, 0, 0, 0x10, 'a', 'b'}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh pair is needed because the previous case closed its client end.
    Reopen(SOCK_STREAM);
    if (!c.bytes.empty()) ClientWrites(c.bytes);
    CloseClient();
    WireStatus status = WIRE_OK;
    EXPECT_EQ(std::nullopt, RecvString(server, &status));
    EXPECT_EQ(WIRE_COMMS_FAILURE, status);
  }
}

// A timed-out RecvInt returns a negative count and sets the value to 0, not leaving the 99 it
// held.
TEST_F(WireSocketTest, ReceiveTimeOutIsAFailedRead) {
  SetReceiveTimeout(server, 50);
  int32_t value = 99;
  EXPECT_LT(RecvInt(server, &value), 0);
  EXPECT_EQ(0, value);

  ClientWrites({8, 0, 0, 0, 'a'});  // 7 bytes of text never come
  WireStatus status = WIRE_OK;
  EXPECT_EQ(std::nullopt, RecvString(server, &status));
  EXPECT_EQ(WIRE_COMMS_FAILURE, status);
}

// The over-long string is sent without a NUL, exactly kMaxWireStringLength + 1 bytes of 'z'. The
// next one is the ceiling length with a NUL, so it arrives as kMaxWireStringLength - 1 characters.
// The setsockopt results are not checked; the kernel may set other sizes.
TEST_F(WireSocketTest, OverLongStringIsDroppedAndStreamStaysInStep) {
  // One string just over the ceiling (refused, its bytes dropped), then one of
  // exactly the ceiling (accepted), then a word. The writer streams the 128 MiB
  // from one small piece, through socket buffers made large to keep the two
  // threads from trading a few kilobytes at a time.
  const int bufferBytes = 4 << 20;
  setsockopt(client, SOL_SOCKET, SO_SNDBUF, &bufferBytes, sizeof bufferBytes);
  setsockopt(server, SOL_SOCKET, SO_RCVBUF, &bufferBytes, sizeof bufferBytes);
  const int32_t over = kMaxWireStringLength + 1;
  SetReceiveTimeout(server, 60000);  // a loaded or sanitized machine may be slow to stream 128 MiB
  std::thread writer([&] {
    const Bytes piece(1 << 20, 'z');
    // This writes a length word and then length bytes. With endWithNul, that is length - 1 'z'
    // bytes and a NUL, all sent in pieces of at most 1 MiB from one buffer.
    auto sendText = [&](int32_t length, bool endWithNul) {
      unsigned char word[4];
      PutLE32(word, static_cast<uint32_t>(length));
      ASSERT_EQ(4, SendAll(client, word, 4, 0));
      int32_t left = length - (endWithNul ? 1 : 0);
      while (left > 0) {
        int n = std::min<int32_t>(left, static_cast<int32_t>(piece.size()));
        ASSERT_EQ(n, SendAll(client, piece.data(), n, 0));
        left -= n;
      }
      if (endWithNul) {
        ASSERT_EQ(1, SendAll(client, "", 1, 0));
      }
    };
    sendText(over, false);
    sendText(kMaxWireStringLength, true);
    const unsigned char next[4] = {0x78, 0x56, 0x34, 0x12};
    EXPECT_EQ(4, SendAll(client, next, 4, 0));
  });
  // A refused string gives WIRE_NO_MEMORY and null. The reads that follow show its bytes were
  // dropped, not left on the stream.
  WireStatus status = WIRE_OK;
  EXPECT_EQ(std::nullopt, RecvString(server, &status));
  EXPECT_EQ(WIRE_NO_MEMORY, status);

  std::optional<std::string> atCeiling = RecvString(server, &status);
  EXPECT_EQ(WIRE_OK, status);
  ASSERT_TRUE(atCeiling.has_value());
  EXPECT_EQ(static_cast<size_t>(kMaxWireStringLength - 1), atCeiling->size());
  EXPECT_EQ(std::string::npos, atCeiling->find_first_not_of('z'));

  // The bytes 78 56 34 12 read as 0x12345678 only if both strings took exactly their announced
  // lengths.
  int32_t next = 0;
  EXPECT_EQ(4, RecvInt(server, &next));
  EXPECT_EQ(0x12345678, next);
  writer.join();
}

// Only 3 of the announced bytes come before the close. Dropping the rest therefore fails, and the
// status becomes a comms failure, not WIRE_NO_MEMORY.
TEST_F(WireSocketTest, OverLongStringWhoseBytesNeverComeGivesCommsFailure) {
  // The client announces 2 GiB and closes: dropping fails, the stream is out of step.
  ClientWrites({0xFF, 0xFF, 0xFF, 0x7F, 'a', 'b', 'c'});
  CloseClient();
  WireStatus status = WIRE_OK;
  EXPECT_EQ(std::nullopt, RecvString(server, &status));
  EXPECT_EQ(WIRE_COMMS_FAILURE, status);
}

// Each send form reports failure its own way: a WireStatus for strings, and -1 for SendInt and
// SendBuffer.
TEST_F(WireSocketTest, SendingToAClosedPeerFailsWithoutSignal) {
  CloseClient();
  EXPECT_EQ(WIRE_COMMS_FAILURE, SendString(server, "abc"));
  EXPECT_EQ(-1, SendInt(server, int32_t{1}));
  unsigned char block[100] = {};
  EXPECT_EQ(-1, SendBuffer(server, block, 100, 0));
}

// ---- Integers and times -----------------------------------------------------------

TEST_F(WireSocketTest, IntegersAreLittleEndian) {
  // The words go out least significant byte first. -2 is sent as its two's-complement bits, FE FF
  // FF FF. 0xEE6B2803 is above INT32_MAX and keeps its bits in the uint32_t overload.
  EXPECT_EQ(4, SendInt(server, int32_t{0x12345678}));
  EXPECT_EQ((Bytes{0x78, 0x56, 0x34, 0x12}), ClientReads(4));
  EXPECT_EQ(4, SendInt(server, int32_t{-2}));
  EXPECT_EQ((Bytes{0xFE, 0xFF, 0xFF, 0xFF}), ClientReads(4));
  EXPECT_EQ(4, SendInt(server, uint32_t{0xEE6B2803u}));
  EXPECT_EQ((Bytes{0x03, 0x28, 0x6B, 0xEE}), ClientReads(4));

  // The same eight bytes read back through the unsigned and the signed RecvInt overloads.
  ClientWrites({0x03, 0x28, 0x6B, 0xEE, 0xFE, 0xFF, 0xFF, 0xFF});
  uint32_t uid = 0;
  EXPECT_EQ(4, RecvInt(server, &uid));
  EXPECT_EQ(0xEE6B2803u, uid);
  int32_t signedWord = 0;
  EXPECT_EQ(4, RecvInt(server, &signedWord));
  EXPECT_EQ(-2, signedWord);
}

TEST_F(WireSocketTest, SendTimeSendsTheClockAsAWord) {
  // With the clock fixed at 0x5F5E1001, the word on the wire is 01 10 5E 5F. TearDown clears the
  // override.
  SetClockOverride(0x5F5E1001);
  EXPECT_EQ(4, SendTime(server));
  EXPECT_EQ((Bytes{0x01, 0x10, 0x5E, 0x5F}), ClientReads(4));
}

// ---- Raw blocks -------------------------------------------------------------------

TEST_F(WireSocketTest, SendAllGoesOutInPiecesOf8000) {
  // A packet socket keeps each send as one record, so the pieces can be seen.
  Reopen(SOCK_SEQPACKET);
  // Each byte is i * 7 cut to 8 bits, so a piece sent out of order or twice changes the data.
  Bytes block(20000);
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<unsigned char>(i * 7);
  EXPECT_EQ(20000, SendAll(server, block.data(), 20000, 0));

  Bytes received;
  std::vector<ssize_t> pieces;
  // The buffer is larger than any piece, so no record is cut short; a packet socket drops what
  // does not fit.
  unsigned char record[65536];
  while (received.size() < block.size()) {
    ssize_t n = recv(client, record, sizeof record, 0);
    ASSERT_GT(n, 0);
    pieces.push_back(n);
    received.insert(received.end(), record, record + n);
  }
  // 20000 bytes split as 8000 + 8000 + 4000.
  EXPECT_EQ((std::vector<ssize_t>{8000, 8000, 4000}), pieces);
  EXPECT_EQ(block, received);
}

// A zero count returns 0 and leaves nothing for the peer to read.
TEST_F(WireSocketTest, SendAllOfNothingSendsNothing) {
  unsigned char byte = 0;
  EXPECT_EQ(0, SendAll(server, &byte, 0, 0));
  EXPECT_TRUE(NothingPending(client));
}

// The 50 records of 100 bytes each hold their own index. Since one recv returns at most one
// record, filling 5000 bytes takes 50 reads inside RecvAll.
TEST_F(WireSocketTest, RecvAllCollectsSmallSegments) {
  Reopen(SOCK_SEQPACKET);
  Bytes expected;
  for (int segment = 0; segment < 50; ++segment) {
    Bytes piece(100, static_cast<unsigned char>(segment));
    ClientWrites(piece);
    expected.insert(expected.end(), piece.begin(), piece.end());
  }
  Bytes buffer(5000);
  EXPECT_EQ(5000, RecvAll(server, buffer.data(), 5000, 0));
  EXPECT_EQ(expected, buffer);
}

// A peer that closes after 3 of 10 bytes makes RecvAll return 0, not 3. A receive timeout makes it
// return -1.
TEST_F(WireSocketTest, RecvAllReportsWhatEndedIt) {
  ClientWrites({1, 2, 3});
  CloseClient();
  unsigned char buffer[10];
  EXPECT_EQ(0, RecvAll(server, buffer, 10, 0));  // peer closed
  EXPECT_EQ(1, buffer[0]);                        // what came stays in the buffer

  Reopen(SOCK_STREAM);
  SetReceiveTimeout(server, 50);
  EXPECT_EQ(-1, RecvAll(server, buffer, 10, 0));  // timed out
}

// A successful discard returns 0. A negative count returns 4, and so does a request for 11 bytes
// when only 10 come before the close.
TEST_F(WireSocketTest, DiscardBytes) {
  Bytes stream(2500, 0xAA);
  stream.insert(stream.end(), {0x2A, 0, 0, 0});
  ClientWrites(stream);
  EXPECT_EQ(0, DiscardBytes(server, 2500));
  EXPECT_EQ(0, DiscardBytes(server, 0));  // reads nothing
  int32_t next = 0;
  EXPECT_EQ(4, RecvInt(server, &next));
  EXPECT_EQ(42, next);

  EXPECT_EQ(4, DiscardBytes(server, -1));
  ClientWrites(Bytes(10, 0));
  CloseClient();
  EXPECT_EQ(4, DiscardBytes(server, 11));
}

// The server end is made non-blocking, so running out of bytes shows as EAGAIN rather than a wait
// on the 5 s receive timeout.
TEST_F(WireSocketTest, DrainSocketDropsEverythingPending) {
  ClientWrites(Bytes(3000, 0x55));
  ASSERT_EQ(0, fcntl(server, F_SETFL, fcntl(server, F_GETFL) | O_NONBLOCK));
  EXPECT_EQ(-1, DrainSocket(server));  // ends when the peek finds nothing (EAGAIN)
  EXPECT_TRUE(NothingPending(server));
}

// ---- Little-endian words ------------------------------------------------------------

TEST(WireWords, PutAndGetAtAnyOffset) {
  // Filling with 0xEE shows that PutLE32 writes only its four bytes, even at an unaligned offset.
  // Reading from block + 2 gives 03 02 01 EE, that is 0xEE010203.
  unsigned char block[7] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
  PutLE32(block + 1, 0x01020304);
  EXPECT_EQ((Bytes{0xEE, 0x04, 0x03, 0x02, 0x01, 0xEE, 0xEE}), Bytes(block, block + 7));
  EXPECT_EQ(0x01020304u, GetLE32(block + 1));
  EXPECT_EQ(0xEE010203u, GetLE32(block + 2));

  Bytes appended;
  // AppendLE32 reports success and adds the four bytes in little-endian order.
  EXPECT_TRUE(AppendLE32(appended, 0xDEADBEEF));
  EXPECT_EQ((Bytes{0xEF, 0xBE, 0xAD, 0xDE}), appended);
}

// The first read takes bytes 0..3 and moves the offset to 4. With 3 bytes left, the next read
// fails, sets the value to 0 and keeps the offset. An offset already past the end is kept as well.
TEST(WireWords, ReadLE32StaysInsideTheBlock) {
  const Bytes block = {1, 0, 0, 0, 2, 0, 0};
  size_t offset = 0;
  uint32_t value = 0;
  EXPECT_TRUE(ReadLE32(block.data(), block.size(), &offset, &value));
  EXPECT_EQ(1u, value);
  EXPECT_EQ(4u, offset);
  EXPECT_FALSE(ReadLE32(block.data(), block.size(), &offset, &value));  // 3 bytes left
  EXPECT_EQ(0u, value);
  EXPECT_EQ(4u, offset);
  offset = 100;
  EXPECT_FALSE(ReadLE32(block.data(), block.size(), &offset, &value));
  EXPECT_EQ(100u, offset);
}

// ---- Transport strings -----------------------------------------------------------------

TEST(TransportString, Sizes) {
  // The size is 4 + length + 1 for the NUL. "abc" gives 8, "" gives 5, and "eight..." (8
  // characters) gives 13. Null and nullopt take only the length word, 4.
  EXPECT_EQ(8u, GetTransportStringSize("abc"));
  EXPECT_EQ(5u, GetTransportStringSize(""));
  EXPECT_EQ(4u, GetTransportStringSize(static_cast<const char*>(nullptr)));
  EXPECT_EQ(4u, GetTransportStringSize(std::optional<std::string>()));
  EXPECT_EQ(13u, GetTransportStringSize(std::string("eight...")));
}

// From offset 20, "abc" needs 8 bytes and so ends at 28. The 0xEE bytes at 19 and 28 show nothing
// was written outside that span. From 25 it would need bytes up to 33, past the 32-byte block, so
// it is refused.
TEST(TransportString, PutAtOffsetWritesExactBytes) {
  unsigned char block[32];
  std::memset(block, 0xEE, sizeof block);
  size_t offset = 20;
  EXPECT_TRUE(PutTransportString(block, sizeof block, &offset, "abc"));
  EXPECT_EQ(28u, offset);
  EXPECT_EQ((Bytes{0xEE, 4, 0, 0, 0, 'a', 'b', 'c', 0, 0xEE}), Bytes(block + 19, block + 29));

  // Does not fit: nothing written, offset kept.
  offset = 25;
  EXPECT_FALSE(PutTransportString(block, sizeof block, &offset, "abc"));
  EXPECT_EQ(25u, offset);
  EXPECT_EQ(0xEE, block[28]);
  EXPECT_FALSE(PutTransportString(nullptr, 0, &offset, "abc"));
  EXPECT_FALSE(PutTransportString(block, sizeof block, nullptr, "abc"));
}

// After the 0x99 byte come a null (four zeros), "" (1,0,0,0,0) and "ab" (3,0,0,0,'a','b',0).
TEST(TransportString, AppendWritesExactBytes) {
  Bytes block = {0x99};
  EXPECT_TRUE(PutTransportString(block, static_cast<const char*>(nullptr)));
  EXPECT_TRUE(PutTransportString(block, std::string()));
  EXPECT_TRUE(PutTransportString(block, std::optional<std::string>("ab")));
  EXPECT_EQ((Bytes{0x99, 0, 0, 0, 0, 1, 0, 0, 0, 0, 3, 0, 0, 0, 'a', 'b', 0}), block);
}

// failReason is 0 on success, including an absent string, and 2 on failure. A failure leaves the
// offset where it started. Unlike RecvString, a length with no NUL inside it fails here, and so
// does 0xFFFFFFFF, which RecvString reads as null.
TEST(TransportString, GetFromHandWrittenBlocks) {
  struct Case {
    const char* name;
    Bytes block;
    size_t start;
    std::optional<std::string> text;
    int failReason;
    size_t end;  // offset afterwards
  } cases[] = {
      {"abc", {4, 0, 0, 0, 'a', 'b', 'c', 0}, 0, std::string("abc"), 0, 8},
      {"absent", {0, 0, 0, 0, 'x'}, 0, std::nullopt, 0, 4},
      {"empty", {1, 0, 0, 0, 0}, 0, std::string(), 0, 5},
      {"unaligned", {0xEE, 2, 0, 0, 0, 'q', 0, 0xEE}, 1, std::string("q"), 0, 7},
      {"NUL before the end", {4, 0, 0, 0, 'a', 0, 'c', 0}, 0, std::string("a"), 0, 8},
      {"length past the end", {5, 0, 0, 0, 'a', 'b', 'c', 0}, 0, std::nullopt, 2, 0},
      {"huge length", {0xFF, 0xFF, 0xFF, 0xFF, 'a', 0}, 0, std::nullopt, 2, 0},
      {"no NUL inside the length", {3, 0, 0, 0, 'a', 'b', 'c'}, 0, std::nullopt, 2, 0},
      {"length word cut", {4, 0, 0}, 0, std::nullopt, 2, 0},
      {"offset at the end", {0, 0, 0, 0}, 4, std::nullopt, 2, 4},
      {"offset past the end", {0, 0, 0, 0}, 9, std::nullopt, 2, 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A heap copy of exactly the block's size, so any read past it is caught.
    std::unique_ptr<unsigned char[]> exact(new unsigned char[c.block.size()]);
    std::memcpy(exact.get(), c.block.data(), c.block.size());
    size_t offset = c.start;
    // Starting at -7 shows that failReason is written in every case.
    int failReason = -7;
    EXPECT_EQ(c.text, GetTransportString(exact.get(), c.block.size(), &offset, &failReason));
    EXPECT_EQ(c.failReason, failReason);
    EXPECT_EQ(c.end, offset);
  }
}

// A null block or null offset address gives failReason 2. With a null failReason address the block
// is still read: the zero length word is the absent string, and the offset moves to 4.
TEST(TransportString, GetWithoutBlockOrOffsetIsRefused) {
  const unsigned char block[4] = {0, 0, 0, 0};
  size_t offset = 0;
  int failReason = 0;
  EXPECT_EQ(std::nullopt, GetTransportString(nullptr, 4, &offset, &failReason));
  EXPECT_EQ(2, failReason);
  EXPECT_EQ(std::nullopt, GetTransportString(block, 4, nullptr, &failReason));
  EXPECT_EQ(2, failReason);
  EXPECT_EQ(std::nullopt, GetTransportString(block, 4, &offset, nullptr));
  EXPECT_EQ(4u, offset);
}

// The sizes are 4 + 9 + 4 + 5 + 4. "name" takes 4 + 4 + 1, null takes 4, and "" takes 5. Reading
// them back in order must end exactly at block.size().
TEST(TransportString, BlockOfMixedFieldsReadsBack) {
  // A word, three strings and a word, packed with no alignment.
  Bytes block;
  AppendLE32(block, 7);
  PutTransportString(block, "name");
  PutTransportString(block, nullptr);
  PutTransportString(block, std::string(""));
  AppendLE32(block, 0xEE6B2803u);
  ASSERT_EQ(4 + 9 + 4 + 5 + 4u, block.size());

  size_t offset = 0;
  uint32_t word = 0;
  int failReason = -1;
  ASSERT_TRUE(ReadLE32(block.data(), block.size(), &offset, &word));
  EXPECT_EQ(7u, word);
  EXPECT_EQ(std::optional<std::string>("name"),
            GetTransportString(block.data(), block.size(), &offset, &failReason));
  // A null result with failReason 0 is the absent string, which is how it differs from a failed
  // read.
  EXPECT_EQ(std::nullopt, GetTransportString(block.data(), block.size(), &offset, &failReason));
  EXPECT_EQ(0, failReason);
  EXPECT_EQ(std::optional<std::string>(""),
            GetTransportString(block.data(), block.size(), &offset, &failReason));
  ASSERT_TRUE(ReadLE32(block.data(), block.size(), &offset, &word));
  EXPECT_EQ(0xEE6B2803u, word);
  EXPECT_EQ(block.size(), offset);
}

}  // namespace
