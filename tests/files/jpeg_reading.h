// Reading back what the JPEG writer wrote, with libjpeg.
#pragma once

#include <cstdio>
#include <string>

#include <jpeglib.h>

namespace huetrim::test {

// A libjpeg decompressor over a JPEG file, its header read; the decompressor
// is destroyed and the file closed at the end. file() is null when the file
// could not be opened, and then nothing else may be used.
class JpegFile {
 public:
  explicit JpegFile(const std::string& path) : file_(std::fopen(path.c_str(), "rb")) {
    if (file_ == nullptr) {
      return;
    }
    cinfo_.err = jpeg_std_error(&err_);
    jpeg_create_decompress(&cinfo_);
    jpeg_stdio_src(&cinfo_, file_);
    jpeg_read_header(&cinfo_, TRUE);
  }
  ~JpegFile() {
    if (file_ != nullptr) {
      jpeg_destroy_decompress(&cinfo_);
      std::fclose(file_);
    }
  }
  JpegFile(const JpegFile&) = delete;
  JpegFile& operator=(const JpegFile&) = delete;

  [[nodiscard]] std::FILE* file() const { return file_; }
  jpeg_decompress_struct& info() { return cinfo_; }

 private:
  std::FILE* file_;
  jpeg_decompress_struct cinfo_{};
  jpeg_error_mgr err_{};
};

// Whether the file is progressive (more than one scan); false when it cannot
// be opened.
inline bool MultiScan(const std::string& path) {
  JpegFile jpeg(path);
  return jpeg.file() != nullptr && jpeg_has_multiple_scans(&jpeg.info()) != 0;
}

}  // namespace huetrim::test
