// The server loop: the TCP listener for IPv6 and IPv4, the loop over one
// readiness set that watches the listener, the stop event and every
// connection (a pass looks only at those with work), accepting (with room made at
// MAX_CONNECTIONS), reading and dispatching one request per readable
// connection, closing failed ones, the periodic slot sanity check, and the
// stop. Host layer: calls the platform's listener, readiness set and socket bound, the
// log, and the sessions and requests layers through LoopServices.
// Its files: loop_pass.cpp (the pass, the loop and the stop), loop_watch.cpp
// (the readiness set, the connections of a pass, the deadlines), loop_listener.cpp
// (the listener and accepting), request_walk.cpp (serving requests on tasks),
// request_resume.cpp (resuming suspended requests), reply_flush.cpp (held
// replies) and connection_kicks.cpp (kicks and failed connections), sharing
// server_loop_private.h.
#pragma once

#include <cstdint>

#include "platform/fiber_tasks.h"
#include "sessions/connection_table.h"

constexpr int INVALID_SOCKET = -1;

// ---- What the loop calls in the layers below ----------------------------------

// The request reader, the dispatcher and the session administration, given to
// the loop as functions so that it can run over any of them (tests give fakes).
struct LoopServices {
  // Reads and authenticates one request header: 0 dispatch, 27 refused and
  // answered, 4 communication failure, 55 peer closed, other: a failed logon.
  int (*getCommand)(ConnectionRecord* conn, int32_t* messageID) = nullptr;
  // Runs the handler of the request (it may remove the entry).
  void (*processMessage)(int32_t messageID, int sock, int index) = nullptr;
  // Ends that client's session in the logon (and the logon when none is left).
  int (*doLogoff)(uint32_t logonUID, uint32_t sid, int32_t clientID) = nullptr;
  // Frees every logon that no connection carries.
  void (*sanityCheckTokens)() = nullptr;
};

void SetLoopServices(const LoopServices& services);
const LoopServices& GetLoopServices();

// ---- Settings of the loop --------------------------------------------------------

constexpr int kListenBacklog = 50;
constexpr int kPollTimeoutMs = 10000;        // one wait of the loop
constexpr int32_t kSanityCheckPasses = 1000; // busy passes between sanity checks
constexpr uint32_t kDefaultTimeOutSeconds = 30;
constexpr uint64_t kMinOpenFiles = 1024;

// The per-piece time-out of a connection's requests and replies, in
// milliseconds (0: none). Set from Comms\TimeOut after the stores are loaded.
void SetConnectionTimeOutMs(uint32_t ms);
uint32_t GetConnectionTimeOutMs();
// Comms\TimeOut as seconds -> milliseconds: 1 to 9 become 10, times 1000 in
// 32 bits; 0 stays 0.
uint32_t TimeOutSecondsToMs(uint32_t seconds);

// ---- Listener and loop -------------------------------------------------------------

// Empties the connection table and opens the listener on `port`: one IPv6
// socket with IPV6_V6ONLY off, or IPv4 only where IPv6 is not supported;
// SO_REUSEADDR, non-blocking, backlog 50. Logs each step as it goes. 0 when
// it listens (RUNNING reported); 1 on failure, logged.
int OpenListenerSocket(int port);
// The listening socket (-1 before it is opened or after the stop) and its port.
int GetListenerSocket();
int GetListenerPort();
// "dual" (IPv6 and IPv4) or IPv4 only.
bool ListenerIsDualStack();

// Runs passes until a stop is requested; then StopServer. Gives 0.
int RunServerLoop();
// One pass of the loop (RunServerLoop runs them; tests drive them one at a
// time): wait at most `timeoutMs`, accept, tick, serve. False when a stop was
// requested (nothing done).
bool RunOnePass(int timeoutMs);

// Requests the stop from any thread or a signal handler (async-signal-safe):
// sets the atomic stop flag and wakes the wait through the stop event. Only
// the loop closes the listener.
void ServiceStop();
bool StopRequested();
// Clears a stop request (tests; a new run).
void ClearStopRequest();
// The stop sequence: "Server stopping" to the slot-operations log, "Closing
// socket.", the listener closed once. Gives 0.
int StopServer();

// ---- Tasks of the server's own ---------------------------------------------------------

// Starts body(arg) on a task that no connection owns: work of the server's
// own that hands jobs to the workers (the start-up's checks) and may log on
// this thread when they end. The loop resumes it when its job is done; the
// stop does not cancel it but waits for its jobs, so that such work always
// runs to its end (it must therefore be short: a few jobs). The task finds
// everything it goes on with again after each wait, as a request does. True
// when body ran (to its end or its first wait); false, with body not run,
// when no task could be had (errno ENOMEM): the caller runs it itself.
bool StartServerTask(FiberBody body, void* arg);
// Tasks of the server's own started and not yet ended.
int GetServerTaskCount();

// ---- Steps of a pass (tests) ------------------------------------------------------------

// The connection to close for a newcomer from the address of `newcomerKey`
// (its back-off key as a word), at MAX_CONNECTIONS or at the address's share
// (kMaxConnectionsPerAddress). "Without a logon" is logon UID 0, or one that
// no slot holds, and no logon being checked; server connections are never
// taken. First the address's own connection without a logon with the
// smallest lastUsed, whenever that was; then, only when the table is full
// and the address below its share, anyone's; then the address's own
// connection with a logon (or one being checked) with the smallest
// lastUsed. The lower index among equals; -1 when there is none: the
// newcomer is refused, never another address's logon closed.
int FindConnectionToCloseFor(uint64_t newcomerKey);
// Makes room for a newcomer from `newcomer` (its text, for the log) whose
// key is `newcomerKey`: nothing while the table and the address's share have
// room, else kicks the connection FindConnectionToCloseFor names. False when
// there is none: the newcomer is to be closed unread.
bool MakeRoomForConnection(uint64_t newcomerKey, const char* newcomer);
// Ends the entry's logon whatever keepLogon says, closes and removes it.
void KickConnection(int index);
// Appends the accepted socket with its peer text; the socket gets its
// options (urgent data inline, the time-outs).
void AddConnection(int family, const char* host, int socket);
// Ends the logon unless kept, closes and removes the entry; index - 1.
int CloseFailedConnection(int index, int socket, int status);
// The pass counter (busy passes since the start).
int32_t GetPassCount();
