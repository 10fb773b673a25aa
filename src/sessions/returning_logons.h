// The memory of returning logons: which user logged on successfully from
// which client address (counted as the back-off counts addresses) within
// the last kReturningSeconds. A logon of such a pair is a returning one: its
// password check goes to the workers' reserved lane, and its failures count
// in the back-off as they do outside the strict period (logon_backoff.h).
// Only a logon answered 0 makes a pair returning, and it vouches for that
// user from that address alone: a flood of wrong guesses from fresh
// addresses never gets in, and cannot push a real pair out, since entries
// are made by successes only.
//
// The memory is bounded: at most kReturningUserAddresses addresses per user
// name (a user's new address takes the place of its own least recent one)
// and kReturningEntries pairs in all (a new pair takes the place of an
// expired one, else of the pair whose latest success is the oldest). So an
// attacker with an account of its own makes at most kReturningUserAddresses
// of its addresses returning per account, and must hold
// kReturningEntries / kReturningUserAddresses accounts, each logged on
// from that many addresses, to push out the pairs of other users. It is
// kept in memory only: a restart forgets it, and every caller is a
// newcomer again until its next successful logon.
// Sessions layer: calls the back-off's address keys, the case folding of
// names, and the clock.
#pragma once

#include <cstdint>

// ---- The bounds ------------------------------------------------------------------------

constexpr int64_t kReturningSeconds = 14 * 24 * 3600;  // a success vouches for its pair this long
constexpr int kReturningUserAddresses = 8;             // addresses kept per user name
constexpr int kReturningEntries = 4096;                // pairs kept in all

// ---- Logons --------------------------------------------------------------------------------

// True when `userName` (without regard to case) logged on successfully from
// the address of `peerAddress` within the last kReturningSeconds (by the
// wall clock, either way).
bool IsReturningLogon(const char* peerAddress, const char* userName);

// A logon of `userName` from `peerAddress` was answered 0: the pair is
// returning from now on (made, or its time refreshed).
void NoteSuccessfulLogon(const char* peerAddress, const char* userName);

// ---- Tests --------------------------------------------------------------------------------

// Forgets every pair, and sets the bound of pairs in all (clamped to at
// least kReturningUserAddresses; kReturningEntries by default).
void ResetReturningLogons(int entries = kReturningEntries);
// Pairs kept now.
int ReturningLogonCount();
