// The VozozUdade counter handlers (6631-6635).
// Requests layer: calls the handler conventions, the counters (config) and the log.
#include "requests/counter_handlers.h"

#include <optional>
#include <string>

#include "config/config_model.h"
#include "config/counters.h"
#include "foundation/log/ring_log.h"
#include "requests/handler_conventions.h"

namespace {

// The environment a counter request names: "Live" when the name is absent or
// empty (the settings operations would refuse an empty name with 17).
const char* CounterEnvironment(const std::optional<std::string>& name) {
  return name && !name->empty() ? name->c_str() : kLiveEnvironmentName;
}

}  // namespace

int IPIncrementGreenDataValues(Request& rq) {
  const int sock = rq.sock;
  ArgumentValues a;  // docType, pageInc, docInc, environment
  if (ReadArguments(sock, kIPIncrementGreenDataValuesArguments, a) != FR_OK) return FR_COMMS_ERROR;
  int code = IncrementGreenDataValues(CounterEnvironment(a.Text(3)), a.Word(0), a.Word(1), a.Word(2));
  if (!SendReplyStatus(sock, code)) WriteLog(1, "IPIncrementGreenDataValues:Unable to send result back to client");
  return code;
}

int IPSetGreenDataValues(Request& rq) {
  const int sock = rq.sock;
  ArgumentValues a;  // timeGroup, docType, pageValue, docValue, environment
  if (ReadArguments(sock, kIPSetGreenDataValuesArguments, a) != FR_OK) return FR_COMMS_ERROR;
  int code = SetGreenDataValues(CounterEnvironment(a.Text(4)), a.Word(0), a.Word(1), a.Word(2), a.Word(3));
  if (!SendReplyStatus(sock, code)) WriteLog(1, "IPSetGreenDataValues:Unable to send result back to client");
  return code;
}

int IPGetGreenDataValues(Request& rq) {
  const int sock = rq.sock;
  ArgumentValues a;  // environment, version
  if (ReadArguments(sock, kIPGetGreenDataValuesArguments, a) != FR_OK) return FR_COMMS_ERROR;
  if (a.Word(1) != 1) {
    if (!SendReplyStatus(sock, FR_INVALID_VERSION)) {
      WriteLog(1, "IPGetGreenDataValues:Unable to send invalid version message to client");
    }
    return FR_INVALID_VERSION;
  }
  GreenDataBlock block;
  int code = GetGreenDataValues(CounterEnvironment(a.Text(0)), &block);
  if (code != FR_OK) {
    if (!SendReplyStatus(sock, code)) WriteLog(1, "IPGetGreenDataValues:Unable to send result code to client");
    return code;
  }
  // The code and the block in one run: 0, then the 140 bytes with no size word.
  unsigned char reply[4 + kGreenDataBlockSize];
  PutLE32(reply, 0);
  EncodeGreenDataBlock(block, reply + 4);
  int sent = SendAll(sock, reply, static_cast<int>(sizeof reply), 0);
  if (sent != static_cast<int>(sizeof reply)) {
    WriteLog(1, sent < 4 ? "IPGetGreenDataValues:Unable to send result code to client"
                         : "IPGetGreenDataValues:Error sending values to client");
    return FR_COMMS_ERROR;
  }
  return FR_OK;
}

int IPInitGreenData(Request& rq) {
  const int sock = rq.sock;
  int code = InitGreenData();
  if (!SendReplyStatus(sock, code)) WriteLog(1, "IPInitGreenData:Error sending result to client");
  return code;
}

int IPResetGreenAdHocCounts(Request& rq) {
  const int sock = rq.sock;
  ArgumentValues a;  // environment
  if (ReadArguments(sock, kIPResetGreenAdHocCountsArguments, a) != FR_OK) return FR_COMMS_ERROR;
  int code = ResetGreenAdHocCounts(CounterEnvironment(a.Text(0)));
  if (!SendReplyStatus(sock, code)) WriteLog(1, "IPResetGreenAdHocCounts:Error sending result to client");
  return code;
}
