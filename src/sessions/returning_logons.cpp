// The memory of returning logons: the pairs of a user name and an address
// that logged on successfully, each user's at most kReturningUserAddresses
// places, and the eviction that keeps all of them within the table's bound.
// Sessions layer: calls the back-off's address keys, the case folding of
// names, and the clock.
#include "sessions/returning_logons.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "foundation/util/util.h"
#include "platform/clock.h"
#include "sessions/logon_backoff.h"

namespace {

// One address a user logged on from, and when it last did.
struct Place {
  uint64_t address = 0;  // BackoffKeyWord of the address
  int64_t lastSuccessSeconds = 0;
};

std::mutex g_lock;
// Each user name (folded) with its places, at most kReturningUserAddresses.
std::unordered_map<std::string, std::vector<Place>> g_users;
int g_count = 0;                    // places in all
int g_bound = kReturningEntries;    // the most g_count may be

uint64_t AddressWord(const char* peerAddress) { return BackoffKeyWord(BackoffKeyOfAddress(peerAddress)); }

// True when the success at `then` still vouches at `now` (a wall clock set
// back counts as much as one set forward).
bool Fresh(int64_t then, int64_t now) { return std::llabs(now - then) <= kReturningSeconds; }

// The place with the oldest success among `places` (not empty).
std::vector<Place>::iterator OldestOf(std::vector<Place>& places) {
  return std::min_element(places.begin(), places.end(), [](const Place& a, const Place& b) {
    return a.lastSuccessSeconds < b.lastSuccessSeconds;
  });
}

// Drops every place whose success no longer vouches. Under g_lock.
void DropExpired(int64_t now) {
  for (auto user = g_users.begin(); user != g_users.end();) {
    std::vector<Place>& places = user->second;
    const auto kept = std::remove_if(places.begin(), places.end(),
                                     [now](const Place& p) { return !Fresh(p.lastSuccessSeconds, now); });
    g_count -= static_cast<int>(places.end() - kept);
    places.erase(kept, places.end());
    user = places.empty() ? g_users.erase(user) : std::next(user);
  }
}

// Room for one more place in a full table: the expired ones go, else the
// place whose latest success is the oldest of all. Under g_lock.
void MakeRoom(int64_t now) {
  DropExpired(now);
  if (g_count < g_bound) return;
  auto oldestUser = g_users.end();
  std::vector<Place>::iterator oldest;
  for (auto user = g_users.begin(); user != g_users.end(); ++user) {
    const auto place = OldestOf(user->second);
    if (oldestUser == g_users.end() || place->lastSuccessSeconds < oldest->lastSuccessSeconds) {
      oldestUser = user;
      oldest = place;
    }
  }
  if (oldestUser == g_users.end()) return;
  oldestUser->second.erase(oldest);
  --g_count;
  if (oldestUser->second.empty()) g_users.erase(oldestUser);
}

}  // namespace

bool IsReturningLogon(const char* peerAddress, const char* userName) {
  if (peerAddress == nullptr || userName == nullptr) return false;
  const uint64_t address = AddressWord(peerAddress);
  const std::string name = FoldNoCase(userName);
  const int64_t now = NowSeconds();
  std::lock_guard<std::mutex> hold(g_lock);
  const auto user = g_users.find(name);
  if (user == g_users.end()) return false;
  for (const Place& place : user->second) {
    if (place.address == address) return Fresh(place.lastSuccessSeconds, now);
  }
  return false;
}

void NoteSuccessfulLogon(const char* peerAddress, const char* userName) {
  if (peerAddress == nullptr || userName == nullptr) return;
  const uint64_t address = AddressWord(peerAddress);
  const std::string name = FoldNoCase(userName);
  const int64_t now = NowSeconds();
  std::lock_guard<std::mutex> hold(g_lock);
  auto user = g_users.find(name);
  if (user != g_users.end()) {
    std::vector<Place>& places = user->second;
    for (Place& place : places) {
      if (place.address != address) continue;
      place.lastSuccessSeconds = now;
      return;
    }
    // A user's new address takes its own least recent place when it has
    // its fill: its places never crowd out another user's.
    if (places.size() >= static_cast<size_t>(kReturningUserAddresses)) {
      *OldestOf(places) = Place{address, now};
      return;
    }
  }
  if (g_count >= g_bound) {
    MakeRoom(now);
    user = g_users.find(name);  // the room made may have been this user's last place
  }
  if (user == g_users.end()) user = g_users.emplace(name, std::vector<Place>{}).first;
  user->second.push_back(Place{address, now});
  ++g_count;
}

void ResetReturningLogons(int entries) {
  std::lock_guard<std::mutex> hold(g_lock);
  g_users.clear();
  g_count = 0;
  g_bound = std::max(entries, kReturningUserAddresses);
}

int ReturningLogonCount() {
  std::lock_guard<std::mutex> hold(g_lock);
  return g_count;
}
