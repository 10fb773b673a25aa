// The bounds of plain callers (those without the administration bit): the
// argument ceiling, the bounds read from the environment, the in-flight
// budget of their requests' arguments, the shares of one holder and the
// settings ceiling of a store call.
// Requests layer: calls the environment and the fiber tasks (platform), the
// log, the logon slots and the current logon (sessions) and the record of
// the request being served.
#include "requests/plain_caller_limits.h"

#include <algorithm>
#include <cstdlib>
#include <new>
#include <optional>
#include <string>
#include <unordered_map>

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
// The same, by the holder of the requests' shares (only holders that hold some).
std::unordered_map<uint32_t, size_t> g_inFlightByHolder;

// The budget: kMaxPlainCallersInFlightBytes, or a byte count of at least
// kMaxPlainCallerArgumentLength given in TORVANE_PLAIN_IN_FLIGHT_BYTES.
size_t PlainCallersInFlightBudget() {
  static const size_t budget = BoundFromEnvironment(kPlainInFlightBudgetVariable, kMaxPlainCallersInFlightBytes,
                                                    static_cast<size_t>(kMaxPlainCallerArgumentLength));
  return budget;
}

// `bound` split in `parts`, at least `least` and at most `bound`.
size_t ShareOf(size_t bound, size_t parts, size_t least) { return std::min(bound, std::max(bound / parts, least)); }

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
                      SettingsLimits{kMaxPlainCallerSettingsBytes, PlainCallersAllSettingsBound(),
                                     PlainCallersSettingsShare(), 0}};
}

CallerLimits LimitsOfLogon(uint32_t logonUID) { return LimitsOfSlot(FindLUSByLogonUID(logonUID)); }

CallerLimits LimitsOfSlot(const LUS* slot) {
  if (slot != nullptr && (slot->USERLEVEL & kUserLevelAdministrator) != 0) {
    return CallerLimits{kMaxWireStringLength, false, kUnboundedSettings};
  }
  CallerLimits limits = PlainCallerLimits();
  if (slot != nullptr) limits.holder = limits.settings.holder = ShareHolderOf(slot->userUID);
  return limits;
}

int32_t CallerArgumentCeiling() {
  const Request* rq = CurrentRequest();
  return (rq != nullptr ? rq->limits : LimitsOfSlot(GetCurrentLogonSlot())).argumentBytes;
}

size_t PlainCallersAllSettingsBound() {
  static const size_t bound =
      BoundFromEnvironment(kPlainAllSettingsVariable, kMaxPlainCallersAllSettingsBytes, kMaxPlainCallerSettingsBytes);
  return bound;
}

size_t PlainCallersSettingsShare() {
  static const size_t share =
      ShareOf(PlainCallersAllSettingsBound(), kPlainSettingsShareParts, kMaxPlainCallerSettingsBytes);
  return share;
}

size_t PlainCallersGroupsShare() {
  static const size_t share = ShareOf(kMaxPlainCallerGroupsBytes, kPlainGroupsShareParts, kMinPlainGroupsShareBytes);
  return share;
}

size_t PlainCallersInFlightShare() {
  static const size_t share = ShareOf(PlainCallersInFlightBudget(), kPlainInFlightShareParts,
                                      static_cast<size_t>(kMaxPlainCallerArgumentLength));
  return share;
}

void NoteUserAddedByCaller(int index) {
  const Request* rq = CurrentRequest();
  const UserStruct* made = GetUserByIndex(index);
  if (rq == nullptr || made == nullptr || !rq->limits.countedInFlight || rq->limits.holder == 0) return;
  if (!NoteUserMadeBy(made->header.uid, rq->limits.holder)) {
    WriteLog(1, "User >%s< holds a share of its own: no memory to note who made it",
             made->USERNAME ? made->USERNAME->c_str() : "");
  }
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
  const size_t share = PlainCallersInFlightShare();
  const size_t held = HolderInFlightBytes(rq->limits.holder);
  if (bytes > share - std::min(share, held)) {
    WriteLog(1, "An argument of %d bytes is refused: the requests of its caller's share hold %zu bytes of the %zu "
                "one share may hold at once", length, held, share);
    return false;
  }
  try {
    g_inFlightByHolder[rq->limits.holder] += bytes;
  } catch (const std::bad_alloc&) {
    return false;
  }
  g_plainInFlightBytes += bytes;
  rq->inFlightBytes += bytes;
  return true;
}

void EndCallerArguments(Request& rq) {
  g_plainInFlightBytes -= std::min(g_plainInFlightBytes, rq.inFlightBytes);
  const auto held = g_inFlightByHolder.find(rq.limits.holder);
  if (held != g_inFlightByHolder.end()) {
    held->second -= std::min(held->second, rq.inFlightBytes);
    if (held->second == 0) g_inFlightByHolder.erase(held);
  }
  rq.inFlightBytes = 0;
}

size_t PlainCallersInFlightBytes() { return g_plainInFlightBytes; }

size_t HolderInFlightBytes(uint32_t holder) {
  const auto held = g_inFlightByHolder.find(holder);
  return held != g_inFlightByHolder.end() ? held->second : 0;
}
