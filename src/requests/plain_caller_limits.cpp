// The bounds of plain callers (those without the administration bit): the
// argument ceiling, the bounds read from the environment, the in-flight
// budget of their requests' arguments and the settings ceiling of a store call.
// Requests layer: calls the environment and the fiber tasks (platform), the
// log, the logon slots and the current logon (sessions) and the record of
// the request being served.
#include "requests/plain_caller_limits.h"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>

#include "foundation/log/ring_log.h"
#include "platform/account.h"
#include "platform/fiber_tasks.h"
#include "directory/user_records.h"
#include "sessions/connection_table.h"
#include "sessions/logon_slots.h"

namespace {

// The argument bytes the requests of plain callers hold against the budget
// (AdmitCallerArgument), each request's in its record; given back when the
// request ends (EndCallerArguments).
size_t g_plainInFlightBytes = 0;  // of every such request; the server thread's alone

// The budget: kMaxPlainCallersInFlightBytes, or a byte count of at least
// kMaxPlainCallerArgumentLength given in TORVANE_PLAIN_IN_FLIGHT_BYTES.
size_t PlainCallersInFlightBudget() {
  static const size_t budget = BoundFromEnvironment(kPlainInFlightBudgetVariable, kMaxPlainCallersInFlightBytes,
                                                    static_cast<size_t>(kMaxPlainCallerArgumentLength));
  return budget;
}

}  // namespace

size_t BoundFromEnvironment(const char* variable, size_t byDefault, size_t least) {
  const std::optional<std::string> text = GetEnvironmentText(variable);
  if (!text) return byDefault;
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text->c_str(), &end, 10);
  if (end == text->c_str() || *end != '\0' || value < static_cast<unsigned long long>(least) ||
      value > static_cast<unsigned long long>(byDefault) * 64) {
    return byDefault;
  }
  return static_cast<size_t>(value);
}

CallerLimits PlainCallerLimits() {
  return CallerLimits{kMaxPlainCallerArgumentLength, true,
                      SettingsLimits{kMaxPlainCallerSettingsBytes, PlainCallersAllSettingsBound()}};
}

CallerLimits LimitsOfLogon(uint32_t logonUID) {
  const LUS* slot = FindLUSByLogonUID(logonUID);
  if (slot == nullptr || (slot->USERLEVEL & kUserLevelAdministrator) == 0) return PlainCallerLimits();
  return CallerLimits{kMaxWireStringLength, false, kUnboundedSettings};
}

int32_t CallerArgumentCeiling() {
  const Request* rq = CurrentRequest();
  return (rq != nullptr ? rq->limits : LimitsOfLogon(GetCurrentLogonUID())).argumentBytes;
}

size_t PlainCallersAllSettingsBound() {
  static const size_t bound =
      BoundFromEnvironment(kPlainAllSettingsVariable, kMaxPlainCallersAllSettingsBytes, kMaxPlainCallerSettingsBytes);
  return bound;
}

size_t PlainCallersUsersBound() {
  static const size_t bound = BoundFromEnvironment(kPlainUsersVariable, kMaxUsersPlainCallersAdd, 2);
  return bound;
}

bool AdmitCallerArgument(int32_t length) {
  // Outside a task nothing else is served beside the request: nothing to share.
  if (length <= kInFlightUncountedBytes || !InFiberTask()) return true;
  Request* rq = CurrentRequest();
  if (rq == nullptr || !rq->limits.countedInFlight) return true;
  const size_t bytes = static_cast<size_t>(length);
  const size_t budget = PlainCallersInFlightBudget();
  if (bytes > budget - std::min(budget, g_plainInFlightBytes)) {
    WriteLog(1, "An argument of %d bytes is refused: the requests of callers without the administration bit hold "
                "%zu bytes of the %zu they may hold at once", length, g_plainInFlightBytes, budget);
    return false;
  }
  g_plainInFlightBytes += bytes;
  rq->inFlightBytes += bytes;
  return true;
}

void EndCallerArguments(Request& rq) {
  g_plainInFlightBytes -= std::min(g_plainInFlightBytes, rq.inFlightBytes);
  rq.inFlightBytes = 0;
}

size_t PlainCallersInFlightBytes() { return g_plainInFlightBytes; }
