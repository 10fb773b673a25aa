// The groups document (6681), groups.xml as it stands, read off the server
// thread: on the writer thread in the order of the writes, so that the read
// sees the file between two writes of it and the server thread serves the
// others meanwhile.
// Directory layer: calls the groups file's path, the file reads of the
// utilities, the writer's order (platform) and the log.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

// What the read of groups.xml on the writer found.
struct GroupsFileRead {
  std::string text;      // the file's bytes when code is 0
  int code = 0;          // 0; ReadFileToBuffer's codes; 1 when refused
  bool refused = false;  // `admit` said no: nothing was read
};

// Reads groups.xml (GetGroupsFilePath) whole on the writer thread, after
// every write handed over before and before any handed over after: the file
// as it stands at the moment of the call. `admit` is asked there, before a
// byte is read, for the file's size (read->refused when it says no: nothing
// is read, the code is 1, and the caller logs why). A failed read call is
// logged here, on the calling thread.
// This is a wait: the requests served meanwhile may end the caller's logon
// and change the groups; what `read` holds is the request's own.
// False, with nothing to answer, when the task was called off meanwhile.
bool ReadGroupsFileAside(const std::function<bool(uint64_t)>& admit, GroupsFileRead* read);
