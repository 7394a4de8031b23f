// GIF import plug-in over giflib.
//
// The first frame is drawn on the logical screen (grown to hold the frame if
// the screen is smaller) and delivered as an 8-bit palette image with the
// frame's colour table. Transparent pixels and the screen around the frame
// take the background colour. GIF carries no density.
#include "plugins/import/common/spi_support.h"

#include <gif_lib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

namespace {

// Decode has giflib pull the file from memory through ReadData and walks the records up to the
// first image descriptor, with ReadExtension noting the transparent index on the way. Given a
// record, it fills in the dimensions and stops there. Otherwise it settles which palette index
// shows the background, fills a Dib with that index, writes the frame's rows over it and hands the
// result out through Complete.
const char* const kInfo[] = {SUSIE_VERSION_IMPORT, "GIF import plug-in for Hue Trimmer (giflib)", "*.gif", "GIF"};

// A read position over bytes it does not own. ReadData keeps pos at or below size, so size - pos
// cannot wrap.
struct Reader {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t pos;
};

int ReadData(GifFileType* gif, GifByteType* out, int n) {
  auto* r = static_cast<Reader*>(gif->UserData);
  // A negative count becomes 0 and a request past the end is cut short: with 10 bytes left, asking
  // for 256 copies and returns 10, which giflib takes as a failed read.
  const std::size_t want = std::min(static_cast<std::size_t>(n < 0 ? 0 : n), r->size - r->pos);
  std::memcpy(out, r->data + r->pos, want);
  r->pos += want;
  return static_cast<int>(want);
}

bool HasSignature(const std::uint8_t* p, std::size_t n) {
  return n >= 6 && (std::memcmp(p, "GIF87a", 6) == 0 || std::memcmp(p, "GIF89a", 6) == 0);
}

struct GifCloser {
  GifFileType* gif;
  ~GifCloser() {
    if (gif != nullptr) {
      int error = 0;
      DGifCloseFile(gif, &error);
    }
  }
};

// Skips an extension's data blocks; reads the transparent index from a
// graphic control extension.
bool ReadExtension(GifFileType* gif, int& transparent) {
  int code = 0;
  GifByteType* block = nullptr;
  if (DGifGetExtension(gif, &code, &block) == GIF_ERROR) {
    return false;
  }
  // block[0] is the length of the data after it, so it must be at least 4 for block[4], the
  // transparent index, to exist. A later control extension with the flag bit clear resets the
  // index to -1.
  if (code == GRAPHICS_EXT_FUNC_CODE && block != nullptr && block[0] >= 4) {
    transparent = (block[1] & 0x01) != 0 ? block[4] : -1;
  }
  // The remaining blocks must be drained even when unused, or the next record type would be read
  // from the middle of the extension.
  while (block != nullptr) {
    if (DGifGetExtensionNext(gif, &block) == GIF_ERROR) {
      return false;
    }
  }
  return true;
}

std::int32_t Decode(const spi::Source& src, SusiePictureRecord* record, HGLOBAL* infoOut, HGLOBAL* bitsOut,
                    SusieProgressCallback progress) {
  if (!HasSignature(src.data, src.size)) {
    return SUSIE_UNKNOWN_FORMAT;
  }
  // Declared before file, so it is destroyed after it and giflib's UserData stays valid until the
  // close.
  Reader reader{src.data, src.size, 0};
  int error = 0;
  GifCloser file{DGifOpen(&reader, ReadData, &error)};
  GifFileType* gif = file.gif;
  if (gif == nullptr) {
    return error == D_GIF_ERR_NOT_ENOUGH_MEM ? SUSIE_NO_MEMORY : SUSIE_BROKEN_DATA;
  }
  int transparent = -1;
  for (;;) {
    GifRecordType type = UNDEFINED_RECORD_TYPE;
    if (DGifGetRecordType(gif, &type) == GIF_ERROR) {
      return SUSIE_BROKEN_DATA;
    }
    if (type == TERMINATE_RECORD_TYPE) {
      return SUSIE_BROKEN_DATA;  // no picture in the file
    }
    if (type == EXTENSION_RECORD_TYPE) {
      if (!ReadExtension(gif, transparent)) {
        return SUSIE_BROKEN_DATA;
      }
      continue;
    }
    if (type == IMAGE_DESC_RECORD_TYPE) {
      break;
    }
  }
  if (DGifGetImageDesc(gif) == GIF_ERROR) {
    return SUSIE_BROKEN_DATA;
  }
  const GifImageDesc& frame = gif->Image;
  // Negative values are refused before the casts to unsigned below, where they would turn into
  // huge sizes.
  if (frame.Left < 0 || frame.Top < 0 || frame.Width <= 0 || frame.Height <= 0) {
    return SUSIE_BROKEN_DATA;
  }
  // A screen 100 wide with a frame 20 wide at Left 90 gives 110.
  const std::uint64_t width = std::max<std::uint64_t>(static_cast<std::uint64_t>(gif->SWidth < 0 ? 0 : gif->SWidth),
                                                      static_cast<std::uint64_t>(frame.Left) + frame.Width);
  const std::uint64_t height = std::max<std::uint64_t>(static_cast<std::uint64_t>(gif->SHeight < 0 ? 0 : gif->SHeight),
                                                       static_cast<std::uint64_t>(frame.Top) + frame.Height);
  if (!spi::PixelsAllowed(width, height)) {
    return SUSIE_TOO_LARGE;
  }
  // This returns before the colour table and pixels are looked at, so success here does not
  // promise that a full decode succeeds.
  if (record != nullptr) {
    spi::FillRecord(record, static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height), 0, 0, 8);
    return SUSIE_SUCCESS;
  }
  const ColorMapObject* map = frame.ColorMap != nullptr ? frame.ColorMap : gif->SColorMap;
  if (map == nullptr || map->ColorCount <= 0 || map->ColorCount > 256) {
    return SUSIE_BROKEN_DATA;
  }
  std::uint32_t colours = static_cast<std::uint32_t>(map->ColorCount);
  GifColorType background{255, 255, 255};
  const bool backgroundInGlobal =
      gif->SColorMap != nullptr && gif->SBackGroundColor >= 0 && gif->SBackGroundColor < gif->SColorMap->ColorCount;
  if (backgroundInGlobal) {
    background = gif->SColorMap->Colors[gif->SBackGroundColor];
  }
  // The index that shows the background: the transparent entry recoloured,
  // else the background entry of the global table, else an added entry.
  std::uint32_t backgroundIndex = 0;
  bool addBackground = false;
  if (transparent >= 0 && static_cast<std::uint32_t>(transparent) < colours) {
    backgroundIndex = static_cast<std::uint32_t>(transparent);
  } else if (backgroundInGlobal && map == gif->SColorMap) {
    backgroundIndex = static_cast<std::uint32_t>(gif->SBackGroundColor);
  } else if (colours < 256) {
    // A 16-entry local table puts the background at index 16 and makes colours 17. With 256
    // entries already there is no room, and index 0 is used.
    backgroundIndex = colours++;
    addBackground = true;
  }
  spi::Dib dib;
  const std::int32_t made =
      dib.Allocate(static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height), 8, colours);
  if (made != SUSIE_SUCCESS) {
    return made;
  }
  for (int i = 0; i < map->ColorCount; ++i) {
    dib.SetColour(static_cast<std::uint32_t>(i), map->Colors[i].Red, map->Colors[i].Green, map->Colors[i].Blue);
  }
  // This has to follow the table copy, which would otherwise overwrite the recoloured transparent
  // entry.
  if (addBackground || static_cast<int>(backgroundIndex) == transparent) {
    dib.SetColour(backgroundIndex, background.Red, background.Green, background.Blue);
  }
  for (std::uint32_t y = 0; y < height; ++y) {
    std::memset(dib.Row(y), static_cast<int>(backgroundIndex), static_cast<std::size_t>(width));
  }
  std::vector<GifPixelType> line(static_cast<std::size_t>(frame.Width));
  // Interlaced frames arrive in four passes: every 8th row from 0, every 8th
  // from 4, every 4th from 2, every 2nd from 1.
  static const int kStart[4] = {0, 4, 2, 1};
  // For a height of 10 the passes give rows 0 and 8, then 4, then 2 and 6, then 1, 3, 5, 7 and 9.
  static const int kStep[4] = {8, 8, 4, 2};
  const int passes = frame.Interlace ? 4 : 1;
  std::uint32_t done = 0;
  const auto total = static_cast<std::uint32_t>(frame.Height);
  for (int pass = 0; pass < passes; ++pass) {
    const int start = frame.Interlace ? kStart[pass] : 0;
    const int step = frame.Interlace ? kStep[pass] : 1;
    for (int y = start; y < frame.Height; y += step) {
      if (DGifGetLine(gif, line.data(), frame.Width) == GIF_ERROR) {
        return SUSIE_BROKEN_DATA;
      }
      std::uint8_t* out = dib.Row(static_cast<std::uint32_t>(frame.Top + y)) + frame.Left;
      for (int x = 0; x < frame.Width; ++x) {
        const GifPixelType v = line[static_cast<std::size_t>(x)];
        // Values beyond the frame's table also become background, so each stored index has a
        // palette entry.
        out[x] =
            static_cast<int>(v) == transparent || v >= map->ColorCount ? static_cast<std::uint8_t>(backgroundIndex) : v;
      }
      // Counts rows received rather than y, which jumps about in interlaced frames, so progress
      // rises steadily to total.
      if (spi::RowDone(progress, ++done, total)) {
        return SUSIE_ABORTED;
      }
    }
  }
  return dib.Complete(progress, total, infoOut, bitsOut);
}

}  // namespace

SPI_IMPORT_EXPORTS(kInfo, HasSignature, Decode)
