// The lookups of a logon by session ID for a client, and the server's budget
// of failed lookups.
// Sessions layer: calls the slots, the logon back-off, the platform clock and
// environment, and the log.
#include "sessions/sid_lookups.h"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>

#include "foundation/log/ring_log.h"
#include "platform/account.h"
#include "platform/clock.h"
#include "sessions/logon_backoff.h"
#include "sessions/logon_slots.h"

namespace {

constexpr double kMsPerHour = 3600.0 * 1000.0;

// A bucket of failed lookups: it holds at most `most`, gives back
// `perHour` an hour, and starts full.
struct GuessBudget {
  bool made = false;
  int perHour = 0;
  double most = 0;
  double left = 0;
  uint32_t tickMs = 0;        // when `left` was last brought up to date
  bool spentLogged = false;   // the run of refusals since it was spent is in the log
};

GuessBudget g_budget;

int PerHourFromEnvironment() {
  const std::optional<std::string> text = GetEnvironmentText("TORVANE_SID_GUESSES_PER_HOUR");
  if (!text || text->empty() || text->size() > 9) return kSIDGuessesPerHour;
  char* end = nullptr;
  const long value = std::strtol(text->c_str(), &end, 10);
  if (end == nullptr || *end != '\0' || value < 1 || value > kSIDGuessesMostPerHour) return kSIDGuessesPerHour;
  return static_cast<int>(value);
}

void Fill(int perHour) {
  g_budget = GuessBudget{};
  g_budget.made = true;
  g_budget.perHour = perHour;
  g_budget.most = std::max(1, perHour / kSIDGuessBurstDivisor);
  g_budget.left = g_budget.most;
  g_budget.tickMs = GetTickCount();
}

// The budget brought up to now.
GuessBudget& Budget() {
  if (!g_budget.made) Fill(PerHourFromEnvironment());
  const uint32_t now = GetTickCount();
  const uint32_t elapsed = now - g_budget.tickMs;
  if (elapsed > 0) {
    g_budget.left = std::min(g_budget.most, g_budget.left + elapsed * (g_budget.perHour / kMsPerHour));
    g_budget.tickMs = now;
  }
  if (g_budget.left >= 1) g_budget.spentLogged = false;
  return g_budget;
}

}  // namespace

int SIDGuessesPerHour() { return Budget().perHour; }

uint64_t AddressKeyWord(const char* peerAddress) { return BackoffKeyWord(BackoffKeyOfAddress(peerAddress)); }

LUS* FindSlotOfSIDFor(const char* peerAddress, uint32_t sid, bool* refused) {
  bool ignored = false;
  if (refused == nullptr) refused = &ignored;
  *refused = true;
  // The address's own failures first: in back-off it is not let look.
  if (LogonBackoffRefuses(peerAddress)) return nullptr;
  LUS* slot = FindLUSBySID(sid);
  if (slot != nullptr && SlotHeldFrom(slot, AddressKeyWord(peerAddress))) {
    *refused = false;
    return slot;
  }
  GuessBudget& budget = Budget();
  if (budget.left < 1) {
    if (!budget.spentLogged) {
      budget.spentLogged = true;
      WriteLog(0, "Session-ID lookups: the %d failed lookups an hour are spent; lookups from addresses that hold no "
                  "session of the logon find none until one is given back (first refused: %s)",
               budget.perHour, peerAddress ? peerAddress : "");
    }
    if (slot == nullptr) NoteLogonFailure(peerAddress);
    return nullptr;
  }
  *refused = false;
  if (slot == nullptr) {
    budget.left -= 1;
    WriteLog(0, "Session-ID lookup from %s found no logon (%d failed lookups left)", peerAddress ? peerAddress : "",
             static_cast<int>(budget.left));
    NoteLogonFailure(peerAddress);
  }
  return slot;
}

void ResetSIDGuessBudget(int perHour) { Fill(perHour > 0 ? perHour : kSIDGuessesPerHour); }

double SIDGuessesLeft() { return Budget().left; }
