// A refused argument, over every row of the message table: a caller without
// the administration bit sends a string or block one byte over its ceiling at
// each position that takes one, then the rest of the request and a next
// request in the same send. The refusal is answered with the message's code
// and the connection then closed, so that nothing the client sent after the
// refused argument is ever read as a request. The real server in a new home,
// over loopback TCP.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "foundation/wire/wire.h"
#include "requests/handler_conventions.h"
#include "requests/message_table.h"
#include "support/cheap_home.h"
#include "support/server_process.h"
#include "support/test_client.h"

namespace {

constexpr char kPatPassword[] = "pat-pw-1";
constexpr int32_t kClientID = 0x100;  // a client program of product "Torvane"

// The arguments of every message, in wire order: 'i' an int, 's' a string,
// 'b' a raw block (its size the int before it). Every row of the message
// table has its entry, so that a new message is placed here too.
const std::map<int32_t, std::string> kArguments = {
    {6003, ""},        {6004, ""},      {6500, ""},       {6501, "iii"},   {6502, "ii"},    {6503, "sii"},
    {6504, "s"},       {6505, "iib"},   {6506, "s"},      {6507, "s"},     {6508, "s"},     {6606, ""},
    {6607, ""},        {6608, "iii"},   {6609, "ii"},     {6610, "sii"},   {6611, "s"},     {6612, "iib"},
    {6613, "s"},       {6614, ""},      {6615, "s"},      {6616, "ss"},    {6617, "iiss"},  {6618, "s"},
    {6619, "ssss"},    {6620, "iii"},   {6621, "iss"},    {6622, "sssiiii"}, {6623, "ss"},  {6624, "s"},
    {6625, "ss"},      {6626, "s"},     {6627, ""},       {6628, ""},      {6629, "i"},     {6630, "ii"},
    {6631, "iiis"},    {6632, "iiiis"}, {6633, "si"},     {6634, ""},      {6635, "s"},     {6636, "s"},
    {6637, "sss"},     {6639, "ssss"},  {6640, "ss"},     {6641, "ss"},    {6642, "sss"},   {6643, "ss"},
    {6644, ""},        {6645, ""},      {6646, "ss"},     {6647, "sss"},   {6648, ""},      {6649, "s"},
    {6650, "ss"},      {6651, "ss"},    {6652, "ss"},     {6653, "sss"},   {6654, "ss"},    {6655, "s"},
    {6656, "s"},       {6657, "ss"},    {6660, "ss"},     {6661, "sssss"}, {6662, "s"},     {6663, ""},
    {6664, "sssssi"},  {6665, "s"},     {6666, ""},       {6667, "s"},     {6668, "s"},     {6669, "ss"},
    {6670, "sss"},     {6671, "s"},     {6673, "s"},      {6674, "ssssi"}, {6675, "ss"},    {6676, "sss"},
    {6677, ""},        {6678, ""},      {6679, "s"},      {6680, "s"},     {6681, ""},      {6682, "s"},
    {6683, "sss"},     {6684, "sssi"},  {6685, "i"},      {6686, "ss"},    {6687, "ss"},
};

// The answer to a refused argument where it is not 1: the codes the messages
// give an argument they cannot take. 6684's reply has no status word: the
// absent string (length word 0), as when nothing fits. 6662 never answers.
std::optional<int32_t> RefusalAnswer(int32_t messageID, size_t position) {
  switch (messageID) {
    case 6503:  // an absent name
    case 6610:
      return 2;
    case 6625:  // the field name is taken as absent
      return position == 0 ? 2 : 1;
    case 6626:
      return 2;
    case 6618:  // an environment that is not there
      return 17;
    case 6684:
      return 0;
    case 6662:
      return std::nullopt;
    default:
      return 1;
  }
}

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
    const auto listed = kArguments.find(row.messageID);
    ASSERT_TRUE(listed != kArguments.end()) << row.messageID << " has no arguments listed here";
    const int32_t messageID = row.messageID;
    const std::string& shape = listed->second;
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
      const std::optional<int32_t> answer = RefusalAnswer(messageID, refused);
      if (answer) {
        EXPECT_EQ(answer, pat.RecvInt());
      }
      EXPECT_TRUE(pat.PeerClosed()) << "more than the answer came, or the connection stayed";
    }
  }
}

}  // namespace
