// WebP import plug-in over libwebp.
//
// Still pictures and the first frame of animated ones become 24-bit images,
// alpha laid over white. WebP carries no density here.
#include "plugins/import/common/spi_support.h"

#include <webp/decode.h>
#include <webp/demux.h>

#include <cstdint>
#include <cstring>

namespace {

// Decode answers two kinds of call. Given a record, it fills in size and depth and returns before
// any frame is decoded; without one, the animated and the still path each obtain an RGBA buffer
// and pass it to Deliver, which builds the bitmap. The small owner structs release libwebp's
// objects on every return, early ones included.
const char* const kInfo[] = {SUSIE_VERSION_IMPORT, "WebP import plug-in for Hue Trimmer (libwebp)", "*.webp", "WebP"};

// Bytes 4 to 7 hold the RIFF size and are not compared; the length test keeps the second
// comparison, which ends at byte 11, inside the buffer.
bool Recognise(const std::uint8_t* head, std::size_t n) {
  return n >= 12 && std::memcmp(head, "RIFF", 4) == 0 && std::memcmp(head + 8, "WEBP", 4) == 0;
}

struct WebPBuffer {
  std::uint8_t* data = nullptr;
  ~WebPBuffer() { WebPFree(data); }
};

struct AnimDecoder {
  WebPAnimDecoder* dec;
  ~AnimDecoder() { WebPAnimDecoderDelete(dec); }
};

// Borrows rgba, which must hold width * height * 4 bytes with no padding between rows; the caller
// still frees it.
std::int32_t Deliver(const std::uint8_t* rgba, std::uint32_t width, std::uint32_t height, HGLOBAL* infoOut,
                     HGLOBAL* bitsOut, SusieProgressCallback progress) {
  spi::Dib dib;
  const std::int32_t made = dib.Allocate(width, height, 24, 0);
  if (made != SUSIE_SUCCESS) {
    return made;
  }
  for (std::uint32_t y = 0; y < height; ++y) {
    const std::uint8_t* in = rgba + static_cast<std::size_t>(y) * width * 4;
    std::uint8_t* out = dib.Row(y);
    for (std::uint32_t x = 0; x < width; ++x) {
      const unsigned a = in[4 * x + 3];
      // The order turns from RGBA to blue, green, red: pixel 2 reads bytes 8 to 11 and writes 6 to
      // 8, its blue coming from byte 10.
      out[3 * x] = spi::OverWhite(in[4 * x + 2], a);
      out[3 * x + 1] = spi::OverWhite(in[4 * x + 1], a);
      out[3 * x + 2] = spi::OverWhite(in[4 * x], a);
    }
    if (spi::RowDone(progress, y + 1, height)) {
      return SUSIE_ABORTED;
    }
  }
  return dib.Complete(progress, height, infoOut, bitsOut);
}

std::int32_t Decode(const spi::Source& src, SusiePictureRecord* record, HGLOBAL* infoOut, HGLOBAL* bitsOut,
                    SusieProgressCallback progress) {
  if (!Recognise(src.data, src.size)) {
    return SUSIE_UNKNOWN_FORMAT;
  }
  WebPBitstreamFeatures features{};
  if (WebPGetFeatures(src.data, src.size, &features) != VP8_STATUS_OK) {
    return SUSIE_BROKEN_DATA;
  }
  if (features.has_animation != 0) {
    WebPAnimDecoderOptions options{};
    if (WebPAnimDecoderOptionsInit(&options) == 0) {
      return SUSIE_INTERNAL_ERROR;
    }
    options.color_mode = MODE_RGBA;
    options.use_threads = 0;
    // Only points at the source bytes, so these must outlive the decoder.
    const WebPData data{src.data, src.size};
    AnimDecoder anim{WebPAnimDecoderNew(&data, &options)};
    WebPAnimInfo info{};
    if (anim.dec == nullptr || WebPAnimDecoderGetInfo(anim.dec, &info) == 0) {
      return SUSIE_BROKEN_DATA;
    }
    if (!spi::PixelsAllowed(info.canvas_width, info.canvas_height)) {
      return SUSIE_TOO_LARGE;
    }
    if (record != nullptr) {
      spi::FillRecord(record, info.canvas_width, info.canvas_height, 0, 0, 24);
      return SUSIE_SUCCESS;
    }
    std::uint8_t* frame = nullptr;
    int timestamp = 0;
    if (WebPAnimDecoderGetNext(anim.dec, &frame, &timestamp) == 0 || frame == nullptr) {
      return SUSIE_BROKEN_DATA;
    }
    // The frame belongs to the decoder, so Deliver has to finish before anim goes out of scope.
    return Deliver(frame, info.canvas_width, info.canvas_height, infoOut, bitsOut, progress);
  }
  // The signs are tested first, since a negative size would turn into a huge unsigned one in the
  // casts.
  if (features.width <= 0 || features.height <= 0 ||
      !spi::PixelsAllowed(static_cast<std::uint64_t>(features.width), static_cast<std::uint64_t>(features.height))) {
    return SUSIE_TOO_LARGE;
  }
  const auto width = static_cast<std::uint32_t>(features.width);
  const auto height = static_cast<std::uint32_t>(features.height);
  if (record != nullptr) {
    spi::FillRecord(record, width, height, 0, 0, 24);
    return SUSIE_SUCCESS;
  }
  int w = 0, h = 0;
  WebPBuffer rgba{WebPDecodeRGBA(src.data, src.size, &w, &h)};
  // Deliver steps through the buffer by the header's size, so a decoded size that differs must be
  // refused.
  if (rgba.data == nullptr || w != features.width || h != features.height) {
    return SUSIE_BROKEN_DATA;
  }
  return Deliver(rgba.data, width, height, infoOut, bitsOut, progress);
}

}  // namespace

SPI_IMPORT_EXPORTS(kInfo, Recognise, Decode)
