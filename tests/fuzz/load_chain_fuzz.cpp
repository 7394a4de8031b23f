// libFuzzer target over the whole load chain, as an archive member reaches
// it: the host asks every shipped import and archive plug-in (built with the
// fuzzer's instrumentation and loaded from their own folder) whether it reads
// the bytes, the one that does decodes them or lists them as an archive, the
// host checks every picture and listing it hands back, and a member no
// plug-in reads goes to the bitmap reader. The members of an archive are
// read through the chain again, a few levels deep. A picture the chain
// accepts must fit the image model.
#include "files/load_chain.h"
#include "image/bmp_reader.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace {

using namespace huetrim;

// Archives inside archives, as deep as this.
constexpr int kMaxDepth = 3;
// RLE expansion allocates stride × height whatever the stream's length; such
// a header is only checked above this.
constexpr std::size_t kExpandLimit = std::size_t{64} << 20;

const PluginTable* g_table = nullptr;

void CheckImage(LoadResult& loaded) {
  std::size_t full = 0;
  bool rle = false;
  {
    const DibLock lock(loaded.image);
    if (!lock) {
      std::abort();
    }
    full = lock.stride() * static_cast<std::size_t>(lock.header().biHeight);
    rle = lock.header().biCompression != kBiRgb;
    if (!rle && lock.pixelBytes() < full) {
      std::abort();  // an uncompressed picture holds every row
    }
  }
  if (loaded.headerSize == 0 && !CheckPluginPicture(loaded.image.info(), loaded.image.bits()).empty()) {
    std::abort();  // the host let through a picture it refuses
  }
  if (rle && full <= kExpandLimit && !DecodeRle(loaded.image)) {
    std::abort();
  }
}

// Reads every row an import plug-in tells final as it decodes (so that a
// row read after its block went is caught) and checks the order of the
// events; the picture handed over after rows were told is the one told.
class RowChecker final : public RowReceiver {
 public:
  void rows(const HuetrimRowEvent& event) noexcept override {
    if (event.kind == HUETRIM_ROWS_START) {
      if (event.width <= 0 || event.height <= 0 || event.pixels == nullptr) {
        std::abort();
      }
      told_ = event;
      told_.rowsFromTop = 0;
      started_ = true;
      voided_ = false;
    } else if (event.kind == HUETRIM_ROWS_FINAL) {
      if (!started_ || voided_ || event.rowsFromTop <= told_.rowsFromTop || event.rowsFromTop > told_.height) {
        std::abort();
      }
      const std::size_t stride = RowStride(told_.width, 24);
      for (std::int32_t y = told_.rowsFromTop; y < event.rowsFromTop; ++y) {
        const std::uint8_t* row = told_.pixels + static_cast<std::size_t>(told_.height - 1 - y) * stride;
        for (std::size_t i = 0; i < 3 * static_cast<std::size_t>(told_.width); ++i) {
          sum_ += row[i];
        }
      }
      told_.rowsFromTop = event.rowsFromTop;
    } else if (event.kind == HUETRIM_ROWS_VOID) {
      voided_ = true;
    } else {
      std::abort();
    }
  }
  void returned() noexcept override {}

  void check(const LoadResult& loaded) const {
    if (started_ && !voided_ && loaded.outcome == LoadOutcome::Image &&
        (told_.rowsFromTop != told_.height || DibLock(loaded.image).pixels() != told_.pixels)) {
      std::abort();
    }
  }

 private:
  HuetrimRowEvent told_{};
  bool started_ = false;
  bool voided_ = false;
  volatile unsigned sum_ = 0;
};

void Follow(LoadResult loaded, int depth) {
  switch (loaded.outcome) {
    case LoadOutcome::Failure:
    case LoadOutcome::Text:
      if (!loaded.image.empty()) {
        std::abort();
      }
      return;
    case LoadOutcome::Image:
      CheckImage(loaded);
      return;
    case LoadOutcome::Archive:
      if (loaded.archive.members.size() > kArchiveMembers) {
        std::abort();
      }
      if (depth >= kMaxDepth) {
        return;
      }
      for (std::size_t i = 0; i < loaded.archive.members.size(); ++i) {
        Follow(LoadArchiveMember(*g_table, loaded.archive, i), depth + 1);
      }
      return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Loaded once, before the first input, so that the fuzzer counts the
  // plug-ins' coverage from the start. Never unloaded: the leak check at
  // exit must still find the plug-ins' code and data where they were.
  const auto* table = new PluginTable(DiscoverPlugins(HUETRIM_FUZZ_CHAIN_PLUGINS));
  std::size_t used = 0;
  for (const SusiePlugin& plugin : table->entries) {
    used += plugin.used() ? 1 : 0;
  }
  if (used == 0 || used != table->entries.size()) {
    std::fprintf(stderr, "fuzz_load_chain: %zu of %zu plug-ins in %s could be used\n", used, table->entries.size(),
                 HUETRIM_FUZZ_CHAIN_PLUGINS);
    std::abort();
  }
  g_table = table;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // As a member of an archive: a name without a text extension, the bytes
  // in a block of their own so that reads past the end are caught.
  RowChecker checker;
  LoadHooks hooks;
  hooks.rows = &checker;
  LoadResult loaded = LoadViaPlugins(*g_table, "member", GlobalBlock::copyOf(data, size), hooks);
  checker.check(loaded);
  Follow(std::move(loaded), 0);
  return 0;
}
