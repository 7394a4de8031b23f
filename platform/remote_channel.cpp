/*
 * Carries messages between processes of one user over Unix datagram sockets, using a private
 * folder as the directory of who can be reached. open() checks the folder, binds a socket file in
 * it and hooks the descriptor to the event loop; from then on readPending() drains it through
 * receive() and emits what passes. Programs without an event loop call wait(), which uses the same
 * receive(). Sending goes through sendTo(), which also clears away socket files whose owner is
 * gone. An fd_ of -1 means closed, and the loops test it again on each pass because a handler may
 * close the channel.
 */
#include "platform/remote_channel.h"

#include <QPointer>
#include <QSocketNotifier>

#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace huetrim {
namespace {

void SetError(std::string* error, std::string text) {
  if (error != nullptr) {
    *error = std::move(text);
  }
}

// Reads errno, so call it straight after the failing call and before any ::close, which may
// overwrite the value.
std::string SystemError(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

// Fills addr with path; false when the path does not fit.
bool MakeAddress(const std::string& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  // The terminating zero must fit too: with Linux's 108-byte sun_path the longest path is 107
  // bytes.
  if (path.size() + 1 > sizeof addr.sun_path) {
    return false;
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return true;
}

// Whether a party listens on the socket at path: a datagram socket that is
// not bound any more refuses a connection.
bool SomeoneListens(const std::string& path) {
  sockaddr_un addr{};
  if (!MakeAddress(path, addr)) {
    return false;
  }
  const int probe = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (probe < 0) {
    return true;  // cannot tell: leave it alone
  }
  // Connecting a datagram socket sends nothing, so the probe does not disturb a listener. Only
  // ECONNREFUSED proves that nobody is there; any other error counts as a listener, so that the
  // file is kept.
  const int rc = ::connect(probe, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  const int err = errno;
  ::close(probe);
  return rc == 0 || err != ECONNREFUSED;
}

// Removes a socket file nobody listens on any more.
void RemoveStale(const std::string& path) {
  struct stat st {};
  // lstat does not follow a symbolic link, so a link or an ordinary file under this name is never
  // removed.
  if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && !SomeoneListens(path)) {
    ::unlink(path.c_str());
  }
}

// A socket name in the folder: a handle in canonical decimal.
std::optional<std::uint32_t> HandleOfName(const char* name) {
  const std::size_t n = std::strlen(name);
  // One spelling for each handle, the one SocketPath writes: "0" and "42" pass, "042" does not.
  // Ten digits are enough for 4294967295 and cannot overflow the 64-bit sum; 4294967296 is refused
  // by the range check at the end.
  if (n == 0 || n > 10 || (n > 1 && name[0] == '0')) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (name[i] < '0' || name[i] > '9') {
      return std::nullopt;
    }
    value = value * 10 + static_cast<std::uint64_t>(name[i] - '0');
  }
  if (value > 0xFFFFFFFFull) {
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

}  // namespace

std::string RendezvousFolderPath() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/') {
    return std::string(runtime) + "/huetrim-rcmsg";
  }
  return "/tmp/huetrim-rcmsg-" + std::to_string(::getuid());
}

std::optional<std::string> RendezvousFolder(std::string* error) {
  const std::string folder = RendezvousFolderPath();
  // Each refusal names the folder, so that the user can remove or fix it.
  const std::string what = "the remote-control folder " + folder;
  // Made first and examined afterwards: a folder that exists already is no error here, but it has
  // to pass the same checks as a new one.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    SetError(error, SystemError(what));
    return std::nullopt;
  }
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) {
    SetError(error, SystemError(what));
    return std::nullopt;
  }
  if (!S_ISDIR(st.st_mode)) {
    SetError(error, what + " is not a directory (a symbolic link or a file is refused)");
    return std::nullopt;
  }
  if (st.st_uid != ::getuid()) {
    SetError(error, what + " belongs to another user (uid " + std::to_string(st.st_uid) +
                        "); it must be the user's own with mode 0700");
    return std::nullopt;
  }
  // The mask includes the setuid, setgid and sticky bits, so a folder with mode 2700 is refused as
  // well.
  if ((st.st_mode & 07777) != 0700) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    SetError(error, what + " has mode " + mode + "; it must be 0700");
    return std::nullopt;
  }
  return folder;
}

std::string SocketPath(const std::string& folder, std::uint32_t handle) {
  return folder + "/" + std::to_string(handle);
}

RemoteChannel::RemoteChannel(QObject* parent) : QObject(parent) {}

RemoteChannel::~RemoteChannel() {
  close();
}

bool RemoteChannel::open(std::uint32_t handle, std::string* error) {
  // A channel that was open is closed even if the new handle then fails. The members are set only
  // after bind has succeeded, so a failure leaves isOpen() false.
  close();
  const std::optional<std::string> folder = RendezvousFolder(error);
  if (!folder) {
    return false;
  }
  const std::string path = SocketPath(*folder, handle);
  sockaddr_un addr{};
  if (!MakeAddress(path, addr)) {
    SetError(error, path + ": path too long for a socket");
    return false;
  }
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    SetError(error, SystemError("socket"));
    return false;
  }
  const int on = 1;
  // Makes the kernel attach the sender's credentials to each datagram. Set before bind, so that
  // none can arrive without them; receive() drops a datagram that lacks them.
  if (::setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) {
    SetError(error, SystemError("SO_PASSCRED"));
    ::close(fd);
    return false;
  }
  int rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  // bind itself tells whether the name is taken, so the probe runs only after it fails. There is
  // one retry: if another party takes the name in between, the second bind fails and the handle
  // counts as in use.
  if (rc != 0 && errno == EADDRINUSE && !SomeoneListens(path)) {
    ::unlink(path.c_str());  // left behind by a party that is gone
    rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  }
  if (rc != 0) {
    SetError(error, errno == EADDRINUSE ? path + ": handle in use" : SystemError(path));
    ::close(fd);
    return false;
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    inode_ = st.st_ino;
  }
  fd_ = fd;
  handle_ = handle;
  folder_ = *folder;
  path_ = path;
  notifier_ = new QSocketNotifier(static_cast<qintptr>(fd_), QSocketNotifier::Read, this);
  connect(notifier_, &QSocketNotifier::activated, this, &RemoteChannel::readPending);
  return true;
}

void RemoteChannel::close() {
  if (notifier_ != nullptr) {
    // Disabled before the descriptor is closed, since its number may be reused at once. Deletion
    // is deferred because close() may be called from a messageReceived handler, while the notifier
    // is still delivering its signal.
    notifier_->setEnabled(false);
    notifier_->deleteLater();
    notifier_ = nullptr;
  }
  if (fd_ < 0) {
    return;
  }
  struct stat st {};
  // Another party may have replaced the file with its own socket; the inode number then differs
  // and the file stays.
  if (::lstat(path_.c_str(), &st) == 0 && st.st_ino == inode_) {
    ::unlink(path_.c_str());
  }
  ::close(fd_);
  fd_ = -1;
  path_.clear();
}

bool RemoteChannel::sendTo(const std::string& path, std::span<const std::uint8_t> datagram, bool removeStale) {
  sockaddr_un addr{};
  if (fd_ < 0 || datagram.empty() || !MakeAddress(path, addr)) {
    return false;
  }
  // A receiver whose queue is full gets a short while to catch up; one that
  // does not read at all cannot hold this party up for long.
  for (int attempt = 0; attempt < 500; ++attempt) {
    const ssize_t n = ::sendto(fd_, datagram.data(), datagram.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                               reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    if (n >= 0) {
      return true;
    }
    if (errno == EINTR) {
      continue;
    }
    // The receiver's queue is full. With 500 attempts of 2 ms each, the calling thread is held for
    // about a second before the send is given up.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      continue;
    }
    if (errno == ECONNREFUSED && removeStale) {
      RemoveStale(path);
    }
    return false;
  }
  return false;
}

bool RemoteChannel::post(std::uint32_t target, const RemoteMessage& message) {
  const std::vector<std::uint8_t> datagram = EncodeRemoteMessage(message);
  // An encoding failure arrives as an empty datagram, which sendTo refuses. folder_ keeps its
  // value after close(), so it is the descriptor check in sendTo that stops a closed channel.
  return !folder_.empty() && sendTo(SocketPath(folder_, target), datagram, true);
}

int RemoteChannel::broadcast(const RemoteMessage& message) {
  const std::vector<std::uint8_t> datagram = EncodeRemoteMessage(message);
  if (fd_ < 0 || datagram.empty()) {
    return 0;
  }
  // Names are collected before anything is sent, because sendTo may remove stale sockets and would
  // change the folder while it is being read.
  std::vector<std::string> targets;
  if (DIR* dir = ::opendir(folder_.c_str())) {
    while (const dirent* entry = ::readdir(dir)) {
      if (HandleOfName(entry->d_name)) {
        targets.push_back(folder_ + "/" + entry->d_name);
      }
    }
    ::closedir(dir);
  }
  int reached = 0;
  for (const std::string& target : targets) {
    struct stat st {};
    if (::lstat(target.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) {
      continue;
    }
    if (sendTo(target, datagram, true)) {
      ++reached;
    }
  }
  return reached;
}

std::optional<RemoteMessage> RemoteChannel::receive() {
  while (fd_ >= 0) {
    // One byte more than the longest message, 264 in all, so that an overlong datagram can be told
    // from one of exactly 263 bytes.
    std::array<std::uint8_t, kMessageMaxSize + 1> buffer{};
    alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(ucred))> control{};
    iovec io{buffer.data(), buffer.size()};
    msghdr header{};
    header.msg_iov = &io;
    header.msg_iovlen = 1;
    header.msg_control = control.data();
    header.msg_controllen = control.size();
    // With MSG_TRUNC the result is the datagram's true length, which may exceed the buffer: 300
    // bytes sent return 300 with 264 stored. Hence the std::min below.
    const ssize_t n = ::recvmsg(fd_, &header, MSG_DONTWAIT | MSG_TRUNC | MSG_CMSG_CLOEXEC);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return std::nullopt;  // nothing waiting (or the socket failed)
    }
    // Stays false unless complete credentials name this user, so missing or cut control data leads
    // to a drop.
    bool sameUser = false;
    if ((header.msg_flags & MSG_CTRUNC) == 0) {
      for (cmsghdr* c = CMSG_FIRSTHDR(&header); c != nullptr; c = CMSG_NXTHDR(&header, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS && c->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
          ucred credentials{};
          std::memcpy(&credentials, CMSG_DATA(c), sizeof credentials);
          sameUser = credentials.uid == ::getuid();
        }
      }
    }
    // A datagram longer than the buffer comes cut to it; the decoder then
    // sees more than a message holds and marks its atom unreadable.
    const std::size_t size = std::min(static_cast<std::size_t>(n), buffer.size());
    std::optional<RemoteMessage> message;
    if (sameUser) {
      message = DecodeRemoteMessage(std::span<const std::uint8_t>(buffer.data(), size));
    }
    if (message) {
      return message;
    }
    ++dropped_;
  }
  return std::nullopt;
}

int RemoteChannel::discardPending() {
  int discarded = 0;
  // receive() already counts the datagrams it skips, so only the messages it returns are added
  // here. Two good messages and one too short raise dropped_ by 3 and return 2.
  while (receive()) {
    ++discarded;
    ++dropped_;
  }
  return discarded;
}

std::optional<RemoteMessage> RemoteChannel::wait(int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (fd_ >= 0) {
    if (std::optional<RemoteMessage> message = receive()) {
      return message;
    }
    // Worked out anew on each pass: poll may wake for a signal or for a datagram that receive()
    // drops, and the wait then goes on with what is left. A timeout of 0 still looks once.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) {
      return std::nullopt;
    }
    pollfd p{fd_, POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(left));
  }
  return std::nullopt;
}

void RemoteChannel::readPending() {
  // A handler may run the event loop (a long command, a message box), so
  // this can be entered again; each pass takes one datagram at a time.
  const QPointer<RemoteChannel> self(this);
  // The handler may also delete the channel, so self is tested before any member is touched. If a
  // nested call has emptied the queue, this one finds nothing and returns.
  while (self && fd_ >= 0) {
    std::optional<RemoteMessage> message = receive();
    if (!message) {
      return;
    }
    emit messageReceived(*message);
  }
}

}  // namespace huetrim
