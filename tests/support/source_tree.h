// Where the tests' own files lie in the source tree (golden files, the
// documents the tests read): tests/ as CTest names it, else found from this
// header's own path.
// Test support: the standard library only.
#pragma once

#include <cstdlib>
#include <string>

// The tests/ folder of the source tree, ending in '/'.
inline std::string TestsSourceDir() {
  std::string tests;
  if (const char* dir = std::getenv("TORVANE_TEST_SOURCE_DIR"); dir != nullptr && *dir != '\0') {
    tests = dir;
  } else {
    tests = __FILE__;
    tests.erase(tests.rfind("/support/"));
  }
  if (tests.back() != '/') tests += '/';
  return tests;
}
