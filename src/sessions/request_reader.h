// The request reader: takes one request header (and its token) off a
// readable connection, accepts or refuses the request, runs the logons and
// the re-attach by session ID that a header carries, and answers the client
// with the status words; an address in back-off has its logons and
// re-attaches refused unchecked. Sessions layer: calls the logons, the logon
// back-off, the slots, the connection record, the session-ID lookups, the
// session administration, the wire primitives, the scrambler, the clock and
// the log.
#pragma once

#include <cstddef>
#include <cstdint>

struct ConnectionRecord;

// ---- The request header ----------------------------------------------------------------

constexpr int32_t kLogonMessageID = 6003;      // the only header with a client ID
constexpr int32_t kMaxTokenLength = 2048;      // a longer token is answered 31 and closed
constexpr size_t kMaxLogonNameLength = 255;    // bytes of a user name in a credential token
constexpr uint32_t kCredentialTokenSeed = 0x1B4D3;  // keystream of every credential token
constexpr int32_t kSIDTokenLength = 12;        // version, length 4, the 4 SID bytes

// Whether a request with token type 0 needs the connection's logon: the
// message table's rule (requests/message_table.h), which the start-up gives
// the reader (SetLogonNeededRule); the table is its one owner. Until a rule
// is given, and for a null one, every message needs a logon.
using LogonNeededRule = bool (*)(int32_t messageID);
void SetLogonNeededRule(LogonNeededRule rule);

// Token types.
enum TokenType : int32_t {
  Auth_NONE = 0,               // no token: the connection's own logon must be authenticated
  Auth_INTERNAL = 1,           // user name and password of an internal user
  Auth_ADUP = 2,               // Active Directory user name and password
  Auth_AD_USER = 3,            // Active Directory user name only (Latin-1)
  Auth_AD_TOKEN = 4,           // always refused with 28
  Auth_SID = 5,                // re-attach to the slot of a session ID
  Auth_INTERNAL_OTHER = 6,     // a second internal user for the same client program
  Auth_INTERNAL_PWCHANGE = 7,  // old password in the token, the new one follows as a wire string
  Auth_AUTO = 8,               // type 1 for an internal user of the directory, else type 2
  Auth_AUTO_KEEPLOGON = 9,     // as type 8, and the connection keeps its logon when it fails
};

// ---- Reading one request ------------------------------------------------------------------

// Reads and authenticates the header of the next request on `conn`;
// *messageID gets the message ID once it has been read.
// Waits: every receive of the header, the token and a type-7 logon's new
// password, every send of a status word, and a logon's password check (a
// hand-off to a worker) or directory bind (a thread of its own) may wait,
// other requests running meanwhile. After them the logon's slot is found
// again by its logon UID or session ID, and the user by its name and UID
// (sessions/logons.h); a logon whose connection went meanwhile is cancelled
// and answered nothing. Results:
//   0   accepted (reply 0 or the logon reply sent): dispatch *messageID;
//   27  refused (code and AuthenticationFlags sent): the connection stays;
//   4   communication failure or protocol violation: close the connection;
//   55  the peer closed or reset the connection while the message ID was read;
//   2   no connection or no place for the message ID;
//   any other: a failed logon's code, or 37 for a refused re-attach (sent).
// A time-out while reading is a failure (4), never a reason to wait again.
int GetCommand(ConnectionRecord* conn, int32_t* messageID);
