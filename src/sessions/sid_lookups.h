// The lookups of a logon by its session ID on a client's behalf (the
// re-attach, 6662, 6636, 6671), and the one budget of failed lookups that the
// whole server shares. A SID is 31 random bits: what keeps it from being
// guessed is the number of guesses anyone gets, whatever the number of
// addresses they come from.
// Sessions layer: calls the slots, the logon back-off (per address), the
// platform clock and environment, and the log. Server thread only.
//
// A lookup of `sid` from an address:
//   the address in back-off (its own failures)      -> nothing found, nothing looked up
//   the slot of `sid` was made or re-attached from
//     that address (SlotHeldFrom)                   -> found, whatever the budget
//   the budget holds a failed lookup                -> the slot, or none: then one failed
//                                                      lookup spent, and a failure of the address
//   the budget is spent                             -> nothing found (a miss is still a
//                                                      failure of the address)
// So a client re-attaching from its logon's own address is never slowed by
// others' guessing, and every other lookup that could find someone else's
// logon is paid for out of the budget.
#pragma once

#include <cstdint>

struct LUS;

// ---- The budget ----------------------------------------------------------------------

constexpr int kSIDGuessesPerHour = 360;         // failed lookups the budget gives back an hour
constexpr int kSIDGuessesMostPerHour = 3600;    // the most TORVANE_SID_GUESSES_PER_HOUR may set
constexpr int kSIDGuessBurstDivisor = 6;        // the budget holds at most ten minutes' worth (at least 1)

// Failed lookups given back per hour: kSIDGuessesPerHour, or the environment
// variable TORVANE_SID_GUESSES_PER_HOUR when it holds a number from 1 to
// kSIDGuessesMostPerHour, read at first use. The budget starts full.
int SIDGuessesPerHour();

// ---- Lookups --------------------------------------------------------------------------

// The slot of `sid` as a caller from `peerAddress` may find it (see above);
// null when none is found or the caller may not look, and then *refused
// (when given) tells the two apart: true when the caller was not let guess
// (its back-off, or the budget spent). A stranger's hit notes nothing: the
// re-attach notes its address once it has attached.
LUS* FindSlotOfSIDFor(const char* peerAddress, uint32_t sid, bool* refused = nullptr);

// The back-off key of the address as one word (the key SlotHeldFrom keeps).
uint64_t AddressKeyWord(const char* peerAddress);

// ---- Tests --------------------------------------------------------------------------------

// A full budget of `perHour` a hour (kSIDGuessesPerHour for 0).
void ResetSIDGuessBudget(int perHour);
// Failed lookups the budget holds now.
double SIDGuessesLeft();
