// libFuzzer target over the remote-control datagram decoder: any bytes as
// a datagram. A datagram that decodes with a readable atom encodes back to
// the same bytes; one whose atom cannot be read carries none.
#include "platform/remote_message.h"

#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace huetrim;
  const std::vector<std::uint8_t> datagram(data, data + size);
  const std::optional<RemoteMessage> message = DecodeRemoteMessage(datagram);
  if (size < kMessageHeaderSize) {
    if (message) {
      std::abort();
    }
    return 0;
  }
  if (!message) {
    std::abort();  // every datagram with its two numbers is delivered
  }
  if (message->atomUnreadable) {
    if (message->atom) {
      std::abort();
    }
    return 0;
  }
  if (message->atom && message->atom->size() > kAtomMaxLength) {
    std::abort();
  }
  if (EncodeRemoteMessage(*message) != datagram) {
    std::abort();
  }
  return 0;
}
