// Small helpers for the POSIX implementations: a descriptor closed on every
// way out, and errno errors that name the operation and the path.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/format.h"

namespace platform::posix {

// "<op> <path>: <strerror>", marked NotExist for a missing file or folder.
// The names in the folder open at `fd`, without "." and "..", read through a
// descriptor of its own (the caller's keeps its position).
Result<std::vector<std::string>> namesIn(int fd, const std::string& path);

inline Error pathError(std::string_view op, std::string_view path, int err) {
  return Error(format("%s %s: %s", op, path, std::strerror(err)),
               err == ENOENT || err == ENOTDIR  ? Error::Cause::NotExist
               : err == ENOSPC || err == EDQUOT ? Error::Cause::NoSpace
                                                : Error::Cause::Other);
}

// Closes a descriptor on every way out.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = other.fd_;
      other.fd_ = -1;
    }
    return *this;
  }
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Closes now and reports whether closing worked.
  bool close() {
    int fd = fd_;
    fd_ = -1;
    return fd < 0 || ::close(fd) == 0;
  }

 private:
  int fd_ = -1;
};

}  // namespace platform::posix
