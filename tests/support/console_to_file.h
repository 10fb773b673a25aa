// Standard error into a file of the test's own for the life of the object,
// so that the server's console lines can be read back (and do not flood the
// test's output); the sanitizers' reports still reach the real standard
// error.
// Test support: POSIX descriptors and the sanitizers' interface only.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#endif

#include "support/temp_dir.h"

class ConsoleToFile {
 public:
  explicit ConsoleToFile(const std::string& path) : path_(path) {
    std::fflush(stderr);
    saved_ = dup(2);
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 2);
    close(fd);
#if defined(__SANITIZE_ADDRESS__)
    __sanitizer_set_report_fd(reinterpret_cast<void*>(static_cast<intptr_t>(saved_)));
#endif
  }
  ~ConsoleToFile() {
    std::fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
#if defined(__SANITIZE_ADDRESS__)
    __sanitizer_set_report_fd(reinterpret_cast<void*>(static_cast<intptr_t>(2)));
#endif
  }
  ConsoleToFile(const ConsoleToFile&) = delete;
  ConsoleToFile& operator=(const ConsoleToFile&) = delete;

  // Forgets what was written so far.
  void Empty() {
    if (ftruncate(2, 0) == 0) lseek(2, 0, SEEK_SET);
    taken_ = 0;
  }
  // The last `bytes` bytes written.
  std::string Tail(size_t bytes) const {
    const std::string all = ReadWholeFile(path_);
    return all.size() > bytes ? all.substr(all.size() - bytes) : all;
  }
  // What was written since the last Take (or Empty).
  std::string Take() {
    const std::string all = ReadWholeFile(path_);
    std::string fresh = all.substr(taken_ < all.size() ? taken_ : all.size());
    taken_ = all.size();
    return fresh;
  }

 private:
  std::string path_;
  int saved_ = -1;
  size_t taken_ = 0;
};
