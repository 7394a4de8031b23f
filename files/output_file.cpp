#include "files/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

namespace huetrim {

OutputFile::OutputFile(const std::string& path) : path_(path) {
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd_ < 0) {
    error_ = errno;
    return;
  }
  struct stat st {};
  if (::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode)) {
    created_regular_ = true;
    device_ = st.st_dev;
    inode_ = st.st_ino;
  }
}

OutputFile::~OutputFile() {
  if (fd_ >= 0) {
    // Never closed successfully: the file is incomplete.
    if (error_ == 0) {
      error_ = ECANCELED;
    }
    discard();
  }
}

bool OutputFile::write(const void* data, std::size_t bytes) noexcept {
  if (fd_ < 0 || error_ != 0) {
    return false;
  }
  const auto* p = static_cast<const unsigned char*>(data);
  while (bytes > 0) {
    ssize_t n = ::write(fd_, p, bytes);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      error_ = errno;
      return false;
    }
    if (n == 0) {
      error_ = EIO;
      return false;
    }
    p += n;
    bytes -= static_cast<std::size_t>(n);
  }
  return true;
}

bool OutputFile::close() noexcept {
  if (fd_ < 0) {
    return false;
  }
  if (error_ != 0) {
    discard();
    return false;
  }
  int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) {
    error_ = errno;
    discard();  // the descriptor is gone; this only removes the file
    return false;
  }
  return true;
}

void OutputFile::discard() noexcept {
  if (fd_ >= 0) {
    ::close(fd_);
  }
  fd_ = -1;
  if (!created_regular_) {
    return;
  }
  // Remove only the file this object wrote: the name may have been replaced
  // by another file meanwhile, and a device (such as /dev/full) is never ours.
  struct stat st {};
  if (::lstat(path_.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
      static_cast<unsigned long long>(st.st_dev) == device_ && static_cast<unsigned long long>(st.st_ino) == inode_) {
    ::unlink(path_.c_str());
  }
}

std::string OutputFile::reason() const {
  return error_ == 0 ? std::string() : std::string(std::strerror(error_));
}

}  // namespace huetrim
