// A directory stand-in that answers binds late, for the tests of directory
// logons beside a slow directory: a plain LDAP listener on loopback that
// reads each request of a connection and answers every simple bind with
// success after a set delay; an unbind (or anything it does not know) ends
// the connection. A thread per connection; it stops, and closes every
// connection, when it is destroyed.
// Test support: POSIX sockets and threads; the loopback listener of the hung
// directory.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/hung_directory.h"

class LateDirectory {
 public:
  explicit LateDirectory(std::chrono::milliseconds delay) : delay_(delay) {
    listener_ = ListenOnLoopback(128, &port_);
    if (listener_ < 0) return;
    acceptor_ = std::thread([this] { Accept(); });
  }
  ~LateDirectory() {
    stop_ = true;
    if (acceptor_.joinable()) acceptor_.join();
    std::vector<std::thread> sessions;
    {
      std::lock_guard<std::mutex> hold(lock_);
      for (int fd : open_) shutdown(fd, SHUT_RDWR);
      sessions.swap(sessions_);
    }
    for (std::thread& t : sessions) t.join();
    if (listener_ >= 0) close(listener_);
  }
  LateDirectory(const LateDirectory&) = delete;
  LateDirectory& operator=(const LateDirectory&) = delete;

  int Port() const { return port_; }
  std::string PlainURI() const { return "ldap://127.0.0.1:" + std::to_string(port_); }
  // Binds answered so far.
  int Binds() const { return binds_; }

 private:
  void Accept() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (poll(&p, 1, 20) != 1) continue;
      const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard<std::mutex> hold(lock_);
      open_.push_back(fd);
      sessions_.emplace_back([this, fd] { Serve(fd); });
    }
  }

  // Reads `n` bytes; false at the end of the stream or on an error.
  static bool ReadAll(int fd, unsigned char* out, size_t n) {
    for (size_t got = 0; got < n;) {
      const ssize_t r = recv(fd, out + got, n - got, 0);
      if (r <= 0) return false;
      got += static_cast<size_t>(r);
    }
    return true;
  }

  // One LDAP message at a time: its message ID and the tag of its operation.
  void Serve(int fd) {
    for (;;) {
      unsigned char head[2];
      if (!ReadAll(fd, head, 2) || head[0] != 0x30) break;
      size_t length = head[1];
      if (length & 0x80) {  // the long form: that many bytes of length follow
        const size_t bytes = length & 0x7F;
        unsigned char word[4];
        if (bytes == 0 || bytes > sizeof word || !ReadAll(fd, word, bytes)) break;
        length = 0;
        for (size_t i = 0; i < bytes; ++i) length = length << 8 | word[i];
      }
      if (length < 5 || length > 65536) break;
      std::vector<unsigned char> body(length);
      if (!ReadAll(fd, body.data(), length) || body[0] != 0x02) break;
      const size_t idLength = body[1];
      if (idLength == 0 || idLength > 4 || 2 + idLength >= length) break;
      const unsigned char op = body[2 + idLength];
      if (op != 0x60) break;  // a bind request; an unbind or anything else ends the session
      std::this_thread::sleep_for(delay_);
      // BindResponse: success, no matched DN, no message.
      std::vector<unsigned char> reply = {0x30, static_cast<unsigned char>(2 + idLength + 9), 0x02,
                                          static_cast<unsigned char>(idLength)};
      reply.insert(reply.end(), body.begin() + 2, body.begin() + 2 + static_cast<std::ptrdiff_t>(idLength));
      for (unsigned char b : {0x61, 0x07, 0x0A, 0x01, 0x00, 0x04, 0x00, 0x04, 0x00}) reply.push_back(b);
      if (send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(reply.size())) break;
      ++binds_;
    }
    std::lock_guard<std::mutex> hold(lock_);
    for (auto at = open_.begin(); at != open_.end(); ++at) {
      if (*at == fd) {
        open_.erase(at);
        break;
      }
    }
    close(fd);
  }

  const std::chrono::milliseconds delay_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> binds_{0};
  std::thread acceptor_;
  std::mutex lock_;
  std::vector<int> open_;
  std::vector<std::thread> sessions_;
};
