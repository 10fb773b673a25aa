// The connection table: one ConnectionRecord per client connection, the rule
// by which entries are appended and removed, a connection's own logon slot,
// and the current logon slot (the slot of the connection whose request is
// being served). Both are held as a logon UID with the place the slot was
// last found at, a hint checked by that UID wherever the slot is used.
// Sessions layer: calls the slot lookups (logon_slots.h), the record of the
// request being served (served_request.h: the current logon slot belongs to
// the request), the clock, and the notices its owner sets (records appended
// and removed).
#pragma once

#include <cstdint>

#include "platform/socket_io.h"

struct FiberTask;
struct LUS;

constexpr int MAX_CONNECTIONS = 500;
// Connections that may carry one logon at once: a re-attach beyond is refused.
constexpr int kMaxConnectionsPerLogon = 64;
// Connections of one address (its back-off key: an IPv4 address, an IPv6
// /56) at once: a newcomer beyond takes the place of one of its address's
// own, or is refused. Half the table, so that one address never holds it
// whole, and the clients behind one address translator still find room.
constexpr int kMaxConnectionsPerAddress = MAX_CONNECTIONS / 2;
constexpr int kPeerAddressSize = 64;  // text and NUL
constexpr const char kUnknownPeerAddress[] = "<<unknown>>";

// One client connection. A new entry is all zero but `socket`, `peerAddress`
// and `lastUsed` (and `slotPlace`, -1: no place remembered).
struct ConnectionRecord {
  int socket = 0;                     // the connected socket
  uint32_t lastUsed = 0;              // when its latest request began to be read; its accept before the first
  uint32_t logonUID = 0;              // logon UID of its own slot; 0: none
  mutable int32_t slotPlace = -1;     // where that slot was last found (a hint: SlotOfConnection)
  int32_t serverConnection = 0;       // 1: logged on as a server ("#", client ID above 65535)
  int32_t clientID = 0;               // client ID of its latest logon request
  int32_t keepLogon = 0;              // 1: a failed connection keeps its logon
  char peerAddress[kPeerAddressSize] = {};  // numeric peer address, or "<<unknown>>"
  SocketInputCarry inputCarry;        // bytes it sent past its last request, read by its next one
  // Not part of the connection's own state: kept by the table and the loop.
  SocketOutputCarry outputCarry;      // the end of its last reply, not yet sent
  int32_t outputMessageID = 0;        // the request of that reply
  int64_t outputDeadlineMs = -1;      // when its sending must be done (-1: none, or none set yet)
  FiberTask* task = nullptr;          // its request's task while that task is suspended
  int32_t tableIndex = -1;            // where it is in the table; -1 once removed (or never added)
  int32_t pins = 0;                   // holders that outlive a removal (a request in progress)
  uint64_t shareKey = 0;              // its address's back-off key as a word (the workers' share), set on append
  bool shareKeyKnown = false;
  bool logonChecked = false;          // a logon of it is being checked (counted in the back-off)
  bool cancelCountsAsFailure = false; // closed for room, or by its client: a logon cut short failed
  // The loop's readiness set (kept by the loop, host/loop_watch.cpp).
  int32_t watchedFd = -1;             // the descriptor watched for it (-1: none)
  uint32_t watchedWant = 0;           // what for (kWant bits)
  int64_t scheduledDeadlineMs = -1;   // the deadline the loop's heap holds for it (-1: none)
  bool loopTouched = false;           // in the loop's list of connections to look at before its next wait
  bool carriedListed = false;         // in the loop's list of connections whose next request is received
  bool passListed = false;            // among the connections of the running pass
};

// ---- The table -----------------------------------------------------------------------
// Entries 0 to GetConnectionCount()-1 are in use. Removing entry i moves the
// last entry into i, so an index is valid only until the next removal. The
// records themselves stay where they are: a record pointer names its
// connection until the connection is removed, and a pinned record (the
// connection of a request in progress, whose task may be suspended) lives
// on after its removal, out of the table, until it is unpinned.

int32_t GetConnectionCount();

// The entry at `index`, or null outside 0 .. count-1.
ConnectionRecord* GetConnectionByIndex(int index);

// The entry of `socket` and its index, or null / -1.
ConnectionRecord* FindConnectionBySocket(int socket);
int FindConnectionIndexBySocket(int socket);

// Appends an all-zero entry with `socket` and `peerAddress` (cut to 63 bytes;
// null or empty: "<<unknown>>") and the key of that address, last used now: a connection's idle time
// counts from its accept until its first request, so that closing the idle
// ones (6679) and making room for a new one take a connection that has just
// come in for one that has been in use all along. The new index, or -1 when
// the table holds MAX_CONNECTIONS entries (nothing changes).
int AppendConnection(int socket, const char* peerAddress);

// Removes entry `index`: the count goes down by one and the last entry is
// copied into `index` (nothing moves when it was the last); the vacated last
// place is cleared. The socket is not closed (that is the remover's). Gives
// index - 1, where the caller's walk goes on, or -2 for an index outside the
// table (nothing changes).
int RemoveConnection(int index);

// Removes the entry of `conn` as RemoveConnection removes its index; nothing
// when it has been removed already. Whoever closes a socket before removing
// its entry removes it this way: a close may wait (it sends what the request
// holds), and others may remove entries meanwhile, which moves the indices.
void RemoveConnectionRecord(ConnectionRecord* conn);

// Empties the table (the listener's start and tests); sockets are not closed.
void ResetConnectionTable();

// Told of each record appended to the table (after it is in) and of each
// record removed (before it is freed or left to its pins), ResetConnectionTable
// included: the server loop keeps what it watches in step with the table by
// them. Null: none.
using ConnectionTableNotice = void (*)(ConnectionRecord* conn);
void SetConnectionTableNotices(ConnectionTableNotice appended, ConnectionTableNotice removed);

// The connections in the table that carry `logonUID` (0 for 0), and those
// whose address has the key `shareKey`.
int CountConnectionsOfLogon(uint32_t logonUID);
int CountConnectionsOfAddress(uint64_t shareKey);

// The index of `conn` in the table, or -1 when it has been removed.
int GetConnectionIndex(const ConnectionRecord* conn);

// How many times a record was looked at by index or in a walk of the whole
// table (GetConnectionByIndex, the lookups by socket, the counts above)
// since the start: the cost of the walks of the table, counted (tests).
uint64_t GetConnectionVisitCount();

// Keeps `conn` alive across its removal until the matching unpin; the last
// unpin of a removed record frees it (the pointer is then gone).
void PinConnection(ConnectionRecord* conn);
void UnpinConnection(ConnectionRecord* conn);

// ---- A connection's own logon slot -----------------------------------------------------------
// The connection remembers where its slot was found (slotPlace); every use
// checks that the slot there still carries the connection's logon UID, and
// looks it up only when not (the slot was freed, or moved when another was
// freed), so that a slot ended and reused by another logon is never taken
// for the connection's. A slot pointer given is valid until the next
// removal of a slot: never across a wait (look again after it).

// The connection's own slot, or null when it has none (any more). Null: null.
LUS* SlotOfConnection(const ConnectionRecord* conn);

// The slot becomes the connection's own (null: none), with its place.
void SetConnectionLogon(ConnectionRecord* conn, const LUS* slot);

// ---- The current logon slot ----------------------------------------------------------------

// At every dispatch: the current logon slot becomes the slot that carries
// `logonUID`, or none when it is 0 or no slot carries it; that slot is given
// (null: none). The value belongs to the record of the request being served
// (served_request.h; outside tasks and requests, to the thread's) and stays
// until the next call there; in a task between requests there is none.
LUS* SetCurrentLogonSlot(uint32_t logonUID);
// The same for the logon of `conn` (null: none), found through its
// remembered place, which the current slot remembers too.
LUS* SetCurrentLogonSlotOf(ConnectionRecord* conn);

// The current logon slot, checked now at its remembered place (looked up
// when it is not there); null when there is none or it has been freed since
// it was set. Valid until the next removal of a slot.
LUS* GetCurrentLogonSlot();

// The logon UID of the current logon slot as set (0: none).
uint32_t GetCurrentLogonUID();
