// What the users benchmarks share: the timing of a phase (wall clock, the
// process's CPU and its system part), the version-1 document of n users
// they load, their temporary home directories and the reset of the stores
// between runs.
// For the programs under bench/ only; calls the directory's stores, the
// registry, the UID allocation, the C library and the clock.
#pragma once

#include <stdlib.h>
#include <sys/resource.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "directory/groups.h"
#include "directory/user_records.h"
#include "directory/users_files.h"
#include "foundation/uid/node_registry.h"
#include "foundation/uid/uid_alloc.h"

namespace users_bench {

// Every store back to the process-start state.
inline void ResetStores() {
  ResetUsersFiles();
  ResetUserStore();
  ResetGroupsAndPermissions();
  ResetNodeRegistry();
  ResetUIDAllocation();
}

// Wall-clock seconds, the process's CPU seconds and the system part of them
// (tick-sampled, so coarse for short phases) of one phase.
struct Clock {
  std::chrono::steady_clock::time_point wall;
  double cpu, sys;
};
inline double ProcessCPU() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}
inline double SystemCPU() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_stime.tv_sec) + static_cast<double>(ru.ru_stime.tv_usec) / 1e6;
}
inline Clock Start() { return Clock{std::chrono::steady_clock::now(), ProcessCPU(), SystemCPU()}; }
struct Span {
  double wall = 0, cpu = 0, sys = 0;
};
inline Span Since(const Clock& c) {
  return Span{std::chrono::duration<double>(std::chrono::steady_clock::now() - c.wall).count(), ProcessCPU() - c.cpu,
              SystemCPU() - c.sys};
}

// A version-1 document of n users: names in order, UIDs a permutation of
// 1..n (multiples of a prime modulo n), each with a field and a small
// settings tree as the server keeps them. Each revision gives every user
// another Phone field (revision 0: the user's number), so that a document
// of the next revision changes every user's file.
inline std::string MakeVersion1(int n, int revision = 0) {
  std::string text = "<?xml version=\"1.0\"?>\n<USERS>\n";
  text.reserve(static_cast<size_t>(n) * 420);
  char buf[1024];
  for (int i = 0; i < n; ++i) {
    const unsigned uid = static_cast<unsigned>((static_cast<long long>(i) * 7919) % n) + 1;
    snprintf(buf, sizeof buf,
             "<USER>\n<UID>%08X</UID>\n<USERNAME>user%06d</USERNAME>\n"
             "<PASSWORDV2>$2b$12$abcdefghijklmnopqrstuu0123456789ABCDEFGHIJKLMNOPQRS</PASSWORDV2>\n"
             "<ADUSER>0</ADUSER>\n<LEVEL>0</LEVEL>\n<FORENAME>First%d</FORENAME>\n<SURNAME>Last</SURNAME>\n"
             "<EMAIL>user%d@example.com</EMAIL>\n<GROUPLIST>Everyone</GROUPLIST>\n"
             "<FIELD NAME=\"Phone\">%lld</FIELD>\n"
             "<USERDATA>\n<Live>\n<Torvane>\n<Passwords>\n<Date>65000000</Date>\n</Passwords>\n"
             "<DefaultEnvironment>Live</DefaultEnvironment>\n</Torvane>\n</Live>\n</USERDATA>\n</USER>\n",
             uid, i, i, i, static_cast<long long>(revision) * 10000000LL + i);
    text += buf;
  }
  text += "</USERS>";
  return text;
}

// A new directory under $TMPDIR (else /tmp) named `prefix` and six letters;
// its path without the final '/', or "" when it cannot be made.
inline std::string MakeTempDirectory(const char* prefix) {
  const char* tmpdir = getenv("TMPDIR");
  std::string base = std::string(tmpdir && *tmpdir ? tmpdir : "/tmp") + "/" + prefix + "-XXXXXX";
  std::vector<char> tmpl(base.begin(), base.end());
  tmpl.push_back('\0');
  if (mkdtemp(tmpl.data()) == nullptr) return std::string();
  return std::string(tmpl.data());
}

}  // namespace users_bench
