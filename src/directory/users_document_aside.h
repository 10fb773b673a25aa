// The all-users document (6648) built off the server thread, as the files
// stood at one moment: the list is read on the server thread, the files on
// the writer thread in the order of the writes (after every write handed
// over before, before any handed over after), and other users' password
// secrets are cut on a worker, in place. The server thread only reads the
// list, and logs what the steps found when it ends the document
// (FinishAllUsersDocument, users_xml_exchange.h).
// Directory layer: calls the users XML exchange and filter, the writer's
// order and the workers (platform), the task's cancel and the log.
#pragma once

#include <cstdint>
#include <functional>

#include "directory/users_xml_exchange.h"

// Reads the list of `home` now and its files on the writer, in the order of
// the writes, into `files`: the moment of the document is that of the call.
// `admit` is asked, on the writer thread and before a byte of the files is
// read, for the bytes the document is reckoned to need (files->refused when
// it says no: nothing is read, the code is 1, and the caller logs why).
// *failReason: 0, or the list's code (14, 6: nothing more done).
// This is a wait: the requests served meanwhile may end the caller's logon,
// change its rights or the users; what `files` holds is the request's own.
// False, with nothing to answer, when the task was called off meanwhile.
bool ReadUsersFilesAside(const char* home, const std::function<bool(uint64_t)>& admit, AllUsersFiles* files,
                         int* failReason);

// CutPasswordSecretsInPlace on a worker, in the share of the request's
// client address. A cut turned away for room in the workers' queues leaves
// the files unsent: code 1, logged. This is a wait, as above; false when
// the task was called off meanwhile.
bool CutPasswordSecretsAside(AllUsersFiles* files, UID keepFor);
