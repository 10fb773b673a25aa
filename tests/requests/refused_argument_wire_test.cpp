// A refused argument, over every row of the message table and the arguments
// its message declares (requests/message_arguments.h): a caller without
// the administration bit sends a string or block one byte over its ceiling at
// each position that takes one, then the rest of the request and a next
// request in the same send. The refusal is answered with the message's code
// and the connection then closed, so that nothing the client sent after the
// refused argument is ever read as a request. The real server in a new home,
// over loopback TCP.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "foundation/wire/wire.h"
#include "requests/handler_conventions.h"
#include "requests/message_table.h"
#include "requests/refused_arguments.h"
#include "support/cheap_home.h"
#include "support/server_process.h"
#include "support/test_client.h"

namespace {

constexpr char kPatPassword[] = "pat-pw-1";
constexpr int32_t kClientID = 0x100;  // a client program of product "Torvane"

// The request of `shape` with the string or block at `refused` one byte over
// `ceiling`, and ordinary values elsewhere.
TestRequest RequestRefusedAt(const std::string& shape, size_t refused, int32_t ceiling) {
  const size_t over = static_cast<size_t>(ceiling) + 1;
  TestRequest args;
  for (size_t i = 0; i < shape.size(); ++i) {
    if (i == refused && shape[i] == 's') {
      TestBytes text(over - 1, 'r');
      text.push_back(0);
      args.StringWithLength(static_cast<int32_t>(over), text);
    } else if (shape[i] == 's') {
      args.String("Live");
    } else if (shape[i] == 'b') {
      args.Raw(TestBytes(i == refused ? over : 4, 'b'));
    } else if (i + 1 < shape.size() && shape[i + 1] == 'b') {
      args.Int(i + 1 == refused ? static_cast<int32_t>(over) : 4);  // the block's size
    } else {
      args.Int(1);
    }
  }
  return args;
}

class RefusedArgument : public ::testing::Test {
 protected:
  ServerProcess server;

  void SetUp() override {
    std::string failed;
    ASSERT_TRUE(StartCheapHomeWithPat(server, kPatPassword, &failed)) << failed;
  }
  void TearDown() override { EXPECT_EQ(0, server.Stop()) << server.Log(); }
};

TEST_F(RefusedArgument, IsAnsweredAndThenClosesTheConnectionForEveryMessage) {
  for (const MessageTableEntry& row : MessageTableRows()) {
    // The logon's arguments are read by the request reader, in a frame of
    // their own (tests/host/logon_defences_test.cpp).
    if (row.arguments->readByRequestReader) continue;
    const int32_t messageID = row.messageID;
    const std::string shape = ArgumentShape(row);
    // A request that needs no logon has the lower bound of such requests,
    // whoever sends it; its over-long string is not read at all.
    const int32_t ceiling = row.logonNeeded ? kMaxPlainCallerArgumentLength : kMaxNoLogonStringLength;
    for (size_t refused = 0; refused < shape.size(); ++refused) {
      if (shape[refused] == 'i') continue;
      SCOPED_TRACE(std::to_string(messageID) + " refused at argument " + std::to_string(refused));
      TestClient pat = TestClient::ConnectLoopback(server.Port());
      pat.SetTimeoutMs(30000);
      ASSERT_EQ(0, pat.Logon("pat", kPatPassword, kClientID).code);
      // The request, its trailing arguments and the next request in one send:
      // nothing after the refused string may be served.
      TestRequest bytes = TestRequest().Header(messageID).Raw(RequestRefusedAt(shape, refused, ceiling).Bytes());
      bytes.Header(6628);
      ASSERT_TRUE(pat.Send(bytes));
      EXPECT_EQ(std::optional<int32_t>(0), pat.RecvInt()) << "the header's word";
      const RefusalAnswer answer = RefusalAnswerOf(row, refused);
      if (answer.kind != RefusalKind::kNothing) {
        // A code, or the absent string's length word 0.
        EXPECT_EQ(std::optional<int32_t>(answer.code), pat.RecvInt());
      }
      EXPECT_TRUE(pat.PeerClosed()) << "more than the answer came, or the connection stayed";
    }
  }
}

}  // namespace
