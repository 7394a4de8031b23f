// Writing a file that is either finished or not there at all.
//
// OutputFile creates (or truncates) a file and writes to it; when it is
// destroyed without a successful close(), it removes the half-written file,
// so a failed save leaves nothing broken behind. The system's reason for a
// failure (strerror of the errno that caused it) is kept for the message.
#pragma once

#include <cstddef>
#include <string>

namespace huetrim {

// The outcome of a writer: written, refused for the image it was given (with
// nothing touched), or failed on the file system with the system's reason.
enum class WriteStatus { Written, Unsupported, FileError };

struct WriteResult {
  WriteStatus status = WriteStatus::Written;
  std::string reason;  // empty when written
  explicit operator bool() const noexcept { return status == WriteStatus::Written; }

  static WriteResult written() { return {}; }
  static WriteResult unsupported(std::string why) { return {WriteStatus::Unsupported, std::move(why)}; }
  static WriteResult fileError(std::string why) { return {WriteStatus::FileError, std::move(why)}; }
};

class OutputFile {
 public:
  // Opens path for writing, replacing a file of that name. Check ok().
  explicit OutputFile(const std::string& path);
  ~OutputFile();

  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  [[nodiscard]] bool ok() const noexcept { return error_ == 0; }

  // Writes all bytes; false (and the reason kept) on the first failure.
  bool write(const void* data, std::size_t bytes) noexcept;

  // Closes the file; false when writing or closing failed, in which case the
  // file has been removed.
  bool close() noexcept;

  // The system's text for the error that stopped the file.
  [[nodiscard]] std::string reason() const;

 private:
  void discard() noexcept;

  std::string path_;
  int fd_ = -1;
  int error_ = 0;
  bool created_regular_ = false;  // removal is only for regular files we wrote
  unsigned long long device_ = 0;
  unsigned long long inode_ = 0;
};

}  // namespace huetrim
