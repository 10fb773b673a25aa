// The reply shapes of the request handlers and the time-stamp rule.
// Requests layer: calls the wire primitives and the clock (platform).
#include "requests/replies.h"

#include <initializer_list>
#include <limits>
#include <new>

#include "foundation/util/util.h"
#include "platform/clock.h"

namespace {

// Replies up to this size go out as one buffer (header words and data
// together); larger data is sent after its header words without a copy.
constexpr size_t kCombinedReplyBytes = 64 * 1024;

// Sends the header words and then `size` bytes of data as one reply.
bool SendShape(int sock, std::initializer_list<uint32_t> words, const void* data, size_t size) {
  size_t total = words.size() * 4 + size;
  if (total > static_cast<size_t>(std::numeric_limits<int>::max())) return false;
  std::vector<unsigned char> out;
  out.reserve(size <= kCombinedReplyBytes ? total : words.size() * 4);
  for (uint32_t w : words) AppendLE32(out, w);
  if (size <= kCombinedReplyBytes) {
    if (size) out.insert(out.end(), static_cast<const unsigned char*>(data),
                         static_cast<const unsigned char*>(data) + size);
    return SendAll(sock, out.data(), static_cast<int>(out.size()), 0) == static_cast<int>(out.size());
  }
  if (SendAll(sock, out.data(), static_cast<int>(out.size()), 0) != static_cast<int>(out.size())) return false;
  return SendBuffer(sock, data, static_cast<int>(size), 0) == static_cast<int>(size);
}

bool FitsSizeWord(size_t size) { return size <= static_cast<size_t>(std::numeric_limits<int32_t>::max()); }

}  // namespace

// ---- Reply shapes ------------------------------------------------------------------------

bool SendReplyStatus(int sock, int32_t code) { return SendInt(sock, code) == 4; }

bool SendReplyText(int sock, WireText text) {
  if (text.IsNull()) return SendShape(sock, {0u, 0u}, nullptr, 0);
  if (text.length >= static_cast<size_t>(std::numeric_limits<int32_t>::max())) return false;
  return SendShape(sock, {0u, static_cast<uint32_t>(text.length + 1)}, text.data, text.length + 1);
}

bool SendReplyBlock(int sock, const std::vector<unsigned char>& block) {
  if (!FitsSizeWord(block.size())) return false;
  return SendShape(sock, {0u, static_cast<uint32_t>(block.size())}, block.data(), block.size());
}

bool SendReplyVersionedBlock(int sock, const std::vector<unsigned char>& block) {
  if (!FitsSizeWord(block.size())) return false;
  return SendShape(sock, {0u, 1u, static_cast<uint32_t>(block.size())}, block.data(), block.size());
}

bool SendReplyBlockList(int sock, const std::vector<std::vector<unsigned char>>& blocks) {
  if (!FitsSizeWord(blocks.size())) return false;
  std::vector<unsigned char> out;
  size_t total = 16;
  for (const auto& b : blocks) total += 4 + b.size();
  if (total > static_cast<size_t>(std::numeric_limits<int>::max())) return false;
  try {
    out.reserve(total);
  } catch (const std::bad_alloc&) {
    return false;
  }
  for (uint32_t w : {0u, NowTime32(), 1u, static_cast<uint32_t>(blocks.size())}) AppendLE32(out, w);
  for (const auto& b : blocks) {
    AppendLE32(out, static_cast<uint32_t>(b.size()));
    out.insert(out.end(), b.begin(), b.end());
  }
  return SendAll(sock, out.data(), static_cast<int>(out.size()), 0) == static_cast<int>(out.size());
}

bool SendReplyCount(int sock, int32_t count) { return SendInt(sock, count) == 4; }

// ---- Time stamps -----------------------------------------------------------------------------

bool ClientCopyIsCurrent(int32_t clientStamp, uint32_t dataTime) {
  return clientStamp >= static_cast<int32_t>(dataTime);
}
