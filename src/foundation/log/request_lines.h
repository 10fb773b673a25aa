// The log lines every request writes (its header read, the reader's status,
// its end), each made by code of its own: the parts appended straight into
// the log's line, no format read, with the very bytes WriteLog would give for
// the format each names, at a fraction of its cost. Each takes values only,
// never a pointer that must outlive the call, and none of them a client's text.
// Foundation layer: calls the log's own line writer (log_line.h) and the C
// library's local time.
#pragma once

#include <cstdint>
#include <string_view>

// "Got message ID:%d on socket %d - %s" with the local time of `when` (seconds
// since 1970) in asctime's form, its line feed included ("" when the time
// cannot be given so).
void LogRequestReceived(int32_t messageID, int sock, int64_t when);

// "GetCommand:Returned status %d (sock=%d)".
void LogRequestReadStatus(int status, int sock);

// "%sFinished processing message %d, took approx %d seconds" with `prefix`
// (a text of the caller's own, no NUL in it).
void LogRequestFinished(std::string_view prefix, int32_t messageID, int32_t seconds);
