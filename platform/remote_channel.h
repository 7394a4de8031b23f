// The remote-control channel: how instances of the program and their
// controllers post messages to each other.
//
// Every party has a 32-bit handle (an instance uses its process id) and one
// Unix datagram socket named after it in decimal inside the rendezvous
// folder, $XDG_RUNTIME_DIR/huetrim-rcmsg/ or /tmp/huetrim-rcmsg-<uid>/. The
// folder must belong to the user and have mode 0700; any other folder is
// refused. A message is one datagram (remote_message.h). Datagrams of another
// user or shorter than a message are dropped unread; one whose atom cannot be
// read is delivered marked so, for the receiver to answer.
//
//   RemoteChannel channel;
//   channel.open(::getpid(), &error);
//   connect(&channel, &RemoteChannel::messageReceived, …);
//   channel.post(controller, {0xFFFFFFFFu, channel.handle()});
#pragma once

#include "platform/remote_message.h"

#include <QMetaType>
#include <QObject>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

class QSocketNotifier;

namespace huetrim {

// The rendezvous folder, made (mode 0700) when it does not exist yet.
// Nothing, with the reason in error, when it cannot be made or is not a
// directory of this user with mode 0700 (a symbolic link is refused too).
std::optional<std::string> RendezvousFolder(std::string* error = nullptr);
// Where the rendezvous folder is, whether or not it can be used.
std::string RendezvousFolderPath();

// A handle's socket path in the folder.
std::string SocketPath(const std::string& folder, std::uint32_t handle);

class RemoteChannel : public QObject {
  Q_OBJECT

 public:
  explicit RemoteChannel(QObject* parent = nullptr);
  ~RemoteChannel() override;
  RemoteChannel(const RemoteChannel&) = delete;
  RemoteChannel& operator=(const RemoteChannel&) = delete;

  // Binds the socket of handle in the rendezvous folder and starts
  // listening in the event loop. A socket of that name that nobody listens
  // on any more is replaced; one that is in use is not. False, with the
  // reason in error, when the channel cannot be opened.
  bool open(std::uint32_t handle, std::string* error = nullptr);
  void close();
  [[nodiscard]] bool isOpen() const { return fd_ >= 0; }
  [[nodiscard]] std::uint32_t handle() const { return handle_; }
  [[nodiscard]] const std::string& folder() const { return folder_; }

  // Posts a message to the socket of target. False when nobody listens
  // there (a socket left behind by a party that is gone is removed) or the
  // message cannot be encoded.
  bool post(std::uint32_t target, const RemoteMessage& message);
  // Posts a message to every socket in the folder, this channel's own
  // included; sockets of parties that are gone are removed. The number of
  // sockets reached.
  int broadcast(const RemoteMessage& message);

  // Takes one waiting message without blocking, skipping datagrams that
  // are dropped. Nothing when none is waiting.
  std::optional<RemoteMessage> receive();
  // Reads and drops every message waiting now: they arrived while the
  // receiver could not take commands. The number dropped.
  int discardPending();
  // Waits up to timeoutMs for a message (for programs without an event
  // loop of their own, such as the command-line client).
  std::optional<RemoteMessage> wait(int timeoutMs);

  // Datagrams dropped so far: too short, from another user, or discarded.
  [[nodiscard]] std::uint64_t dropped() const { return dropped_; }

 signals:
  // Each message that arrives, one at a time, in the order of arrival.
  void messageReceived(const huetrim::RemoteMessage& message);

 private:
  void readPending();
  bool sendTo(const std::string& path, std::span<const std::uint8_t> datagram, bool removeStale);

  int fd_ = -1;
  std::uint32_t handle_ = 0;
  std::string folder_;
  std::string path_;
  std::uint64_t inode_ = 0;  // of the bound socket, so close() removes only its own
  QSocketNotifier* notifier_ = nullptr;
  std::uint64_t dropped_ = 0;
};

}  // namespace huetrim

Q_DECLARE_METATYPE(huetrim::RemoteMessage)
