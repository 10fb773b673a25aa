// The bounds of what callers without the administration bit may send and
// store: the argument ceiling, the settings of a user and of all users, the
// users they may add, the groups' bytes, the budget of argument bytes their
// requests hold in flight, the share of the shared bounds one holder may
// take, and the bounds taken from the environment.
// Requests layer: calls the per-user settings and the users' files
// (directory); part of handler_conventions.h, which handler families include.
#pragma once

#include <cstddef>
#include <cstdint>

#include "directory/user_settings.h"
#include "foundation/wire/wire.h"
#include "requests/request.h"

struct LUS;

// ---- Plain callers' limits --------------------------------------------------------------

// What a caller without the administration bit may send once logged on: each
// string argument (its length word: the text and its NUL) and each raw block
// at most kMaxPlainCallerArgumentLength bytes. A longer one is read and
// dropped and refused as the wire's own ceiling refuses one: WIRE_NO_MEMORY,
// answered 1 by the echo rule, nothing stored, and the connection closed
// after the answer (a refused argument, below).
// Administrators (and the server logon) keep the wire's ceiling
// (kMaxWireStringLength).
constexpr int32_t kMaxPlainCallerArgumentLength = 1024 * 1024;
// And what such a caller's changes may leave in the settings of the user
// they go to (its own, as a rule): at most this many bytes in all
// (SettingsLimits, directory/user_settings.h); beyond, refused with 1.
constexpr size_t kMaxPlainCallerSettingsBytes = 4 * 1024 * 1024;
// And what they may leave in every user's settings together (the same
// changes, to any user: AllUsersSettingsBytes), so that users of their own
// do not multiply the bound above: kMaxPlainCallersAllSettingsBytes, or the
// byte count in the environment variable below when the server starts (at
// least kMaxPlainCallerSettingsBytes); beyond, refused with 1. What is
// there already counts, whoever stored it.
constexpr size_t kMaxPlainCallersAllSettingsBytes = 128 * 1024 * 1024;
constexpr const char kPlainAllSettingsVariable[] = "TORVANE_PLAIN_SETTINGS_BYTES";
// And the users such a caller may add (6507): only while there are fewer
// than kMaxUsersPlainCallersAdd, or the count in the environment variable
// below (at least 2); beyond, refused with 1 and nothing added.
// Administrators add users whatever the count.
constexpr size_t kMaxUsersPlainCallersAdd = 100000;
constexpr const char kPlainUsersVariable[] = "TORVANE_PLAIN_USERS";
// A bound given in the environment variable `variable`: its decimal count
// when it is one from `least` to 64 times `byDefault`, else `byDefault`.
size_t BoundFromEnvironment(const char* variable, size_t byDefault, size_t least);

// The two bounds above as the server started with them.
size_t PlainCallersAllSettingsBound();
size_t PlainCallersUsersBound();

// Of every user's settings together, one holder's share (a user and the
// users it made, ShareHolderOf, directory/user_settings.h) may hold at most
// an eighth of the bound above, and never less than one user's
// (kMaxPlainCallerSettingsBytes) nor more than the bound itself: so a plain
// caller that fills its share with users of its own leaves seven eighths of
// the room to the others. Beyond, a growing change is refused with 1.
constexpr size_t kPlainSettingsShareParts = 8;
size_t PlainCallersSettingsShare();

// Notes that the request being served added the user at `index` of the
// users array: when its caller is a plain one, that user's settings count in
// the caller's share from now on (NoteUserMadeBy). An administrator's users
// hold shares of their own.
void NoteUserAddedByCaller(int index);

// And what such callers' requests hold in flight, all of them together:
// each string argument or raw block of more than kInFlightUncountedBytes
// counts its length word (a block its size) against one budget from the
// moment that word is read, before its bytes, until its request ends,
// whatever the request waits for meanwhile. One that would pass the budget
// is refused as one above the caller's ceiling (read and dropped, answered
// 1, nothing stored). The budget is kMaxPlainCallersInFlightBytes, or the
// byte count in the environment variable below when the server starts (at
// least kMaxPlainCallerArgumentLength). Smaller arguments are not counted:
// a request reads a fixed few, so those of every connection together stay
// small.
constexpr size_t kMaxPlainCallersInFlightBytes = 64 * 1024 * 1024;
constexpr int32_t kInFlightUncountedBytes = 4096;
constexpr const char kPlainInFlightBudgetVariable[] = "TORVANE_PLAIN_IN_FLIGHT_BYTES";

// Of that budget, the requests of one holder (a user and the users it made,
// on any number of connections and logons) hold at most a quarter, and
// never less than one argument of the largest size
// (kMaxPlainCallerArgumentLength): so a caller that keeps its share held
// leaves three quarters of the budget to the others. An argument that
// would pass the holder's share is refused as one that would pass the
// budget.
constexpr size_t kPlainInFlightShareParts = 4;
size_t PlainCallersInFlightShare();

// The check of the budget and the share above, at the point where an
// argument's length is checked against its ceiling: true when `length` is
// admitted (counted for the running request when it is a plain caller's,
// in a task, above kInFlightUncountedBytes).
bool AdmitCallerArgument(int32_t length);
// The end of the request's hold on the budget: what it counted is given back.
void EndCallerArguments(Request& rq);
// The bytes plain callers' requests hold against the budget now, all of
// them and those of one holder.
size_t PlainCallersInFlightBytes();
size_t HolderInFlightBytes(uint32_t holder);

// And what such callers' changes of the groups (6611, 6612) may leave the
// groups holding, all groups together (AllGroupsBytes, directory/groups.h):
// a change beyond is answered 1 and changes nothing; one that does not grow
// them is always taken.
constexpr size_t kMaxPlainCallerGroupsBytes = 4 * 1024 * 1024;

// Of those bytes, one holder (a user and the users it made, as above) may be
// charged for at most an eighth by its own changes (GroupBytesChargedTo,
// directory/groups.h: what its changes added to the groups and they still
// hold), never less than kMinPlainGroupsShareBytes nor more than the bound
// itself: so a plain caller that fills its share leaves seven eighths of the
// groups' room to the others. A growing change that would pass the share is
// refused as one that would pass the bound. An administrator's changes are
// charged to no one.
constexpr size_t kPlainGroupsShareParts = 8;
constexpr size_t kMinPlainGroupsShareBytes = 256 * 1024;
size_t PlainCallersGroupsShare();

// ---- The limits of a request's caller -------------------------------------------------------

// The limits of a caller without the administration bit (above), and those of
// the caller logged on as `logonUID`: an administrator's (the wire's ceiling,
// nothing counted, kUnboundedSettings) when its slot has the administration
// bit, else a plain caller's. The dispatcher sets every request's from its
// logon before the handler runs. LimitsOfSlot gives the same for the slot
// found already (null: no logon).
CallerLimits PlainCallerLimits();
CallerLimits LimitsOfLogon(uint32_t logonUID);
CallerLimits LimitsOfSlot(const LUS* slot);

// The argument ceiling of the request being served (its limits), or, outside
// a request, of the current caller.
int32_t CallerArgumentCeiling();
