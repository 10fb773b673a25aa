// The back-off table of client addresses that fail to log on, with their
// attempts in flight, and the eviction that makes room in a full table.
// Sessions layer: calls the platform's address parsing, clock and
// environment, and the log.
#include "sessions/logon_backoff.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "foundation/log/ring_log.h"
#include "platform/account.h"
#include "platform/clock.h"
#include "platform/net_address.h"

namespace {

// The tick count wraps every 49 days; an entry untouched for longer than
// this (by the wall clock, either way) is forgotten whatever its ticks say.
constexpr int64_t kForgetAfterSeconds = 3600;

// The first 12 bytes of an IPv4-mapped IPv6 address.
constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};

struct BackoffEntry {
  bool inUse = false;
  BackoffKey key;
  int failures = 0;              // in the window, while not yet in back-off
  int inFlight = 0;              // attempts admitted whose check has not returned
  uint32_t windowStartMs = 0;    // tick of the window's first failure
  uint32_t backoffMs = 0;        // length of the latest back-off; 0: none yet
  uint32_t untilMs = 0;          // tick at which the latest back-off ends
  uint32_t lastTouchMs = 0;      // tick of the latest failure or attempt noted
  int64_t lastTouchSeconds = 0;  // the same on the wall clock
  bool refusalLogged = false;    // the latest back-off's refusal is in the log
  bool busyRefusalLogged = false;  // a refusal for attempts in flight is in the log, since none were
  bool strict = false;           // made within a window after an eviction: its first failure starts the back-off
};

std::mutex g_lock;
std::vector<BackoffEntry> g_entries;  // sized at first use (TableSizeFromEnvironment)
bool g_evictedLately = false;         // an entry was evicted within the window before...
uint32_t g_lastEvictionMs = 0;        // ...this tick

int ClampTableSize(int addresses) {
  return addresses < kBackoffFewestTracked ? kBackoffFewestTracked
         : addresses > kBackoffMostTracked ? kBackoffMostTracked
                                           : addresses;
}

int TableSizeFromEnvironment() {
  const std::optional<std::string> text = GetEnvironmentText("TORVANE_LOGON_BACKOFF_ADDRESSES");
  if (!text || text->empty() || text->size() > 9) return kBackoffTrackedAddresses;
  char* end = nullptr;
  const long value = std::strtol(text->c_str(), &end, 10);
  if (end == nullptr || *end != '\0') return kBackoffTrackedAddresses;
  return ClampTableSize(static_cast<int>(value));
}

// The table, sized at its first use. Called with g_lock held.
std::vector<BackoffEntry>& Table() {
  if (g_entries.empty()) g_entries.resize(static_cast<size_t>(TableSizeFromEnvironment()));
  return g_entries;
}

// The failures that start a back-off: one in a strict entry, unless the
// failure is a returning logon's.
int FailureLimit(const BackoffEntry& e, bool returning) { return e.strict && !returning ? 1 : kBackoffFailureLimit; }

// Signed distance from tick `from` to tick `to` (both on the wrapping count).
int64_t TicksFrom(uint32_t from, uint32_t to) { return static_cast<int32_t>(to - from); }

bool InBackoff(const BackoffEntry& e, uint32_t now) { return e.backoffMs != 0 && TicksFrom(now, e.untilMs) > 0; }

// Failures that no longer count: the window (or the quiet time after the
// latest back-off) has passed.
bool Expired(const BackoffEntry& e, uint32_t now, int64_t wallNow) {
  if (std::llabs(wallNow - e.lastTouchSeconds) > kForgetAfterSeconds) return true;
  const uint32_t since = e.backoffMs == 0 ? e.windowStartMs : e.untilMs;
  return TicksFrom(since, now) >= static_cast<int64_t>(kBackoffWindowMs);
}

// Drops what the entry counts once it has expired; its attempts in flight
// stay counted (they still come back).
void Refresh(BackoffEntry& e, uint32_t now, int64_t wallNow) {
  if (!e.inUse || !Expired(e, now, wallNow)) return;
  const BackoffKey key = e.key;
  const int inFlight = e.inFlight;
  const bool strict = e.strict;
  e = BackoffEntry{};
  if (inFlight == 0) return;  // forgotten
  e.inUse = true;
  e.key = key;
  e.inFlight = inFlight;
  e.strict = strict;
  e.windowStartMs = now;
  e.lastTouchMs = now;
  e.lastTouchSeconds = wallNow;
}

// True when the entry may be given to another address: nothing counted, or
// only what has expired, and nothing in flight.
bool Forgettable(const BackoffEntry& e, uint32_t now, int64_t wallNow) {
  if (!e.inUse) return true;
  if (e.inFlight != 0) return false;
  return (e.failures == 0 && e.backoffMs == 0) || Expired(e, now, wallNow);
}

// How much an entry matters when a full table must evict one: the entry
// with the least rank goes. An entry with attempts in flight is never
// evicted (they find it again by its key); one in back-off only when all
// others are, the back-off that ends first; before them, one whose back-off
// has passed, the shortest and then the longest ago touched; first of all,
// one that counts only failures, the fewest and then the longest ago touched.
struct EvictionRank {
  int tier = 0;      // 0: failures only; 1: a back-off passed; 2: in back-off
  int64_t weight = 0;  // within the tier: less goes first
  int64_t age = 0;     // then: the longest ago touched goes first
  bool Before(const EvictionRank& other) const {
    if (tier != other.tier) return tier < other.tier;
    if (weight != other.weight) return weight < other.weight;
    return age > other.age;
  }
};

EvictionRank RankOf(const BackoffEntry& e, uint32_t now) {
  EvictionRank rank;
  rank.age = TicksFrom(e.lastTouchMs, now);
  if (e.backoffMs == 0) {
    rank.weight = e.failures;
  } else if (!InBackoff(e, now)) {
    rank.tier = 1;
    rank.weight = e.backoffMs;
  } else {
    rank.tier = 2;
    rank.weight = TicksFrom(now, e.untilMs);
  }
  return rank;
}

// A place for a new address: a free or forgettable entry, else the entry a
// full table evicts (see EvictionRank). `*evicted` tells which. Null only
// when every entry has attempts in flight.
BackoffEntry* PlaceForNewAddress(uint32_t now, int64_t wallNow, bool* evicted) {
  *evicted = false;
  BackoffEntry* least = nullptr;
  EvictionRank leastRank;
  for (BackoffEntry& e : Table()) {
    if (Forgettable(e, now, wallNow)) return &e;
    if (e.inFlight != 0) continue;
    const EvictionRank rank = RankOf(e, now);
    if (least == nullptr || rank.Before(leastRank)) {
      least = &e;
      leastRank = rank;
    }
  }
  *evicted = least != nullptr;
  return least;
}

BackoffEntry* Find(const BackoffKey& key) {
  for (BackoffEntry& e : Table()) {
    if (e.inUse && SameBackoffKey(e.key, key)) return &e;
  }
  return nullptr;
}

// The entry that counts `key`: its own; else a free or forgettable one made
// its own; else one evicted for it (the first eviction of a run is logged).
// Entries made within a window after an eviction count strictly. Null only
// when every entry has attempts in flight: then nothing counts the address.
BackoffEntry* EntryFor(const BackoffKey& key, uint32_t now, int64_t wallNow) {
  BackoffEntry* e = Find(key);
  if (e != nullptr) {
    Refresh(*e, now, wallNow);
    if (e->inUse) return e;
  }
  bool evicted = false;
  e = PlaceForNewAddress(now, wallNow, &evicted);
  if (e == nullptr) return nullptr;
  if (evicted && !g_evictedLately) {
    WriteLog(0, "Logon back-off: the table of %d addresses is full; forgetting one that failed %d times%s",
             static_cast<int>(Table().size()), e->failures, InBackoff(*e, now) ? ", in back-off" : "");
  }
  if (evicted) {
    g_evictedLately = true;
    g_lastEvictionMs = now;
  } else if (g_evictedLately && TicksFrom(g_lastEvictionMs, now) >= static_cast<int64_t>(kBackoffWindowMs)) {
    g_evictedLately = false;
  }
  *e = BackoffEntry{};
  e->inUse = true;
  e->key = key;
  e->strict = g_evictedLately;
  e->windowStartMs = now;
  e->lastTouchMs = now;
  e->lastTouchSeconds = wallNow;
  return e;
}

// The entry that counts `key` now, without making one; null when none does
// (an address without one is admitted).
BackoffEntry* CountingEntry(const BackoffKey& key, uint32_t now, int64_t wallNow) {
  BackoffEntry* e = Find(key);
  if (e == nullptr) return nullptr;
  Refresh(*e, now, wallNow);
  return e->inUse ? e : nullptr;
}

// True when an attempt counted by `e` is refused: the address is in
// back-off, or would be had every attempt in flight failed. Logs the first
// refusal of each back-off, and of each run of refusals for attempts in flight.
bool Refuses(BackoffEntry& e, uint32_t now, const char* peerAddress) {
  const char* shown = peerAddress ? peerAddress : "";
  if (InBackoff(e, now)) {
    if (!e.refusalLogged) {
      e.refusalLogged = true;
      WriteLog(0, "Logon back-off: refusing logons from %s for %u ms", shown,
               static_cast<unsigned>(e.untilMs - now));
    }
    return true;
  }
  // Attempts in flight count against the full limit even in a strict entry:
  // the clients behind one address (an office's) may log on at once without
  // any of them having failed.
  const bool busy = e.backoffMs == 0 ? e.failures + e.inFlight >= kBackoffFailureLimit : e.inFlight > 0;
  if (!busy) return false;
  if (!e.busyRefusalLogged) {
    e.busyRefusalLogged = true;
    WriteLog(0, "Logon back-off: refusing logons from %s while %d of its attempts are checked", shown,
             e.inFlight);
  }
  return true;
}

// One failure of the entry's address (`returning`: of a returning logon):
// counted in the window, or the back-off begun or doubled.
void CountFailure(BackoffEntry& e, uint32_t now, int64_t wallNow, bool returning) {
  if (e.backoffMs == 0 && e.failures == 0) e.windowStartMs = now;
  e.lastTouchMs = now;
  e.lastTouchSeconds = wallNow;
  if (e.backoffMs == 0) {
    if (++e.failures < FailureLimit(e, returning)) return;
    e.backoffMs = kBackoffFirstMs;
  } else {
    e.backoffMs = e.backoffMs >= kBackoffLongestMs / 2 ? kBackoffLongestMs : 2 * e.backoffMs;
  }
  e.untilMs = now + e.backoffMs;
  e.refusalLogged = false;
}

// A failure of the address of `key`, counted under its entry (made, when it
// has none, by a place a full table evicts).
void CountFailureOf(const BackoffKey& key, uint32_t now, int64_t wallNow, bool returning) {
  BackoffEntry* e = EntryFor(key, now, wallNow);
  if (e != nullptr) CountFailure(*e, now, wallNow, returning);
}

}  // namespace

int LogonBackoffTableSize() {
  std::lock_guard<std::mutex> hold(g_lock);
  return static_cast<int>(Table().size());
}

void SetLogonBackoffTableSize(int addresses) {
  std::lock_guard<std::mutex> hold(g_lock);
  g_entries.assign(static_cast<size_t>(ClampTableSize(addresses)), BackoffEntry{});
  g_evictedLately = false;
}

BackoffKey BackoffKeyOfAddress(const char* peerAddress) {
  BackoffKey key;
  NumericAddress address;
  if (!ParseNumericAddress(peerAddress, &address)) return key;
  const uint8_t* bytes = address.bytes;
  if (address.length == 16 && std::memcmp(bytes, kMappedPrefix, sizeof kMappedPrefix) == 0) {
    bytes += sizeof kMappedPrefix;
    key.family = 4;
  } else {
    key.family = address.length == 4 ? 4 : 6;
  }
  std::memcpy(key.prefix, bytes, key.family == 4 ? 4 : kIPv6KeyBytes);
  return key;
}

bool SameBackoffKey(const BackoffKey& a, const BackoffKey& b) {
  return a.family == b.family && std::memcmp(a.prefix, b.prefix, sizeof a.prefix) == 0;
}

uint64_t BackoffKeyWord(const BackoffKey& key) {
  uint64_t word = 0;
  for (int i = 0; i < 8; ++i) word = (word << 8) | key.prefix[i];
  if (key.family == 4) return 0xFFFFFFFF00000000ull | (word >> 32);
  return key.family == 6 ? word : 0;
}

bool BeginLogonAttempt(const char* peerAddress, LogonAttempt* attempt, bool returning) {
  if (attempt == nullptr) return false;
  *attempt = LogonAttempt{};
  const BackoffKey key = BackoffKeyOfAddress(peerAddress);
  const uint32_t now = GetTickCount();
  const int64_t wallNow = NowSeconds();
  std::lock_guard<std::mutex> hold(g_lock);
  BackoffEntry* e = EntryFor(key, now, wallNow);
  if (e == nullptr) return true;  // nothing can count it: admitted, not in flight
  if (Refuses(*e, now, peerAddress)) return false;
  ++e->inFlight;
  e->lastTouchMs = now;
  e->lastTouchSeconds = wallNow;
  attempt->countedAs = e->key;
  attempt->inFlight = true;
  attempt->returning = returning;
  return true;
}

void EndLogonAttempt(LogonAttempt* attempt, LogonAttemptEnd end) {
  if (attempt == nullptr || !attempt->inFlight) return;
  attempt->inFlight = false;
  const uint32_t now = GetTickCount();
  const int64_t wallNow = NowSeconds();
  std::lock_guard<std::mutex> hold(g_lock);
  BackoffEntry* e = Find(attempt->countedAs);
  if (e != nullptr && e->inUse) {
    if (e->inFlight > 0) --e->inFlight;
    if (e->inFlight == 0) e->busyRefusalLogged = false;
    Refresh(*e, now, wallNow);
  }
  // A failure is counted under the same key, whose entry may have expired
  // (and been forgotten) while the attempt was checked.
  if (end == LogonAttemptEnd::kFailed) CountFailureOf(attempt->countedAs, now, wallNow, attempt->returning);
}

void NoteLogonFailure(const char* peerAddress) {
  const BackoffKey key = BackoffKeyOfAddress(peerAddress);
  const uint32_t now = GetTickCount();
  const int64_t wallNow = NowSeconds();
  std::lock_guard<std::mutex> hold(g_lock);
  CountFailureOf(key, now, wallNow, false);
}

bool LogonBackoffRefuses(const char* peerAddress) {
  const BackoffKey key = BackoffKeyOfAddress(peerAddress);
  const uint32_t now = GetTickCount();
  const int64_t wallNow = NowSeconds();
  std::lock_guard<std::mutex> hold(g_lock);
  BackoffEntry* e = CountingEntry(key, now, wallNow);
  return e != nullptr && Refuses(*e, now, peerAddress);
}

void ResetLogonBackoff() {
  std::lock_guard<std::mutex> hold(g_lock);
  for (BackoffEntry& e : Table()) e = BackoffEntry{};
  g_evictedLately = false;
}

int LogonBackoffTrackedCount() {
  std::lock_guard<std::mutex> hold(g_lock);
  int count = 0;
  for (const BackoffEntry& e : Table()) count += e.inUse ? 1 : 0;
  return count;
}

bool LogonBackoffTracks(const char* peerAddress) {
  const BackoffKey key = BackoffKeyOfAddress(peerAddress);
  std::lock_guard<std::mutex> hold(g_lock);
  return Find(key) != nullptr;
}

int LogonAttemptsInFlight(const char* peerAddress) {
  const BackoffKey key = BackoffKeyOfAddress(peerAddress);
  std::lock_guard<std::mutex> hold(g_lock);
  const BackoffEntry* e = Find(key);
  return e != nullptr ? e->inFlight : 0;
}
