#include "files/jpeg_writer.h"

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

// jpeglib.h needs size_t and FILE declared before it.
#include <jpeglib.h>
// after jpeglib.h, which it builds on
#include <jerror.h>

namespace huetrim {
namespace {

// libjpeg reports fatal errors through error_exit, which must not return.
// Ours jumps back to the setjmp in Compress; the frames it unwinds (libjpeg's
// and the callbacks below) hold nothing that needs destroying.
struct ErrorManager {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

extern "C" void ErrorExit(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->message);
  std::longjmp(err->jump, 1);
}

extern "C" void OutputMessage(j_common_ptr) {
  // Warnings are not shown: the file is still written.
}

// Destination writing through an OutputFile, so that a failed write keeps
// the system's reason and the file is removed afterwards.
struct Destination {
  jpeg_destination_mgr pub;
  OutputFile* file;
  bool failed;
  JOCTET buffer[65536];
};

extern "C" void InitDestination(j_compress_ptr cinfo) {
  auto* dest = reinterpret_cast<Destination*>(cinfo->dest);
  dest->pub.next_output_byte = dest->buffer;
  dest->pub.free_in_buffer = sizeof dest->buffer;
}

extern "C" boolean EmptyOutputBuffer(j_compress_ptr cinfo) {
  auto* dest = reinterpret_cast<Destination*>(cinfo->dest);
  if (!dest->file->write(dest->buffer, sizeof dest->buffer)) {
    dest->failed = true;
    ERREXIT(cinfo, JERR_FILE_WRITE);
  }
  dest->pub.next_output_byte = dest->buffer;
  dest->pub.free_in_buffer = sizeof dest->buffer;
  return TRUE;
}

extern "C" void TermDestination(j_compress_ptr cinfo) {
  auto* dest = reinterpret_cast<Destination*>(cinfo->dest);
  const std::size_t used = sizeof dest->buffer - dest->pub.free_in_buffer;
  if (used > 0 && !dest->file->write(dest->buffer, used)) {
    dest->failed = true;
    ERREXIT(cinfo, JERR_FILE_WRITE);
  }
}

struct ProgressMonitor {
  jpeg_progress_mgr pub;
  FileProgressCallback callback;
  int lastPercent;
};

extern "C" void ProgressEvent(j_common_ptr cinfo) {
  auto* monitor = reinterpret_cast<ProgressMonitor*>(cinfo->progress);
  const long long limit = monitor->pub.pass_limit > 0 ? monitor->pub.pass_limit : 1;
  const long long passes = monitor->pub.total_passes > 0 ? monitor->pub.total_passes : 1;
  const long long done = monitor->pub.completed_passes * limit + monitor->pub.pass_counter;
  const int percent = static_cast<int>(std::min<long long>(100, done * 100 / (limit * passes)));
  if (percent != monitor->lastPercent) {
    monitor->lastPercent = percent;
    monitor->callback(percent, 100, 0);
  }
}

struct Source {
  const std::uint8_t* pixels;
  std::size_t stride;
  JDIMENSION width;
  JDIMENSION height;
  JSAMPLE* row;  // width × 3 samples
};

// Everything between setjmp and a possible longjmp lives in cinfo or in the
// caller, so nothing with a destructor is skipped by the jump.
bool Compress(jpeg_compress_struct* cinfo, ErrorManager* err, const Source* src, int quality, bool progressive) {
  if (setjmp(err->jump) != 0) {
    return false;
  }
  cinfo->image_width = src->width;
  cinfo->image_height = src->height;
  cinfo->input_components = 3;
#ifdef JCS_EXTENSIONS
  // libjpeg-turbo takes the image's blue, green, red rows as they are; the
  // file is the same as from red, green, blue rows.
  cinfo->in_color_space = JCS_EXT_BGR;
#else
  cinfo->in_color_space = JCS_RGB;
#endif
  jpeg_set_defaults(cinfo);
  jpeg_set_quality(cinfo, quality, TRUE);
  if (progressive) {
    jpeg_simple_progression(cinfo);
  }
  jpeg_start_compress(cinfo, TRUE);
  while (cinfo->next_scanline < cinfo->image_height) {
    // Rows from the top of the picture; the block stores them bottom-up in
    // blue, green, red order.
    const std::uint8_t* in =
        src->pixels + static_cast<std::size_t>(src->height - 1 - cinfo->next_scanline) * src->stride;
#ifdef JCS_EXTENSIONS
    // libjpeg only reads its input rows.
    JSAMPROW rows[1] = {const_cast<JSAMPLE*>(in)};
#else
    JSAMPLE* out = src->row;
    for (JDIMENSION x = 0; x < src->width; ++x, in += 3, out += 3) {
      out[0] = in[2];
      out[1] = in[1];
      out[2] = in[0];
    }
    JSAMPROW rows[1] = {src->row};
#endif
    jpeg_write_scanlines(cinfo, rows, 1);
  }
  jpeg_finish_compress(cinfo);
  return true;
}

// Owns the compressor so that it is destroyed on every way out.
struct Compressor {
  jpeg_compress_struct cinfo{};
  ErrorManager err{};
  Compressor() {
    cinfo.err = jpeg_std_error(&err.pub);
    err.pub.error_exit = ErrorExit;
    err.pub.output_message = OutputMessage;
    jpeg_create_compress(&cinfo);
  }
  ~Compressor() { jpeg_destroy_compress(&cinfo); }
  Compressor(const Compressor&) = delete;
  Compressor& operator=(const Compressor&) = delete;
};

WriteResult SaveJpegUnguarded(const std::string& fileName, bool progressive, int quality, HGLOBAL info, HGLOBAL bits,
                              FileProgressCallback progress) {
  DibLock lock(info, bits);
  if (!lock) {
    return WriteResult::unsupported("not a complete image");
  }
  const BitmapInfoHeader& h = lock.header();
  if (h.biBitCount != 24 || h.biCompression != kBiRgb || h.biWidth <= 0 || h.biHeight <= 0) {
    return WriteResult::unsupported("JPEG holds only images of 24 bits per pixel");
  }
  const std::size_t stride = lock.stride();
  if (lock.pixelBytes() / stride < static_cast<std::size_t>(h.biHeight)) {
    return WriteResult::unsupported("the pixel block is shorter than the image");
  }
  if (h.biWidth > JPEG_MAX_DIMENSION || h.biHeight > JPEG_MAX_DIMENSION) {
    return WriteResult::unsupported("JPEG images are at most 65500 pixels wide and high");
  }

  std::vector<JSAMPLE> row(static_cast<std::size_t>(h.biWidth) * 3);
  const Source src{lock.pixels(), stride, static_cast<JDIMENSION>(h.biWidth), static_cast<JDIMENSION>(h.biHeight),
                   row.data()};

  OutputFile file(fileName);
  if (!file.ok()) {
    return WriteResult::fileError(file.reason());
  }
  auto dest = std::make_unique<Destination>();
  dest->pub.init_destination = InitDestination;
  dest->pub.empty_output_buffer = EmptyOutputBuffer;
  dest->pub.term_destination = TermDestination;
  dest->file = &file;
  dest->failed = false;

  Compressor compressor;
  compressor.cinfo.dest = &dest->pub;
  ProgressMonitor monitor{};
  if (progress != nullptr) {
    monitor.pub.progress_monitor = ProgressEvent;
    monitor.callback = progress;
    monitor.lastPercent = -1;
    compressor.cinfo.progress = &monitor.pub;
  }

  const bool ok = Compress(&compressor.cinfo, &compressor.err, &src, std::clamp(quality, 1, 100), progressive);
  if (!ok) {
    // file goes out of scope unclosed and removes what was written.
    return WriteResult::fileError(dest->failed ? file.reason() : std::string(compressor.err.message));
  }
  if (!file.close()) {
    return WriteResult::fileError(file.reason());
  }
  // A single-pass compression never reports its last row itself.
  if (progress != nullptr && monitor.lastPercent != 100) {
    progress(100, 100, 0);
  }
  return WriteResult::written();
}

}  // namespace

WriteResult SaveJpeg(const std::string& fileName, bool progressive, int quality, HGLOBAL info, HGLOBAL bits,
                     FileProgressCallback progress) {
  // Memory for the buffers may run out on a huge image: a failure to report,
  // not an exception for the caller.
  try {
    return SaveJpegUnguarded(fileName, progressive, quality, info, bits, progress);
  } catch (const std::bad_alloc&) {
    return WriteResult::fileError(std::strerror(ENOMEM));
  }
}

}  // namespace huetrim
