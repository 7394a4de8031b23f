// The remote-control channel: how instances of the program and their
// controllers post messages to each other.
//
// Every party has a 32-bit handle (an instance uses its process id) and one
// Unix datagram socket named after it in decimal inside the rendezvous
// folder, $XDG_RUNTIME_DIR/huetrim-rcmsg/ or /tmp/huetrim-rcmsg-<uid>/. The
// folder must belong to the user and have mode 0700; any other folder is
// refused. A message is one datagram: wParam and lParam as little-endian
// 32-bit numbers, followed by the text of an atom (at most 255 bytes, UTF-8)
// when lParam carries one. Datagrams of another user, of the wrong size or
// with an atom that holds a zero byte are dropped unread.
//
//   RemoteChannel channel;
//   channel.open(::getpid(), &error);
//   connect(&channel, &RemoteChannel::messageReceived, …);
//   channel.post(controller, {0xFFFFFFFFu, channel.handle()});
#pragma once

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

// The longest atom text, in bytes (a global atom holds at most 255).
inline constexpr std::size_t kAtomMaxLength = 255;
// The two numbers before the atom text.
inline constexpr std::size_t kMessageHeaderSize = 8;
inline constexpr std::size_t kMessageMaxSize = kMessageHeaderSize + kAtomMaxLength;

// The completion notices: wParam all bits set for success, 0 for failure.
inline constexpr std::uint32_t kNoticeSuccess = 0xFFFFFFFFu;
inline constexpr std::uint32_t kNoticeFailure = 0;

// The command codes of the remote-control message (wParam). Codes 1 … the
// number of retouch commands run that retouch command.
enum RemoteCommand : std::uint32_t {
  rcOpen = 0x8000,           // lParam: atom of the file name
  rcSave = 0x8100,           // in the configured format; lParam: atom or 0
  rcSaveType1 = 0x8101,      // … rcSaveType1 + 9: as file type 1 … 10 (9 PNG, 10 transparent PNG)
  rcClose = 0x8200,          // no notice
  rcReduce = 0x8300,         // the reduce command
  rcSessionOpen = 0x8301,    // open a palette session
  rcSessionCount = 0x8302,   // count the current image
  rcSessionReduce = 0x8303,  // make the session palette
  rcSessionMap = 0x8304,     // map the current image
  rcSessionClose = 0x8305,   // close the palette session
  rcResize = 0x8400,         // + code 0 … 3; lParam: horizontal << 16 | vertical
};

// The atom number a sender puts in lParam when a text travels with the
// message (any nonzero value says that one does).
inline constexpr std::uint32_t kAtomParam = 0xC000;

struct RemoteMessage {
  std::uint32_t wParam = 0;
  std::uint32_t lParam = 0;
  // The atom's text, when one travels with the message.
  std::optional<std::string> atom;
};

// The datagram of a message; empty when its atom is longer than 255 bytes or
// holds a zero byte.
std::vector<std::uint8_t> EncodeRemoteMessage(const RemoteMessage& message);
// The message of a datagram; nothing when it is shorter than 8 bytes, longer
// than 263 or its atom holds a zero byte.
std::optional<RemoteMessage> DecodeRemoteMessage(std::span<const std::uint8_t> datagram);

// The rendezvous folder, made (mode 0700) when it does not exist yet.
// Nothing, with the reason in error, when it cannot be made or is not a
// directory of this user with mode 0700 (a symbolic link is refused too).
std::optional<std::string> RendezvousFolder(std::string* error = nullptr);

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
  // Waits up to timeoutMs for a message (for programs without an event
  // loop of their own, such as the command-line client).
  std::optional<RemoteMessage> wait(int timeoutMs);

  // Datagrams dropped so far: wrong size, malformed, or from another user.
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
