// The counts of long replies not yet read, per logon and in all, under their
// own lock, and the holds of requests on them.
// Requests layer: calls the environment bounds (plain_caller_limits.h) and
// the log (on the server thread only).
#include "requests/unread_reply_bytes.h"

#include <algorithm>
#include <functional>
#include <mutex>
#include <unordered_map>

#include "foundation/log/ring_log.h"
#include "requests/plain_caller_limits.h"

namespace {

std::mutex g_lock;
uint64_t g_heldInAll = 0;                            // under g_lock
std::unordered_map<uint32_t, uint64_t> g_heldByLogon;  // under g_lock; no entry for 0 bytes

void GiveBack(uint32_t logonUID, uint64_t bytes) {
  if (bytes == 0) return;
  std::lock_guard<std::mutex> hold(g_lock);
  g_heldInAll -= std::min(g_heldInAll, bytes);
  const auto it = g_heldByLogon.find(logonUID);
  if (it == g_heldByLogon.end()) return;
  it->second -= std::min(it->second, bytes);
  if (it->second == 0) g_heldByLogon.erase(it);
}

constexpr double kMiB = 1024.0 * 1024.0;

}  // namespace

uint64_t UnreadReplyBound() {
  static const uint64_t bound =
      BoundFromEnvironment(kUnreadReplyBytesVariable, kMaxUnreadReplyBytes, kLeastUnreadReplyBytes);
  return bound;
}

uint64_t UnreadReplyBoundPerLogon() {
  static const uint64_t bound = std::min<uint64_t>(
      UnreadReplyBound(),
      BoundFromEnvironment(kUnreadReplyBytesPerLogonVariable, kMaxUnreadReplyBytesPerLogon, kLeastUnreadReplyBytes));
  return bound;
}

uint64_t UnreadReplyBytesHeld() {
  std::lock_guard<std::mutex> hold(g_lock);
  return g_heldInAll;
}

UnreadReplyHold::UnreadReplyHold(uint32_t logonUID)
    : logonUID_(logonUID), bound_(UnreadReplyBound()), boundPerLogon_(UnreadReplyBoundPerLogon()) {}

UnreadReplyHold::~UnreadReplyHold() { GiveBack(logonUID_, held_); }

bool UnreadReplyHold::Take(uint64_t bytes) {
  std::lock_guard<std::mutex> hold(g_lock);
  const auto it = g_heldByLogon.find(logonUID_);
  const uint64_t byLogon = it != g_heldByLogon.end() ? it->second : 0;
  if (bytes > bound_ - std::min(bound_, g_heldInAll) || bytes > boundPerLogon_ - std::min(boundPerLogon_, byLogon)) {
    refusedBytes_ = std::max<uint64_t>(bytes, 1);
    heldInAllThen_ = g_heldInAll;
    heldByLogonThen_ = byLogon;
    return false;
  }
  g_heldInAll += bytes;
  if (bytes != 0) g_heldByLogon[logonUID_] = byLogon + bytes;  // a failed insert ends the process, as any
  held_ += bytes;
  return true;
}

void UnreadReplyHold::LogRefusal(const char* what) const {
  WriteLog(1,
           "%s:A reply of %.1f MiB is refused (1): the replies not yet read hold %.1f MiB of the %.1f MiB they may "
           "hold in all, %.1f MiB of the %.1f MiB of this logon",
           what, static_cast<double>(refusedBytes_) / kMiB, static_cast<double>(heldInAllThen_) / kMiB,
           static_cast<double>(bound_) / kMiB, static_cast<double>(heldByLogonThen_) / kMiB,
           static_cast<double>(boundPerLogon_) / kMiB);
}

namespace {

// Whether a reply of `bytes` may go: uncounted, or held.
bool AdmitReplyBytes(UnreadReplyHold& hold, uint64_t bytes) {
  return bytes <= kUncountedReplyBytes || hold.Take(bytes);
}

}  // namespace

bool AdmitReplyGrownTo(UnreadReplyHold& hold, uint64_t total) {
  if (total <= hold.Held() || (total <= kUncountedReplyBytes && hold.Held() == 0)) return true;
  return hold.Take(total - hold.Held());
}

bool HoldReplyText(UnreadReplyHold& hold, size_t bytes, const char* what) {
  if (AdmitReplyBytes(hold, bytes)) return true;
  hold.LogRefusal(what);
  return false;
}

bool ReadStoreFileForReply(UnreadReplyHold& hold, const std::string& path, const char* what,
                           StoreFileRead* read) {
  const std::function<bool(uint64_t)> admit = [&hold](uint64_t bytes) { return AdmitReplyBytes(hold, bytes); };
  if (!ReadStoreFileAside(path, admit, read)) return false;
  if (read->refused) hold.LogRefusal(what);
  return true;
}
