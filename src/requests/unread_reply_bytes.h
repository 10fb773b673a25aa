// The bytes of long replies that their clients have not read yet: a document
// built for a client stays in memory until its last byte has gone out, and a
// client that asks and does not read makes the server hold it until the
// reply's time-out. So every long reply holds its bytes against two bounds,
// one per logon and one for all logons together, from before it is built
// (its size as then known) until its request ends; a reply that would pass
// either is not built and is answered 1 (as a reply that cannot be had for
// want of memory), the connection kept.
// Requests layer: calls the environment bounds of plain_caller_limits.h, the
// read of store files aside (config) and the log. Its counts are shared under
// a lock of their own: a read handed to the writer thread takes its
// document's bytes there, before it reads them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "config/store_file_aside.h"

// ---- The bounds ------------------------------------------------------------------------

// All logons' long replies together: kMaxUnreadReplyBytes, or the byte count
// in the environment variable below when the server starts (at least
// kLeastUnreadReplyBytes).
constexpr uint64_t kMaxUnreadReplyBytes = 512ull * 1024 * 1024;
constexpr const char kUnreadReplyBytesVariable[] = "TORVANE_UNREAD_REPLY_BYTES";
// One logon's long replies together (on all its connections): room for one
// whole-store document of the largest store a client can send (the wire's
// 256 MiB ceiling) and its frame. kMaxUnreadReplyBytesPerLogon, or the byte
// count in the environment variable below (at least kLeastUnreadReplyBytes,
// at most the bound of all logons).
constexpr uint64_t kMaxUnreadReplyBytesPerLogon = 288ull * 1024 * 1024;
constexpr const char kUnreadReplyBytesPerLogonVariable[] = "TORVANE_UNREAD_REPLY_BYTES_PER_LOGON";
constexpr uint64_t kLeastUnreadReplyBytes = 64 * 1024;
// Replies up to this size are not counted: they go out through the end of a
// reply a connection holds (16 KiB), bounded by the connections.
constexpr uint64_t kUncountedReplyBytes = 16 * 1024;

// The bounds as the server started with them.
uint64_t UnreadReplyBound();
uint64_t UnreadReplyBoundPerLogon();
// The bytes held now, all logons together (tests, the log).
uint64_t UnreadReplyBytesHeld();

// ---- A request's hold ------------------------------------------------------------------

// The bytes one request's reply holds, given back when the hold ends (with
// its request: the reply has gone out or failed by then). Made on the server
// thread; Take may be called on the thread a read of the request runs on.
class UnreadReplyHold {
 public:
  // For the reply of the logon `logonUID` (0: a request without a logon).
  explicit UnreadReplyHold(uint32_t logonUID);
  ~UnreadReplyHold();
  UnreadReplyHold(const UnreadReplyHold&) = delete;
  UnreadReplyHold& operator=(const UnreadReplyHold&) = delete;

  // Holds `bytes` more when both bounds allow them: true. False, holding
  // nothing more, when either would be passed; the hold then notes the
  // refusal (Refused) for the server thread to log.
  bool Take(uint64_t bytes);
  bool Refused() const { return refusedBytes_ != 0; }
  uint64_t Held() const { return held_; }

  // On the server thread, after a refusal: its log line, with `what` (the
  // request's name).
  void LogRefusal(const char* what) const;

 private:
  uint32_t logonUID_;
  uint64_t bound_;
  uint64_t boundPerLogon_;
  uint64_t held_ = 0;
  // What the refused Take asked for, and what was held then.
  uint64_t refusedBytes_ = 0;
  uint64_t heldInAllThen_ = 0;
  uint64_t heldByLogonThen_ = 0;
};

// For a reply built on the server thread, before its first word goes out:
// holds `bytes` when above kUncountedReplyBytes. True when the reply may go;
// false after a logged refusal (the handler answers 1 in place of it).
bool HoldReplyText(UnreadReplyHold& hold, size_t bytes, const char* what);

// For a reply built in pieces, after each piece: holds what its text has
// grown to (`total` bytes) beyond what the hold holds already, counting
// nothing while the whole is within kUncountedReplyBytes. False when the
// bounds refuse it (the refusal is the caller's to log: LogRefusal).
bool AdmitReplyGrownTo(UnreadReplyHold& hold, uint64_t total);

// For a reply that is a store file's bytes: reads the file at `path` on the
// writer thread in the order of the writes (ReadStoreFileAside), its size held
// there, before a byte is read, as HoldReplyText holds it; a refusal is logged
// with `what` and gives read->code 1. This is a wait: after it the logon is
// the one thing to hold again, and it fails (false, nothing to answer) when
// the request was called off meanwhile (its logon ended, say).
bool ReadStoreFileForReply(UnreadReplyHold& hold, const std::string& path, const char* what,
                           StoreFileRead* read);
