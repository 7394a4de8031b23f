// Saving an image in one of the file types of the save command, and the file
// form of the progress callback.
//
// The window asks its questions (overwrite, save) and shows the result; the
// choice of writer, the extension, the colour-depth checks and the
// transparent colour are decided here, without any user interface.
#pragma once

#include "image/dib.h"
#include "image/progress.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

namespace huetrim {

// File types. 1 … 8 are numbered as the entries of the save dialog's full
// list; the PNG types come after them, and the dialog's lists reach every
// type through SaveTypeList.
enum SaveFileType : int {
  kBmpPlain = 1,          // "Windows BMP(非圧縮)"
  kBmpRle = 2,            // "Windows BMP(RLE圧縮)"
  kJpegNormal = 3,        // "JPEG(Normal)"
  kJpegProgressive = 4,   // "JPEG(Progressive)"
  kGif87a = 5,            // "GIF87a(Non-Interlaced)"
  kGif87aInterlaced = 6,  // "GIF87a(Interlaced)"
  kGif89a = 7,            // "透明化GIF(89a, Ni)"
  kGif89aInterlaced = 8,  // "透明化GIF(89a, i)"
  kPng = 9,               // "PNG"
  kPngTransparent = 10,   // "透過PNG"
};

// The highest file type; stored OutFormat values run from 1 to this.
inline constexpr int kLastSaveFileType = kPngTransparent;

inline constexpr bool IsSaveFileType(int type) {
  return type >= 1 && type <= kLastSaveFileType;
}

// The file types a save list offers, in the order of its entries: the four
// bitmap and JPEG types, or all eight of them with the GIF types, and then
// the two PNG types. Entry k (counted from 1) of the list is type
// SaveTypeList(…)[k - 1].
std::span<const int> SaveTypeList(bool withGif);

// The position (from 1) of the type in the list, or 0 when the list does not
// offer it; and the type of entry k (from 1), or 0 outside the list.
int SaveListEntry(int type, bool withGif);
int SaveListType(int entry, bool withGif);

// The extension a file of the type gets (".bmp", ".jpg", ".gif" or ".png");
// empty for a number outside the types.
const char* SaveExtension(int type);

// The file name with the type's extension: the part of the last path
// component from its last dot on is replaced, and a name without a dot gets
// the extension appended. Nothing for a number outside 1 … 8.
std::optional<std::string> SaveFileName(const std::string& fileName, int type);

// The kind of work status panel 0 names while a file of the type is written;
// the window words it.
enum class SaveActivity {
  None,  // bitmaps, and numbers outside the types
  JpegEncoding,
  GifEncoding,
  PngEncoding,
};
SaveActivity SaveActivityOf(int type);

// A preset colour, as the user's preset list holds it.
struct PresetColour {
  std::uint8_t red;
  std::uint8_t green;
  std::uint8_t blue;
};

// The transparent index of a transparent GIF or PNG: the first colour-table entry
// equal to preset entry 0 when the list has one and it is in the table, else
// the index of the first pixel of the pixel block (the bottom-left pixel).
// -1 when the pair cannot be read.
std::int16_t TransparentIndex(HGLOBAL info, HGLOBAL bits, std::span<const PresetColour> presets);

struct SaveOptions {
  int jpegQuality = 75;                   // 1 … 100, read when the file is written
  std::span<const PresetColour> presets;  // entry 0 decides a transparent colour
  FileProgressCallback progress = nullptr;
};

enum class SaveStatus {
  Written,
  BadType,     // not one of the file types; nothing happened
  WrongDepth,  // refused for the image's colour depth: JPEG takes only 24-bit images, GIF and transparent PNG only
               // palette images
  Failed,      // the file could not be written; message holds the system's reason
};

struct SaveResult {
  SaveStatus status = SaveStatus::Written;
  std::string message;
  explicit operator bool() const noexcept { return status == SaveStatus::Written; }
};

// Writes the pair as a file of the given type under fileName, used as it
// stands (give it the name from SaveFileName first), replacing a file of that
// name. The pair is only read.
SaveResult SaveImageFile(const std::string& fileName, int type, const DibImage& image, const SaveOptions& options = {});

// The file form of the progress callback (the engine's form is the type
// ProgressCallback of quant/session.h): formats done × 100 div total followed
// by "%" and hands the text to the installed sink (the window's status bar);
// returns 0, which to an import plug-in means go on. A total of 0 or less
// shows nothing. Its address is a FileProgressCallback.
extern "C" std::int32_t FileProgress(std::int32_t done, std::int32_t total, std::int32_t reserved);

// The text FileProgress shows, or empty for a total of 0 or less.
std::string ProgressText(std::int32_t done, std::int32_t total);

// Installs the receiver of FileProgress's texts; an empty function removes
// it. The window installs one that sets status panel 1 and repaints.
void SetProgressSink(std::function<void(const std::string&)> sink);

}  // namespace huetrim
