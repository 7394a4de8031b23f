// The messages of the remote-control channel as datagrams: wParam and lParam
// as little-endian 32-bit numbers, followed by the text of an atom (at most
// 255 bytes, UTF-8, no zero byte) when lParam carries one.
//
// Qt-free, so that the decoder can be fuzzed on its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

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
  rcCloseDiscard = 0x8201,   // close without the save question, changes lost; no notice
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
  // The datagram carried an atom that cannot be read (a zero byte in it, or
  // more than 255 bytes); atom is then empty. The receiver does not run such
  // a command and answers it with a failure.
  bool atomUnreadable = false;
};

// The datagram of a message; empty when its atom is longer than 255 bytes or
// holds a zero byte.
std::vector<std::uint8_t> EncodeRemoteMessage(const RemoteMessage& message);
// The message of a datagram; nothing when it is shorter than 8 bytes. A
// datagram longer than 263 bytes, or whose atom holds a zero byte, gives its
// two numbers with atomUnreadable set.
std::optional<RemoteMessage> DecodeRemoteMessage(std::span<const std::uint8_t> datagram);

}  // namespace huetrim
