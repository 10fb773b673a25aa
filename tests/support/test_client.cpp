// The tests' own protocol client: request bytes built by hand, the credential
// keystream, and bounded receives on a connected socket.
// Test support: calls the foundation's scrambler and byte-order helpers, POSIX sockets.
#include "support/test_client.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

#include "foundation/crypto/scrambler.h"
#include "foundation/util/byte_order.h"
#include "support/loopback_connect.h"

// ---- Request builder -------------------------------------------------------------------

TestRequest& TestRequest::Header(int32_t messageID, int32_t tokType, const TestBytes& token) {
  // The length word comes from token.size(), so the default empty token sends length 0 and no
  // token bytes: Header(6503) is exactly three words, 6503, 0, 0.
  return HeaderWithLength(messageID, static_cast<int32_t>(token.size()), tokType, token);
}

TestRequest& TestRequest::HeaderWithLength(int32_t messageID, int32_t tokLen, int32_t tokType,
                                           const TestBytes& token) {
  // Nothing here compares tokLen with token.size(), which lets a test send a length word that
  // disagrees with the bytes that follow.
  return Int(messageID).Int(tokLen).Int(tokType).Raw(token);
}

TestRequest& TestRequest::LogonHeader(int32_t clientID, int32_t tokType, const TestBytes& token) {
  // Unlike Header, the client ID sits between the token type and the token bytes, so a 12-byte SID
  // token makes a 28-byte logon request.
  return Int(kTestLogonMessage)
      .Int(static_cast<int32_t>(token.size()))
      .Int(tokType)
      .Int(clientID)
      .Raw(token);
}

// The cast keeps the bit pattern, so -1 goes out as FF FF FF FF.
TestRequest& TestRequest::Int(int32_t value) { return UInt(static_cast<uint32_t>(value)); }

TestRequest& TestRequest::UInt(uint32_t value) {
  unsigned char word[4];
  PutLE32(word, value);
  bytes_.insert(bytes_.end(), word, word + 4);
  return *this;
}

TestRequest& TestRequest::String(const std::optional<std::string>& text) {
  // A null string is the length word 0 with no body, unlike "", which is length 1 and one NUL.
  if (!text) return Int(0);
  TestBytes body(text->begin(), text->end());
  // The NUL counts in the length: "bob" sends length 4, then b o b 00.
  body.push_back(0);
  return StringWithLength(static_cast<int32_t>(body.size()), body);
}

TestRequest& TestRequest::String(const char* text) {
  // A null pointer becomes nullopt, because building a std::string from it would be undefined.
  return String(text ? std::optional<std::string>(text) : std::nullopt);
}

TestRequest& TestRequest::StringWithLength(int32_t length, const TestBytes& bytes) {
  return Int(length).Raw(bytes);
}

TestRequest& TestRequest::Raw(const TestBytes& bytes) {
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
  return *this;
}

TestRequest& TestRequest::Raw(const std::string& bytes) {
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
  return *this;
}

// ---- Tokens ------------------------------------------------------------------------------

TestBytes ClearCredentialToken(const std::string& user, const std::optional<std::string>& password) {
  // With user "al" and password "pw" the token is a l 00 p w 00 (6 bytes). With no password it is
  // a l 00. An empty password still adds a second NUL.
  TestBytes token(user.begin(), user.end());
  token.push_back(0);
  if (password) {
    token.insert(token.end(), password->begin(), password->end());
    token.push_back(0);
  }
  return token;
}

TestBytes ScrambleCredentialBytes(TestBytes bytes) {
  // This scrambles the by-value copy in place, so the caller's bytes stay as they were.
  ScrambleBuffer(bytes.data(), bytes.size(), kTestCredentialSeed);
  return bytes;
}

TestBytes CredentialToken(const std::string& user, const std::optional<std::string>& password) {
  return ScrambleCredentialBytes(ClearCredentialToken(user, password));
}

TestBytes SIDToken(const TestSID& sid, int32_t version) {
  // Two words then four SID bytes make the 12-byte token.
  TestBytes token = TestRequest().Int(version).Int(4).Bytes();
  token.insert(token.end(), sid.begin(), sid.end());
  return token;
}

std::string SIDText(const TestSID& sid) {
  std::string text;
  for (unsigned char b : sid) {
    char pair[3];
    // Each byte becomes two lowercase hex digits in array order, so {0x0a, 0xff, 0x00, 0x01} gives
    // "0aff0001"; the three-char buffer holds the two digits and the terminator.
    std::snprintf(pair, sizeof pair, "%02x", b);
    text += pair;
  }
  return text;
}

// ---- Client connection -------------------------------------------------------------------

TestClient::~TestClient() { Close(); }

// The source is left at -1, so its destructor cannot close the descriptor now owned here.
TestClient::TestClient(TestClient&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), timeoutMs_(other.timeoutMs_) {}

TestClient& TestClient::operator=(TestClient&& other) noexcept {
  // Without the self check, Close() would shut the very descriptor about to be kept.
  if (this != &other) {
    Close();
    fd_ = std::exchange(other.fd_, -1);
    timeoutMs_ = other.timeoutMs_;
  }
  return *this;
}

void TestClient::Close() {
  if (fd_ >= 0) close(fd_);
  // Resetting to -1 makes a second Close() or the destructor do nothing.
  fd_ = -1;
}

void TestClient::ShutdownWrite() {
  if (fd_ >= 0) shutdown(fd_, SHUT_WR);
}

TestClient TestClient::ConnectLoopback(int port, bool ipv6) {
  const int fd = ::ConnectLoopback(port, ipv6);
  // A negative descriptor from the helper yields a default client, so Connected() reports the
  // failure.
  return fd >= 0 ? TestClient(fd) : TestClient();
}

bool TestClient::Send(const TestBytes& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // Each chunk first waits for writability within timeoutMs_. A time-out or poll error fails the
    // send, and so does an unconnected client, whose negative descriptor poll ignores until the
    // time-out.
    pollfd p{fd_, POLLOUT, 0};
    if (poll(&p, 1, timeoutMs_) <= 0) return false;
    // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE. MSG_DONTWAIT keeps
    // the call from blocking past the poll.
    ssize_t n = send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    // A zero return or any other error ends the send; partial writes advance done and the loop
    // sends the rest.
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool TestClient::WaitReadable(int ms) {
  if (fd_ < 0) return false;
  pollfd p{fd_, POLLIN, 0};
  int rc;
  do {
    // An interrupted poll restarts with the full ms, so the wait can exceed ms in total.
    rc = poll(&p, 1, ms);
  } while (rc < 0 && errno == EINTR);
  return rc > 0;
}

bool TestClient::RecvBytes(size_t count, TestBytes* out) {
  out->clear();
  out->reserve(count);
  unsigned char piece[4096];
  while (out->size() < count) {
    if (!WaitReadable(timeoutMs_)) return false;
    // No read asks for more than is still missing, so bytes of a following reply stay in the
    // socket.
    size_t want = std::min(sizeof piece, count - out->size());
    ssize_t n = recv(fd_, piece, want, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) return false;
    out->insert(out->end(), piece, piece + n);
  }
  return true;
}

std::optional<int32_t> TestClient::RecvInt() {
  TestBytes word;
  if (!RecvBytes(4, &word)) return std::nullopt;
  // The word is read unsigned and cast, so FF FF FF FF yields -1.
  return static_cast<int32_t>(GetLE32(word.data()));
}

bool TestClient::RecvString(std::optional<std::string>* text, int32_t* length) {
  text->reset();
  std::optional<int32_t> len = RecvInt();
  if (!len) return false;
  // The length word is stored before the body is read, so it is set even when the body then fails
  // to arrive.
  if (length) *length = *len;
  if (*len < 1) return true;
  TestBytes body;
  if (!RecvBytes(static_cast<size_t>(*len), &body)) return false;
  const char* start = reinterpret_cast<const char*>(body.data());
  *text = std::string(start, strnlen(start, body.size()));
  return true;
}

std::vector<int32_t> TestClient::RecvInts(size_t count) {
  std::vector<int32_t> words;
  while (words.size() < count) {
    std::optional<int32_t> w = RecvInt();
    if (!w) break;
    words.push_back(*w);
  }
  return words;
}

bool TestClient::PeerClosed() {
  if (!WaitReadable(timeoutMs_)) return false;
  unsigned char byte;
  ssize_t n;
  do {
    n = recv(fd_, &byte, 1, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  // A byte that does arrive is consumed and counts as not closed; a reset counts as closed.
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

bool TestClient::NothingPending(int ms) {
  if (fd_ < 0) return false;
  // An unconnected client never reports nothing pending.
  return !WaitReadable(ms);
}

// ---- Protocol steps ------------------------------------------------------------------------

TestClient::LogonReply TestClient::Logon(const std::string& user, const std::string& password,
                                         int32_t clientID, int32_t tokType) {
  return SendLogon(TestRequest().LogonHeader(clientID, tokType, CredentialToken(user, password)));
}

TestClient::LogonReply TestClient::SendLogon(const TestRequest& request) {
  LogonReply reply;
  if (!Send(request)) return reply;
  std::optional<int32_t> code = RecvInt();
  if (!code) return reply;
  reply.code = *code;
  // Codes 4 and 31 are complete after one word; other nonzero codes carry exactly one more.
  if (*code == 4 || *code == 31) {
    reply.received = true;
    return reply;
  }
  if (*code != 0) {
    std::optional<int32_t> second = RecvInt();
    if (!second) return reply;
    reply.second = *second;
    reply.received = true;
    return reply;
  }
  // After code 0 come a version word, a length word and the SID. Exactly 4 SID bytes are read
  // whatever the length word says.
  std::optional<int32_t> version = RecvInt();
  std::optional<int32_t> length = version ? RecvInt() : std::nullopt;
  TestBytes sid;
  // A missing piece leaves received false, though code may already be set.
  if (!length || !RecvBytes(4, &sid)) return reply;
  reply.sidVersion = *version;
  reply.sidLength = *length;
  std::memcpy(reply.sid.data(), sid.data(), 4);
  reply.received = true;
  return reply;
}

std::optional<int32_t> TestClient::AttachBySID(const TestSID& sid, int32_t clientID) {
  if (!Send(TestRequest().LogonHeader(clientID, kTokSID, SIDToken(sid)))) return std::nullopt;
  std::optional<int32_t> code = RecvInt();
  // A refusal's second word is read and dropped; if it never arrives the result is nullopt even
  // though the code did.
  if (code && *code != 0 && !RecvInt()) return std::nullopt;
  return code;
}

std::optional<int32_t> TestClient::Request(int32_t messageID, const TestRequest& arguments) {
  TestRequest request;
  request.Header(messageID).Raw(arguments.Bytes());
  if (!Send(request)) return std::nullopt;
  std::optional<int32_t> code = RecvInt();
  if (code && *code != 0 && !RecvInt()) return std::nullopt;
  return code;
}

// ---- Socket pair -----------------------------------------------------------------------------

TestSocketPair::TestSocketPair() {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) {
    server = fds[0];
    // The client adopts fds[1]; the server's end stays a bare descriptor closed by CloseServer or
    // the destructor. If socketpair fails, both stay unconnected.
    client = TestClient(fds[1]);
  }
}

TestSocketPair::~TestSocketPair() { CloseServer(); }

void TestSocketPair::CloseServer() {
  if (server >= 0) close(server);
  server = -1;
}
