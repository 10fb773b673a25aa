// What the benchmarks that start the server process share: a line of the
// server's /proc status (its peak resident memory, say) and the last UID its
// home's uid.val says was issued.
// For the programs under bench/ only; calls the C library and the tests'
// file helpers.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "support/temp_dir.h"

namespace server_status {

// A line of a process's /proc status in KiB ("VmHWM:", peak resident
// memory; "VmRSS:", resident now), or -1.
inline long StatusKiB(pid_t pid, const char* key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  const size_t keyLength = std::strlen(key);
  for (std::string line; std::getline(in, line);) {
    if (line.compare(0, keyLength, key) == 0) return std::atol(line.c_str() + keyLength);
  }
  return -1;
}

// The last UID the home's uid.val says was issued (4 bytes, little-endian),
// or 0 without one.
inline uint32_t LastIssuedUID(const std::string& home) {
  const std::string value = ReadWholeFile(home + "uid.val");
  if (value.size() != 4) return 0;
  uint32_t uid = 0;
  for (int i = 3; i >= 0; --i) uid = (uid << 8) | static_cast<unsigned char>(value[static_cast<size_t>(i)]);
  return uid;
}

}  // namespace server_status
