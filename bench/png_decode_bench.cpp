// Decoding one PNG file into 8-bit RGB rows, side by side in one run:
//   libpng     png_read_row, as the import plug-in did
//   libspng    spng_decode_image (its inflate is zlib's)
//   zlib       inflating the image data alone with zlib (no unfiltering)
//   libdeflate inflating the image data alone with libdeflate
//   ISA-L      inflating the image data alone with ISA-L, in one piece
//   ours       the import plug-in's quick way into 24-bit rows: ISA-L in
//              bands, unfiltering and writing the rows, on one thread, and
//              with the inflating on a second (0 bytes when the file is not
//              one it takes)
// Prints the best of N runs of each in milliseconds and the ratio to libpng.
//
//   png_decode_bench FILE.png [RUNS]
#include "plugins/import/png/png_fast.h"

#include <isa-l/igzip_lib.h>
#include <libdeflate.h>
#include <png.h>
#include <spng.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <vector>

namespace {

// The whole PNG file, loaded once by main before any timing, so that reading the disk is not part
// of a result.
std::vector<std::uint8_t> g_file;

// The read position in a memory block for libpng's callback; pos never passes size.
struct Reader {
  const std::uint8_t* data;
  std::size_t size, pos;
};

void ReadData(png_structp png, png_bytep out, png_size_t n) {
  auto* r = static_cast<Reader*>(png_get_io_ptr(png));
  // Comparing with what is left avoids the overflow that pos + n could have. png_error does not
  // return: it jumps back to the setjmp in DecodeLibpng.
  if (n > r->size - r->pos) {
    png_error(png, "truncated");
  }
  std::memcpy(out, r->data + r->pos, n);
  r->pos += n;
}

std::size_t DecodeLibpng() {
  Reader reader{g_file.data(), g_file.size(), 0};
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png)) != 0) {
    png_destroy_read_struct(&png, &info, nullptr);
    return 0;
  }
  png_set_read_fn(png, &reader, ReadData);
  png_read_info(png, info);
  // These four calls bring the PNG colour types to 8-bit RGB: 16-bit samples are cut to 8,
  // palettes and small grey depths expanded, alpha dropped and grey tripled.
  png_set_strip_16(png);
  png_set_expand(png);
  png_set_strip_alpha(png);
  png_set_gray_to_rgb(png);
  // Must follow the transformations and precede png_get_rowbytes, which then gives the size of the
  // converted row: 300 bytes for 100 pixels.
  png_read_update_info(png, info);
  const png_uint_32 height = png_get_image_height(png, info);
  const std::size_t rowBytes = png_get_rowbytes(png, info);
  std::vector<std::uint8_t> pixels(rowBytes * height);
  for (int pass = png_set_interlace_handling(png); pass > 0; --pass) {
    for (png_uint_32 y = 0; y < height; ++y) {
      png_read_row(png, pixels.data() + rowBytes * y, nullptr);
    }
  }
  png_destroy_read_struct(&png, &info, nullptr);
  return pixels.size();
}

// Decodes to packed RGB8, three bytes per pixel without row padding, so a success reports the same
// byte count as DecodeLibpng. The buffer is allocated inside the timed call there as well as here.
std::size_t DecodeSpng() {
  spng_ctx* ctx = spng_ctx_new(0);
  spng_set_png_buffer(ctx, g_file.data(), g_file.size());
  std::size_t size = 0;
  if (spng_decoded_image_size(ctx, SPNG_FMT_RGB8, &size) != 0) {
    spng_ctx_free(ctx);
    return 0;
  }
  std::vector<std::uint8_t> pixels(size);
  const int error = spng_decode_image(ctx, pixels.data(), size, SPNG_FMT_RGB8, 0);
  spng_ctx_free(ctx);
  return error == 0 ? size : 0;
}

// The concatenated IDAT data and the inflated size of a non-interlaced image.
std::vector<std::uint8_t> ImageData(std::size_t& inflated) {
  // A PNG may split its one zlib stream across IDAT chunks at any byte, so the pieces are joined
  // before an inflater sees them.
  std::vector<std::uint8_t> data;
  // The chunks start after the eight-byte PNG signature.
  std::size_t pos = 8;
  auto be32 = [&](std::size_t at) {
    return (std::uint32_t{g_file[at]} << 24) | (std::uint32_t{g_file[at + 1]} << 16) |
           (std::uint32_t{g_file[at + 2]} << 8) | g_file[at + 3];
  };
  std::uint32_t width = 0, height = 0;
  int channels = 3;
  // A chunk is a 4-byte length, a 4-byte type, the data and a 4-byte CRC, which makes 12 bytes
  // besides the data. The CRC is not checked here.
  while (pos + 12 <= g_file.size()) {
    const std::uint32_t length = be32(pos);
    const char* type = reinterpret_cast<const char*>(&g_file[pos + 4]);
    if (std::memcmp(type, "IHDR", 4) == 0) {
      width = be32(pos + 8);
      height = be32(pos + 12);
      // The chunk's data starts at pos + 8: width and height take four bytes each, the bit depth
      // one, and the colour type comes next, at pos + 17.
      const int colour = g_file[pos + 17];
      // Samples per pixel: 4 for RGBA, 3 for RGB, 2 for grey with alpha, and 1 for grey or palette
      // indices.
      channels = colour == 6 ? 4 : colour == 2 ? 3 : colour == 4 ? 2 : 1;
    } else if (std::memcmp(type, "IDAT", 4) == 0) {
      data.insert(data.end(), g_file.begin() + static_cast<std::ptrdiff_t>(pos + 8),
                  g_file.begin() + static_cast<std::ptrdiff_t>(pos + 8 + length));
    }
    pos += 12 + length;
  }
  // Each row has one filter byte before its samples, counted here as one byte each: 100 x 50 in
  // RGB gives 50 * (1 + 300) = 15050.
  inflated = static_cast<std::size_t>(height) * (1 + static_cast<std::size_t>(width) * channels);
  return data;
}

// The joined stream and its inflated size, set once by main, so the inflate-only functions time
// neither the chunk walk nor the copying.
std::vector<std::uint8_t> g_idat;
std::size_t g_inflated = 0;

std::size_t InflateZlib() {
  std::vector<std::uint8_t> out(g_inflated);
  // uncompress takes the room in size and replaces it with the bytes written.
  uLongf size = static_cast<uLongf>(out.size());
  return uncompress(out.data(), &size, g_idat.data(), static_cast<uLong>(g_idat.size())) == Z_OK ? size : 0;
}

std::size_t InflateLibdeflate() {
  std::vector<std::uint8_t> out(g_inflated);
  libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  std::size_t size = 0;
  // Passing &size lets libdeflate accept output shorter than the buffer and report its length;
  // with a null pointer the buffer would have to be filled exactly.
  const auto r = libdeflate_zlib_decompress(d, g_idat.data(), g_idat.size(), out.data(), out.size(), &size);
  libdeflate_free_decompressor(d);
  return r == LIBDEFLATE_SUCCESS ? size : 0;
}

std::size_t InflateIsal() {
  std::vector<std::uint8_t> out(g_inflated);
  inflate_state state;
  isal_inflate_init(&state);
  // Set after isal_inflate_init, which resets it to raw deflate; the IDAT stream has a zlib header
  // and trailer.
  state.crc_flag = ISAL_ZLIB;
  state.next_in = g_idat.data();
  state.avail_in = static_cast<std::uint32_t>(g_idat.size());
  state.next_out = out.data();
  state.avail_out = static_cast<std::uint32_t>(out.size());
  return isal_inflate(&state) == ISAL_DECOMP_OK ? state.total_out : 0;
}

bool AnySize(std::uint64_t, std::uint64_t) {
  return true;
}

// 24-bit rows in one fresh block, as the plug-in's picture is.
class Rows final : public pngfast::Target {
 public:
  bool Start(const pngfast::Header& header) override {
    // Rounds a row up to a multiple of 4 bytes: 5 pixels need 15 and get 16, 4 pixels need 12 and
    // keep 12.
    stride_ = (std::size_t{header.width} * 3 + 3) / 4 * 4;
    // Plain new[] leaves the bytes unset, unlike the zero-filled vectors of the other decoders.
    pixels_.reset(new std::uint8_t[stride_ * header.height]);
    return true;
  }
  std::uint8_t* Row(std::uint32_t y) override { return pixels_.get() + stride_ * y; }
  bool RowDone(std::uint32_t done) override {
    rows_ = done;
    return false;
  }
  // Counts row padding too, so the figure can exceed libpng's for the same picture: 16 against 15
  // bytes per row at 5 pixels.
  [[nodiscard]] std::size_t Bytes() const { return stride_ * rows_; }

 private:
  std::unique_ptr<std::uint8_t[]> pixels_;
  std::size_t stride_ = 0;
  std::uint32_t rows_ = 0;
};

// A new Rows for each call keeps the allocation inside the measured time. Any outcome but decoded
// counts as 0 bytes.
std::size_t DecodeOurs(bool secondThread) {
  Rows rows;
  if (pngfast::Decode(g_file.data(), g_file.size(), AnySize, rows, secondThread) != pngfast::Outcome::decoded) {
    return 0;
  }
  return rows.Bytes();
}

// Takes the minimum, since other load on the machine can only lengthen a run. bytes is that of the
// last run.
double BestMs(const std::function<std::size_t()>& f, int runs, std::size_t& bytes) {
  double best = 1e30;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    bytes = f();
    const auto t1 = std::chrono::steady_clock::now();
    best = std::min(best, std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: png_decode_bench FILE.png [RUNS]\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  g_file.assign(std::istreambuf_iterator<char>(in), {});
  const int runs = argc > 2 ? std::atoi(argv[2]) : 7;
  // Needs g_file filled, and must come before the table is run, as the inflate-only rows read
  // g_idat and g_inflated.
  g_idat = ImageData(g_inflated);
  struct Row {
    const char* name;
    std::function<std::size_t()> run;
  };
  // libpng must stay first, because the first row's time becomes the reference for the ratios.
  const Row rows[] = {{"libpng", DecodeLibpng},
                      {"libspng", DecodeSpng},
                      {"zlib inflate only", InflateZlib},
                      {"libdeflate inflate only", InflateLibdeflate},
                      {"ISA-L inflate only", InflateIsal},
                      {"ours, one thread", [] { return DecodeOurs(false); }},
                      {"ours, two threads", [] { return DecodeOurs(true); }}};
  double reference = 0;
  std::printf("%-26s %10s %8s %12s\n", "decoder", "best ms", "ratio", "bytes");
  for (const Row& r : rows) {
    std::size_t bytes = 0;
    const double ms = BestMs(r.run, runs, bytes);
    // Zero means no reference yet, so the first row prints 1.00. If it took 20 ms, a later row of
    // 5 ms prints 0.25: smaller is faster.
    if (reference == 0) {
      reference = ms;
    }
    std::printf("%-26s %10.2f %8.2f %12zu\n", r.name, ms, ms / reference, bytes);
  }
  return 0;
}
