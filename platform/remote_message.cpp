/*
 * Translates messages to and from datagrams without any I/O; the encoder reports failure as an
 * empty vector, while the decoder keeps the two numbers of a message whose text it must reject.
 */
#include "platform/remote_message.h"

namespace huetrim {
namespace {

void PutLe32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) {
    out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
}

std::uint32_t GetLe32(const std::uint8_t* p) {
  // Needs four readable bytes at p. The casts come before the shifts, since a byte of 0x80 or more
  // shifted by 24 would overflow an int.
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

}  // namespace

std::vector<std::uint8_t> EncodeRemoteMessage(const RemoteMessage& message) {
  std::vector<std::uint8_t> out;
  if (message.atom && (message.atom->size() > kAtomMaxLength || message.atom->find('\0') != std::string::npos)) {
    return out;
  }
  out.reserve(kMessageHeaderSize + (message.atom ? message.atom->size() : 0));
  PutLe32(out, message.wParam);
  PutLe32(out, message.lParam);
  // An empty atom adds no bytes, so it decodes as no atom at all.
  if (message.atom) {
    out.insert(out.end(), message.atom->begin(), message.atom->end());
  }
  return out;
}

std::optional<RemoteMessage> DecodeRemoteMessage(std::span<const std::uint8_t> datagram) {
  if (datagram.size() < kMessageHeaderSize) {
    return std::nullopt;
  }
  RemoteMessage message;
  message.wParam = GetLe32(datagram.data());
  message.lParam = GetLe32(datagram.data() + 4);
  // From 264 bytes on, the text is not even copied.
  if (datagram.size() > kMessageMaxSize) {
    message.atomUnreadable = true;
    return message;
  }
  if (datagram.size() > kMessageHeaderSize) {
    std::string atom(reinterpret_cast<const char*>(datagram.data() + kMessageHeaderSize),
                     datagram.size() - kMessageHeaderSize);
    if (atom.find('\0') != std::string::npos) {
      message.atomUnreadable = true;
      return message;
    }
    message.atom = std::move(atom);
  }
  return message;
}

}  // namespace huetrim
