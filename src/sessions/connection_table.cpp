// The connection table and the current logon slot.
// Sessions layer: calls the slot lookups, the address keys of the logon
// back-off, the record of the request being served and the clock only.
#include "sessions/connection_table.h"

#include <cstring>
#include <utility>
#include <vector>

#include "platform/clock.h"
#include "sessions/logon_backoff.h"
#include "sessions/logon_slots.h"
#include "sessions/served_request.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace {

// A record given back is poisoned until it is handed out again, so that a
// read through a pointer kept past its connection's end is reported. All but
// its reply buffer: the record keeps that buffer's room for its next use, and
// the leak checker, which does not read poisoned memory, must still find the
// buffer held.
void PoisonSpareRecord([[maybe_unused]] ConnectionRecord* r) {
#if defined(__SANITIZE_ADDRESS__)
  char* from = reinterpret_cast<char*>(r);
  char* kept = reinterpret_cast<char*>(&r->outputCarry);
  char* after = kept + sizeof r->outputCarry;
  ASAN_POISON_MEMORY_REGION(from, static_cast<size_t>(kept - from));
  ASAN_POISON_MEMORY_REGION(after, static_cast<size_t>(from + sizeof *r - after));
#endif
}

void UnpoisonSpareRecord([[maybe_unused]] ConnectionRecord* r) {
#if defined(__SANITIZE_ADDRESS__)
  ASAN_UNPOISON_MEMORY_REGION(r, sizeof *r);
#endif
}

// Entries in table order; each record is a heap object of its own, so that
// a move in the table never moves a record. (Records still in the table at
// the process's end stay reachable from it to the last.)
ConnectionRecord* g_table[MAX_CONNECTIONS] = {};
int32_t g_count = 0;
// Records kept for reuse: a connection's record is 4 KiB and more.
ConnectionRecord* g_spare[64] = {};
uint64_t g_visits = 0;  // records looked at by index or in walks of the table
ConnectionTableNotice g_appendedNotice = nullptr;
ConnectionTableNotice g_removedNotice = nullptr;
size_t g_spareCount = 0;

ConnectionRecord* NewRecord() {
  if (g_spareCount == 0) return new ConnectionRecord;
  ConnectionRecord* r = g_spare[--g_spareCount];
  UnpoisonSpareRecord(r);
  // A new connection's record is all zero; the room of its reply buffer is
  // kept from the record's last use.
  std::vector<unsigned char> room = std::move(r->outputCarry.bytes);
  room.clear();
  *r = ConnectionRecord{};
  r->outputCarry.bytes = std::move(room);
  return r;
}

void FreeRecord(ConnectionRecord* r) {
  if (g_spareCount < sizeof g_spare / sizeof g_spare[0]) {
    g_spare[g_spareCount++] = r;
    PoisonSpareRecord(r);
  } else {
    delete r;
  }
}

// Takes `r` out of the table's care: freed now, or by its last unpin.
void Detach(ConnectionRecord* r) {
  r->tableIndex = -1;
  if (r->pins == 0) FreeRecord(r);
}

}  // namespace

// ---- The table -----------------------------------------------------------------------

int32_t GetConnectionCount() { return g_count; }

ConnectionRecord* GetConnectionByIndex(int index) {
  if (index < 0 || index >= g_count) return nullptr;
  ++g_visits;
  return g_table[index];
}

int FindConnectionIndexBySocket(int socket) {
  for (int i = 0; i < g_count; ++i) {
    ++g_visits;
    if (g_table[i]->socket == socket) return i;
  }
  return -1;
}

ConnectionRecord* FindConnectionBySocket(int socket) {
  int index = FindConnectionIndexBySocket(socket);
  return index < 0 ? nullptr : g_table[index];
}

int AppendConnection(int socket, const char* peerAddress) {
  if (g_count >= MAX_CONNECTIONS) return -1;
  ConnectionRecord* entry = NewRecord();
  entry->socket = socket;
  entry->lastUsed = NowTime32();
  const char* address = (peerAddress && *peerAddress) ? peerAddress : kUnknownPeerAddress;
  size_t n = strnlen(address, kPeerAddressSize - 1);
  memcpy(entry->peerAddress, address, n);
  entry->peerAddress[n] = '\0';
  entry->shareKey = BackoffKeyWord(BackoffKeyOfAddress(entry->peerAddress));
  entry->shareKeyKnown = true;
  entry->tableIndex = g_count;
  g_table[g_count++] = entry;
  if (g_appendedNotice != nullptr) g_appendedNotice(entry);
  return entry->tableIndex;
}

int RemoveConnection(int index) {
  if (index < 0 || index >= g_count) return -2;
  ConnectionRecord* removed = g_table[index];
  if (g_removedNotice != nullptr) g_removedNotice(removed);
  ConnectionRecord* last = g_table[--g_count];
  g_table[g_count] = nullptr;
  if (last != removed) {
    g_table[index] = last;
    last->tableIndex = index;
  }
  Detach(removed);
  return index - 1;
}

void RemoveConnectionRecord(ConnectionRecord* conn) {
  const int index = GetConnectionIndex(conn);
  if (index >= 0) RemoveConnection(index);
}

void ResetConnectionTable() {
  for (int i = 0; i < g_count; ++i) {
    if (g_removedNotice != nullptr) g_removedNotice(g_table[i]);
    Detach(g_table[i]);
    g_table[i] = nullptr;
  }
  g_count = 0;
  SetCurrentLogonSlot(0);
}

int CountConnectionsOfLogon(uint32_t logonUID) {
  if (logonUID == 0) return 0;
  int count = 0;
  g_visits += static_cast<uint64_t>(g_count);
  for (int i = 0; i < g_count; ++i) count += g_table[i]->logonUID == logonUID ? 1 : 0;
  return count;
}

int CountConnectionsOfAddress(uint64_t shareKey) {
  int count = 0;
  g_visits += static_cast<uint64_t>(g_count);
  for (int i = 0; i < g_count; ++i) count += g_table[i]->shareKey == shareKey ? 1 : 0;
  return count;
}

uint64_t GetConnectionVisitCount() { return g_visits; }

void SetConnectionTableNotices(ConnectionTableNotice appended, ConnectionTableNotice removed) {
  g_appendedNotice = appended;
  g_removedNotice = removed;
}

int GetConnectionIndex(const ConnectionRecord* conn) { return conn != nullptr ? conn->tableIndex : -1; }

// ---- A connection's own logon slot -----------------------------------------------------------

LUS* SlotOfConnection(const ConnectionRecord* conn) {
  return conn != nullptr ? FindLUSByLogonUIDAt(conn->logonUID, &conn->slotPlace) : nullptr;
}

void SetConnectionLogon(ConnectionRecord* conn, const LUS* slot) {
  if (conn == nullptr) return;
  conn->logonUID = slot != nullptr ? slot->logonUID : 0;
  conn->slotPlace = slot != nullptr ? GetLUSIndex(slot) : -1;
}

void PinConnection(ConnectionRecord* conn) {
  if (conn != nullptr) ++conn->pins;
}

void UnpinConnection(ConnectionRecord* conn) {
  if (conn == nullptr || conn->pins <= 0) return;
  if (--conn->pins == 0 && conn->tableIndex < 0) FreeRecord(conn);
}

// ---- The current logon slot ----------------------------------------------------------------

// Held as a logon UID rather than a slot pointer: a handler may free slots
// (and so move the last slot into a freed place) while the request is served,
// and a logon UID is never issued twice, so the check at the remembered place
// (and the lookup when it fails) finds the caller's slot wherever it has
// moved, or none once it is gone.
namespace {
// `slot` (null: none), found at `place`, becomes the current logon slot.
LUS* MakeCurrent(LUS* slot, uint32_t logonUID, int32_t place) {
  ServedRequest* served = CurrentServedRequest();
  if (served != nullptr) {
    served->callerLogonUID = slot != nullptr ? logonUID : 0;
    served->callerSlotPlace = place;
  }
  return slot;
}
}  // namespace

LUS* SetCurrentLogonSlot(uint32_t logonUID) {
  int32_t place = -1;
  LUS* slot = FindLUSByLogonUIDAt(logonUID, &place);
  return MakeCurrent(slot, logonUID, place);
}

LUS* SetCurrentLogonSlotOf(ConnectionRecord* conn) {
  if (conn == nullptr) return SetCurrentLogonSlot(0);
  LUS* slot = SlotOfConnection(conn);
  return MakeCurrent(slot, conn->logonUID, conn->slotPlace);
}

LUS* GetCurrentLogonSlot() {
  ServedRequest* served = CurrentServedRequest();
  return served != nullptr ? FindLUSByLogonUIDAt(served->callerLogonUID, &served->callerSlotPlace) : nullptr;
}

uint32_t GetCurrentLogonUID() {
  const ServedRequest* served = CurrentServedRequest();
  return served != nullptr ? served->callerLogonUID : 0;
}
