// The bounds of plain callers (those without the administration bit): the
// argument ceiling, the bounds read from the environment, the in-flight
// budget of their requests' arguments and the settings ceiling of a store call.
// Requests layer: calls the environment and the fiber locals (platform), the
// log, the per-user settings (directory) and the caller's rights.
#include "requests/plain_caller_limits.h"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>

#include "foundation/log/ring_log.h"
#include "platform/account.h"
#include "platform/fiber_tasks.h"
#include "requests/caller_rights.h"

namespace {

// The argument bytes the running request of a plain caller holds against
// the budget (AdmitCallerArgument); given back when the request ends
// (EndCallerArguments), or at the latest with its task.
size_t g_plainInFlightBytes = 0;  // of every such request; the server thread's alone
void ReleaseInFlightBytes(uintptr_t bytes) { g_plainInFlightBytes -= std::min<size_t>(g_plainInFlightBytes, bytes); }
const int kInFlightLocal = RegisterFiberLocal(ReleaseInFlightBytes);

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

int32_t CallerArgumentCeiling() {
  return IsCurrentUserAdmin() != 0 ? kMaxWireStringLength : kMaxPlainCallerArgumentLength;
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

CallerSettingsStore::CallerSettingsStore()
    : ceiling_(IsCurrentUserAdmin() != 0 ? 0 : kMaxPlainCallerSettingsBytes,
               IsCurrentUserAdmin() != 0 ? 0 : PlainCallersAllSettingsBound()) {}

bool AdmitCallerArgument(int32_t length) {
  // Outside a task nothing else is served beside the request: nothing to share.
  if (length <= kInFlightUncountedBytes || !InFiberTask() || IsCurrentUserAdmin() != 0) return true;
  const size_t bytes = static_cast<size_t>(length);
  const size_t budget = PlainCallersInFlightBudget();
  if (bytes > budget - std::min(budget, g_plainInFlightBytes)) {
    WriteLog(1, "An argument of %d bytes is refused: the requests of callers without the administration bit hold "
                "%zu bytes of the %zu they may hold at once", length, g_plainInFlightBytes, budget);
    return false;
  }
  g_plainInFlightBytes += bytes;
  FiberLocal(kInFlightLocal) += bytes;
  return true;
}

void EndCallerArguments() {
  uintptr_t& held = FiberLocal(kInFlightLocal);
  ReleaseInFlightBytes(held);
  held = 0;
}

size_t PlainCallersInFlightBytes() { return g_plainInFlightBytes; }
