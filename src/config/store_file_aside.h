// A store file as it stands, read off the server thread: on the writer thread
// in the order of the writes, so that the read sees the file between two
// writes of it and the server thread serves the others meanwhile (the whole
// documents that are a store file's bytes: groups.xml, env.xml, an
// application's settings file).
// Config layer: calls the file reads of the utilities, the writer's order
// (platform) and the log.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

// What the read of a store file on the writer found.
struct StoreFileRead {
  std::string text;      // the file's bytes when code is 0
  int code = 0;          // 0; ReadFileToBuffer's codes; 1 when refused
  bool refused = false;  // `admit` said no: nothing was read
};

// Reads the file at `path` whole on the writer thread, after every write
// handed over before and before any handed over after: the file as it stands
// at the moment of the call. `admit` is asked there, before a byte is read,
// for the file's size (read->refused when it says no: nothing is read, the
// code is 1, and the caller logs why). A failed read call is logged here, on
// the calling thread, as ReadFileToBuffer logs it.
// This is a wait: the requests served meanwhile may end the caller's logon
// and change the stores; what `read` holds is the request's own.
// False, with nothing to answer, when the task was called off meanwhile.
bool ReadStoreFileAside(const std::string& path, const std::function<bool(uint64_t)>& admit,
                        StoreFileRead* read);
