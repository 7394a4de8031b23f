#include "files/output_file.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <system_error>
#include <vector>

namespace huetrim {

namespace {

// Symbolic links followed before giving up, as the kernel does.
constexpr int kMaxLinks = 40;

// A file that replaces another is written in pieces of this size, and the
// disk's write-back of each piece is started at once, so that the flush at
// the end waits for little more than the last piece.
constexpr std::size_t kWriteBackPiece = std::size_t{1} << 20;

std::atomic<std::uint64_t> g_flushes{0};

// The temporary files of saves under way, for a signal handler that removes
// them before the process ends. A slot is claimed, filled and then marked
// live; the handler only reads live slots, so it never sees half a name.
struct Unfinished {
  std::atomic<int> state{0};  // 0 free, 1 being filled, 2 live
  int dirFd = -1;
  char name[NAME_MAX + 1] = {};
};
constexpr int kSlots = 32;
Unfinished g_unfinished[kSlots];
static_assert(std::atomic<int>::is_always_lock_free);

int Register(int dirFd, const std::string& name) noexcept {
  if (name.size() > NAME_MAX) {
    return -1;
  }
  for (int i = 0; i < kSlots; ++i) {
    int expected = 0;
    if (g_unfinished[i].state.compare_exchange_strong(expected, 1)) {
      g_unfinished[i].dirFd = dirFd;
      std::memcpy(g_unfinished[i].name, name.c_str(), name.size() + 1);
      g_unfinished[i].state.store(2);
      return i;
    }
  }
  return -1;  // more saves at once than slots: this one is not cleaned up by a signal
}

void Unregister(int slot) noexcept {
  if (slot >= 0) {
    g_unfinished[slot].state.store(0);
  }
}

// Blocks the signals that end a process by request while a temporary file
// is created and registered, so that none is left between the two steps.
class TerminationSignalsBlocked {
 public:
  TerminationSignalsBlocked() noexcept {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    blocked_ = pthread_sigmask(SIG_BLOCK, &set, &previous_) == 0;
  }
  ~TerminationSignalsBlocked() {
    if (blocked_) {
      pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    }
  }
  TerminationSignalsBlocked(const TerminationSignalsBlocked&) = delete;
  TerminationSignalsBlocked& operator=(const TerminationSignalsBlocked&) = delete;

 private:
  sigset_t previous_{};
  bool blocked_ = false;
};

std::uint64_t RandomNumber() noexcept {
  std::uint64_t value = 0;
  if (getrandom(&value, sizeof value, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof value)) {
    return value;
  }
  static std::atomic<std::uint64_t> counter{0};
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (static_cast<std::uint64_t>(now.tv_nsec) << 20) ^ static_cast<std::uint64_t>(::getpid()) ^
         (counter.fetch_add(1) * 0x9E3779B97F4A7C15u);
}

// The folder of a path and its last component.
struct PathParts {
  std::string folder;
  std::string name;
};

PathParts SplitPath(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) {
    return {std::string(1, '.'), path};
  }
  return {std::string(path.data(), slash == 0 ? 1 : slash), std::string(path.data() + slash + 1)};
}

// ".name.XXXXXXXXXXXX.tmp" for a random X, within the length a name may have.
std::string TemporaryName(const std::string& name) {
  char suffix[32];
  std::snprintf(suffix, sizeof suffix, ".%012llx.tmp",
                static_cast<unsigned long long>(RandomNumber() & 0xFFFFFFFFFFFFull));
  std::string temporary(1, '.');
  temporary.append(name.data(), std::min<std::size_t>(name.size(), NAME_MAX - 32));
  temporary.append(suffix);
  return temporary;
}

// Drops the cached pages of the file named name in the folder dirFd when it
// is a regular file of one name only, which the rename in close() then
// frees. Clean pages are let go and the file is untouched (pages not yet on
// the disk stay), so the previous picture is there, whole, until the new
// one replaces it.
void DropCachedPages(int dirFd, const std::string& name) noexcept {
  const int fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    return;
  }
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1) {
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  }
  ::close(fd);
}

}  // namespace

OutputFile::OutputFile(const std::string& path) {
  open(path);
}

void OutputFile::open(const std::string& path) noexcept {
  try {
    // Follow symbolic links to the file they name: that file is replaced and
    // the links stay. A link to nothing gives a new file where it points.
    std::string target = path;
    struct stat st {};
    bool exists = false;
    int links = 0;
    for (;;) {
      if (::lstat(target.c_str(), &st) != 0) {
        if (errno != ENOENT) {
          error_ = errno;
          return;
        }
        break;
      }
      if (!S_ISLNK(st.st_mode)) {
        exists = true;
        break;
      }
      if (++links > kMaxLinks) {
        error_ = ELOOP;
        return;
      }
      std::string link(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : PATH_MAX) + 1, '\0');
      const ssize_t length = ::readlink(target.c_str(), link.data(), link.size());
      if (length < 0 || static_cast<std::size_t>(length) >= link.size()) {
        error_ = length < 0 ? errno : ENAMETOOLONG;
        return;
      }
      link.resize(static_cast<std::size_t>(length));
      if (link.empty() || link.front() == '/') {
        target = link;
      } else {
        std::string joined = SplitPath(target).folder;
        joined.push_back('/');
        joined.append(link);
        target = std::move(joined);
      }
    }

    if (target.empty()) {
      error_ = ENOENT;
      return;
    }
    PathParts parts = SplitPath(target);
    name_ = std::move(parts.name);
    const std::string& folder = parts.folder;
    if (name_.empty() || name_ == "." || name_ == ".." || (exists && S_ISDIR(st.st_mode))) {
      error_ = EISDIR;
      return;
    }
    // The folder is held open, so that every later step (and a signal
    // handler) names the same folder whatever happens to the path meanwhile.
    dirFd_ = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dirFd_ < 0) {
      error_ = errno;
      return;
    }

    if (exists && !S_ISREG(st.st_mode)) {
      // A device or a pipe cannot be replaced by a file: write into it.
      inPlace_ = true;
      fd_ = ::openat(dirFd_, name_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
      if (fd_ < 0) {
        error_ = errno;
      }
      return;
    }
    // A file we may not write is not replaced either, even where its folder
    // would allow the rename.
    if (exists && ::faccessat(dirFd_, name_.c_str(), W_OK, AT_EACCESS) != 0) {
      error_ = errno;
      return;
    }

    for (int attempt = 0; attempt < 100; ++attempt) {
      std::string candidate = TemporaryName(name_);
      TerminationSignalsBlocked blocked;
      // An existing file's bits are set below, once it is ours; until then
      // only we can read the new one.
      fd_ = ::openat(dirFd_, candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, exists ? 0600 : 0666);
      if (fd_ >= 0) {
        tempName_ = std::move(candidate);
        slot_ = Register(dirFd_, tempName_);
        break;
      }
      if (errno != EEXIST) {
        error_ = errno;
        return;
      }
    }
    if (fd_ < 0) {
      error_ = EEXIST;
      return;
    }
    replacing_ = exists;
    if (exists) {
      // The owner first: a change of owner clears the set-user-ID bits that
      // the mode then puts back. Only the superuser (or the owner changing
      // the group to one of theirs) may, so a refusal is no failure.
      struct stat mine {};
      if (::fstat(fd_, &mine) == 0 && (mine.st_uid != st.st_uid || mine.st_gid != st.st_gid)) {
        if (::fchown(fd_, st.st_uid, st.st_gid) != 0) {
          (void)!::fchown(fd_, static_cast<uid_t>(-1), st.st_gid);
        }
      }
      if (::fchmod(fd_, st.st_mode & 07777) != 0) {
        error_ = errno;
        return;
      }
      if (st.st_nlink == 1) {
        try {
          dropping_ = std::jthread(DropCachedPages, dirFd_, name_);
        } catch (const std::system_error&) {
          // No thread: the rename gives the pages back itself.
        }
      }
    }
  } catch (...) {  // out of memory for a path
    error_ = ENOMEM;
  }
}

OutputFile::~OutputFile() {
  if (fd_ >= 0 || !tempName_.empty()) {
    // Never closed successfully: the file is incomplete.
    if (error_ == 0) {
      error_ = ECANCELED;
    }
  }
  discard();
}

void OutputFile::reserve(std::uint64_t bytes) noexcept {
  if (fd_ < 0 || error_ != 0 || inPlace_ || bytes == 0) {
    return;
  }
  // Space past the end, so that the size stays that of what was written;
  // a file system that cannot (or a disk too full) allocates as it writes.
  // A failure may still have allocated part of it: counted as reserved all
  // the same, so that close() gives back what is not written.
  (void)::fallocate(fd_, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(bytes));
  reserved_ = std::max(reserved_, bytes);
}

bool OutputFile::write(const void* data, std::size_t bytes) noexcept {
  if (fd_ < 0 || error_ != 0) {
    return false;
  }
  return put(static_cast<const unsigned char*>(data), bytes, -1);
}

bool OutputFile::put(const unsigned char* p, std::size_t bytes, std::int64_t offset) noexcept {
  const bool sequential = offset < 0;
  while (bytes > 0) {
    const std::size_t piece =
        sequential && replacing_ && !inPlace_ ? std::min(bytes, kWriteBackPiece - unflushed_) : bytes;
    const ssize_t n = sequential ? ::write(fd_, p, piece) : ::pwrite(fd_, p, piece, static_cast<off_t>(offset));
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
    if (sequential) {
      wrote(static_cast<std::uint64_t>(n));
    } else {
      offset += n;
      furthest_ = std::max(furthest_, static_cast<std::uint64_t>(offset));
    }
  }
  return true;
}

void OutputFile::wrote(std::uint64_t bytes) noexcept {
  written_ += bytes;
  if (replacing_ && !inPlace_) {
    unflushed_ += bytes;
    if (unflushed_ >= kWriteBackPiece) {
      // Only a start: the result is seen by the flush in close().
      ::sync_file_range(fd_, static_cast<off_t>(written_ - unflushed_), static_cast<off_t>(unflushed_),
                        SYNC_FILE_RANGE_WRITE);
      unflushed_ = 0;
    }
  }
}

bool OutputFile::writeAt(std::uint64_t offset, const void* data, std::size_t bytes) noexcept {
  if (fd_ < 0 || error_ != 0) {
    return false;
  }
  if (inPlace_ || offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
    error_ = inPlace_ ? ESPIPE : EFBIG;
    return false;
  }
  return put(static_cast<const unsigned char*>(data), bytes, static_cast<std::int64_t>(offset));
}

void OutputFile::startWriteBack(std::uint64_t offset, std::uint64_t bytes) noexcept {
  if (fd_ >= 0 && error_ == 0 && replacing_ && !inPlace_ && bytes > 0) {
    // Only a start: the result is seen by the flush in close().
    ::sync_file_range(fd_, static_cast<off_t>(offset), static_cast<off_t>(bytes), SYNC_FILE_RANGE_WRITE);
  }
}

bool OutputFile::copyFrom(int source, std::uint64_t offset, std::uint64_t bytes, bool& sourceEnded) noexcept {
  sourceEnded = false;
  if (fd_ < 0 || error_ != 0) {
    return false;
  }
  // The kernel copies from file to file; where it cannot (another kind of
  // file system, a pipe), the bytes pass through a buffer.
  bool inKernel = !inPlace_;
  bool copiedInKernel = false;
  std::vector<unsigned char> buffer;
  while (bytes > 0) {
    const std::size_t piece = static_cast<std::size_t>(
        std::min<std::uint64_t>(bytes, replacing_ && !inPlace_ ? kWriteBackPiece - unflushed_ : std::size_t{1} << 30));
    ssize_t n = -1;
    if (inKernel) {
      auto from = static_cast<off_t>(offset);
      n = ::copy_file_range(source, &from, fd_, nullptr, piece, 0);
      if (n < 0 && !copiedInKernel &&
          (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP || errno == EBADF)) {
        inKernel = false;
        continue;
      }
    } else {
      try {
        buffer.resize(std::min<std::size_t>(piece, std::size_t{1} << 20));
      } catch (...) {
        error_ = ENOMEM;
        return false;
      }
      n = ::pread(source, buffer.data(), std::min(piece, buffer.size()), static_cast<off_t>(offset));
      if (n > 0 && !write(buffer.data(), static_cast<std::size_t>(n))) {
        return false;
      }
    }
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      error_ = errno;
      return false;
    }
    if (n == 0) {
      // The source ended early: it shrank since its size was read.
      sourceEnded = true;
      error_ = EIO;
      return false;
    }
    offset += static_cast<std::uint64_t>(n);
    bytes -= static_cast<std::uint64_t>(n);
    if (inKernel) {
      copiedInKernel = true;
      wrote(static_cast<std::uint64_t>(n));
    }
  }
  return true;
}

bool OutputFile::close() noexcept {
  if (fd_ < 0 || error_ != 0) {
    discard();
    return false;
  }
  if (inPlace_) {
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) {
      error_ = errno;
    }
    discard();
    return error_ == 0;
  }
  // The data reaches the disk before the rename whenever a file is there to
  // be replaced (also one that appeared since the open), so that the target
  // holds the old or the new file, each complete, whenever the machine
  // stops. A new name has nothing to lose: its data is left to the kernel's
  // write-back, and the rename still shows the file only once it is whole.
  // A file system that cannot flush (EINVAL) keeps the data as well as it can.
  const std::uint64_t size = std::max(written_, furthest_);
  if (reserved_ > size && ::ftruncate(fd_, static_cast<off_t>(size)) != 0) {
    // Less came than was reserved: the space past the end is given back.
    error_ = errno;
    discard();
    return false;
  }
  struct stat st {};
  if (replacing_ || ::fstatat(dirFd_, name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    g_flushes.fetch_add(1, std::memory_order_relaxed);
    if (::fsync(fd_) != 0 && errno != EINVAL && errno != ENOTSUP) {
      error_ = errno;
      discard();
      return false;
    }
  }
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) {
    error_ = errno;
    discard();
    return false;
  }
  if (::renameat(dirFd_, tempName_.c_str(), dirFd_, name_.c_str()) != 0) {
    error_ = errno;
    discard();
    return false;
  }
  // Renamed: the temporary name is gone, and the handler finds nothing there.
  // The folder is not flushed as well: that would cost a second commit of
  // the file system's journal for every save.
  Unregister(slot_);
  slot_ = -1;
  tempName_.clear();
  discard();
  return true;
}

void OutputFile::discard() noexcept {
  if (dropping_.joinable()) {
    dropping_.join();  // it names the file through dirFd_
  }
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (!tempName_.empty()) {
    ::unlinkat(dirFd_, tempName_.c_str(), 0);
    tempName_.clear();
  }
  Unregister(slot_);
  slot_ = -1;
  if (dirFd_ >= 0) {
    ::close(dirFd_);
    dirFd_ = -1;
  }
}

std::string OutputFile::reason() const {
  return error_ == 0 ? std::string() : std::string(std::strerror(error_));
}

namespace output_file_testing {
std::uint64_t Flushes() noexcept {
  return g_flushes.load(std::memory_order_relaxed);
}
}  // namespace output_file_testing

void OutputFile::RemoveUnfinished() noexcept {
  for (Unfinished& slot : g_unfinished) {
    if (slot.state.load() == 2) {
      ::unlinkat(slot.dirFd, slot.name, 0);
    }
  }
}

namespace {

extern "C" void EndBySignal(int number) {
  OutputFile::RemoveUnfinished();
  ::signal(number, SIG_DFL);
  ::raise(number);  // delivered as the handler returns
}

}  // namespace

void EndSavesCleanlyOnSignals() {
  struct sigaction action {};
  action.sa_handler = EndBySignal;
  sigemptyset(&action.sa_mask);
  for (int number : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction previous {};
    if (::sigaction(number, nullptr, &previous) == 0 && previous.sa_handler != SIG_IGN) {
      ::sigaction(number, &action, nullptr);
    }
  }
  ::signal(SIGXFSZ, SIG_IGN);
}

}  // namespace huetrim
