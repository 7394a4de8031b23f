// Writing a file that is either finished or not there at all.
//
// OutputFile writes a new file beside the target (a hidden temporary name in
// the target's folder) and, on a successful close(), renames it over the
// target; when a file is there to be replaced, the new one is flushed to the
// disk first. Until then the target is untouched, so a failed or interrupted
// save keeps the previous file; when the object is destroyed without a
// successful close(), the temporary file is removed.
//
// The new file takes the permission bits (and, where allowed, the owner) of
// the file it replaces. A symbolic link is followed and the file it names is
// replaced, the link stays. A target that is not a regular file (a device, a
// pipe) is written in place and never removed. The system's reason for a
// failure (strerror of the errno that caused it) is kept for the message.
//
// While a file that replaces another is written, a thread of its own drops
// the page cache of the file it replaces (the file itself is untouched), so
// that the rename, which frees that file, no longer spends the time to give
// back its pages on the saving thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>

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
  // Prepares to replace path (creating the temporary file). Check ok().
  explicit OutputFile(const std::string& path);
  ~OutputFile();

  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  [[nodiscard]] bool ok() const noexcept { return error_ == 0; }

  // Tells the size the file will have once written, when that is known:
  // its space is then allocated at once where the file system can, which
  // makes the writes cheaper than allocating as the pages come. Only a
  // hint, never a failure, and the file's size still grows with the writes.
  void reserve(std::uint64_t bytes) noexcept;

  // Writes all bytes; false (and the reason kept) on the first failure.
  bool write(const void* data, std::size_t bytes) noexcept;

  // Writes all bytes at offset from the file's start, wherever the last
  // write ended (pwrite: the next write() goes on from where it was); the
  // file's size is the end of the furthest write. A range between writes
  // that nothing writes reads as zeros. False on the first failure, and
  // for a file written in place.
  bool writeAt(std::uint64_t offset, const void* data, std::size_t bytes) noexcept;

  // Starts the disk's write-back of the bytes from offset on, when the file
  // replaces another (whose write() starts it by itself every megabyte), so
  // that the flush in close() has less to wait for.
  void startWriteBack(std::uint64_t offset, std::uint64_t bytes) noexcept;

  // Writes bytes bytes of the file open as source from offset on (read with
  // pread: its position is left alone), copied by the kernel from file to
  // file where it can. False on the first failure; sourceEnded tells that
  // the source ended before (it shrank), the reason then being EIO.
  bool copyFrom(int source, std::uint64_t offset, std::uint64_t bytes, bool& sourceEnded) noexcept;

  // Finishes the file: flushes it when it replaces one and puts it in the
  // target's place. False when writing, flushing or renaming failed; the
  // target is then as it was and the temporary file has been removed.
  bool close() noexcept;

  // The system's text for the error that stopped the file.
  [[nodiscard]] std::string reason() const;

  // Removes the temporary files of every save under way. Async-signal-safe:
  // for a handler of SIGINT or SIGTERM that then ends the process.
  static void RemoveUnfinished() noexcept;

 private:
  void open(const std::string& path) noexcept;
  void discard() noexcept;
  // Writes all bytes at offset, or where the last write() ended when offset
  // is negative (then in write-back pieces when replacing a file).
  bool put(const unsigned char* p, std::size_t bytes, std::int64_t offset) noexcept;
  void wrote(std::uint64_t bytes) noexcept;  // counts them, starting write-back

  int fd_ = -1;
  int dirFd_ = -1;  // the target's folder (temporary file mode)
  int error_ = 0;
  int slot_ = -1;                // entry in the table of unfinished files, or -1
  bool inPlace_ = false;         // a device or a pipe, written directly
  bool replacing_ = false;       // a regular file was there at the open
  std::string name_;             // the target's name inside its folder
  std::string tempName_;         // the temporary file's name inside the folder
  std::uint64_t unflushed_ = 0;  // bytes written since write-back was last started
  std::uint64_t written_ = 0;    // by write() and copyFrom(), from the start
  std::uint64_t furthest_ = 0;   // the end of the furthest writeAt()
  std::uint64_t reserved_ = 0;   // space allocated ahead by reserve()
  // Drops the cached pages of the file to be replaced while this one is
  // written (joined before the folder is closed).
  std::jthread dropping_;
};

// Makes SIGINT, SIGTERM and SIGHUP (Ctrl+C, kill, a closed terminal) first
// remove the temporary files of the saves under way, so that the previous
// files stay as they were; the process then ends by the signal as it would
// have. A signal the process ignores stays ignored. SIGXFSZ is ignored, so
// that above a file-size limit a write fails with an error the caller
// reports instead of ending the process part way through a file. For a
// program's start, before any save.
void EndSavesCleanlyOnSignals();

namespace output_file_testing {
// How many files close() has flushed to the disk so far.
std::uint64_t Flushes() noexcept;
}  // namespace output_file_testing

}  // namespace huetrim
