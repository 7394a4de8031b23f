// huetrim-cli reduce, run as a user would: results, exit codes and messages.

// GCC 12 at -O3 reports a false -Wrestrict inside std::string's operator+
// when a literal is put in front of a temporary string (a libstdc++/GCC 12
// defect, gone in GCC 13). The command lines below are built that way
// throughout, so the warning is off for this file only, before the headers
// whose inlined code it points into.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#pragma GCC diagnostic ignored "-Wrestrict"
#endif

#include "files/bmp_writer.h"
#include "image/bmp_reader.h"
#include "quant/session.h"
#include "quant/system_colours.h"
#include "quant_fixtures.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <sys/wait.h>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace huetrim {
namespace {

namespace fs = std::filesystem;
using testing::Make24;
using testing::Rgb;

class ReduceCli : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("huetrim_reduce_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

  std::string Save(const std::string& name, const DibImage& image) const {
    EXPECT_TRUE(WriteBmpFile(Path(name), image, false));
    return Path(name);
  }

  int Run(const std::string& args) {
    const std::string command =
        std::string("'") + HUETRIM_BINARY_DIR + "/bin/huetrim-cli' reduce " + args + " 2>'" + Path("err.txt") + "'";
    const int status = std::system(command.c_str());
    std::ifstream in(Path("err.txt"));
    err_ = std::string(std::istreambuf_iterator<char>(in), {});
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  static DibImage Load(const std::string& path) {
    DibReadResult r = ReadBmpFile(path);
    EXPECT_TRUE(r) << path;
    return std::move(r.image);
  }

  // Pixels and colour table of two palette images are the same.
  static void ExpectSamePicture(const DibImage& a, const DibImage& b) {
    DibLock la(a), lb(b);
    ASSERT_EQ(la.header().biBitCount, lb.header().biBitCount);
    ASSERT_EQ(la.pixelBytes(), lb.pixelBytes());
    EXPECT_EQ(std::memcmp(la.pixels(), lb.pixels(), la.pixelBytes()), 0);
    EXPECT_EQ(std::memcmp(la.table(), lb.table(), 4u << la.header().biBitCount), 0);
  }

  fs::path dir_;
  std::string err_;
};

DibImage Picture(int seed) {
  return Make24(37, 23, [seed](int x, int y) {
    return Rgb{static_cast<std::uint8_t>(x * 7 + seed), static_cast<std::uint8_t>(y * 11),
               static_cast<std::uint8_t>((x * y + seed) % 256)};
  });
}

TEST_F(ReduceCli, GivesTheEngineResultWithTheDefaultsAndTheOptions) {
  const DibImage image = Picture(0);
  const std::string in = Save("in.bmp", image);
  struct Case {
    std::string options;
    int outBits, precision, colours, memoryKb;
    bool dither;
    QualityOptions quality = {};
  };
  const Case cases[] = {
      {"", 8, 7, 256, 4096, false},
      {"--bits 4 --dither", 4, 7, 256, 4096, true},
      {"--precision 5 --colors 40 --memsize 64", 8, 5, 40, 64, false},
      {"--precision=8 --colors=200 --dither --memsize 32", 8, 8, 200, 32, true},  // falls back to 5 bits
      // The engine's threads change nothing in the result.
      {"--threads 1", 8, 7, 256, 4096, false},
      {"--threads 5 --dither --bits 4", 4, 7, 256, 4096, true},
      {"--refine --colors 30", 8, 7, 30, 4096, false, {true, kDitherOrdered}},
      {"--dither=diffusion --bits 4", 4, 7, 256, 4096, true, {false, kDitherDiffusion}},
      {"--refine --dither=diffusion", 8, 7, 256, 4096, true, {true, kDitherDiffusion}},
      {"--dither=ordered --refine", 8, 7, 256, 4096, true, {true, kDitherOrdered}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    ASSERT_EQ(Run("'" + in + "' '" + Path("out.bmp") + "' " + c.options), 0) << err_;
    DibImage want;
    ASSERT_TRUE(QtsQuantize(image.info(), image.bits(), c.outBits, c.precision, static_cast<std::uint16_t>(c.colours),
                            static_cast<std::uint16_t>(c.memoryKb), c.dither, nullptr, nullptr, want, c.quality));
    ExpectSamePicture(Load(Path("out.bmp")), want);
  }
}

// A picture of several chunks of rows, mapped on one thread and on several:
// the file is the one the engine's result written whole gives, new and
// replacing one, and nothing else is left in the folder, also where the
// command ends the process without running its destructors.
TEST_F(ReduceCli, APictureOfSeveralChunksGivesTheFileOfTheResult) {
  const DibImage image = Make24(301, 700, [](int x, int y) {
    return Rgb{static_cast<std::uint8_t>(x * 5 + y), static_cast<std::uint8_t>(y * 3),
               static_cast<std::uint8_t>(x ^ y)};
  });
  const std::string in = Save("in.bmp", image);
  struct Case {
    std::string options;
    int outBits;
    bool dither;
    QualityOptions quality = {};
  };
  const Case cases[] = {
      {"", 8, false},
      {"--dither", 8, true},
      {"--bits 4", 4, false},
      {"--dither --bits 4 --refine", 4, true, {true, kDitherOrdered}},
      {"--dither=diffusion", 8, true, {false, kDitherDiffusion}},
  };
  for (const Case& c : cases) {
    DibImage want;
    ASSERT_TRUE(
        QtsQuantize(image.info(), image.bits(), c.outBits, 7, 256, 4096, c.dither, nullptr, nullptr, want, c.quality));
    const std::string expected = Save("want.bmp", want);
    // Without --threads the count follows the picture's size: one thread
    // here, reading in bands.
    for (const char* threads : {"--threads 4", "--threads 1", ""}) {
      for (bool replacing : {false, true}) {
        SCOPED_TRACE(c.options + " " + threads + (replacing ? ", replacing" : ", new"));
        if (!replacing) {
          fs::remove(Path("out.bmp"));
        }
        ASSERT_EQ(Run("'" + in + "' '" + Path("out.bmp") + "' " + threads + " " + c.options), 0) << err_;
        std::ifstream got(Path("out.bmp"), std::ios::binary), wanted(expected, std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(got), {}),
                  std::string(std::istreambuf_iterator<char>(wanted), {}));
        EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator{}), 4);  // in, want, out, err
      }
    }
  }
}

// A palette PNG out: reduce gets the save's memory ready while it maps the
// pixels. The file must hold exactly what converting the engine's result
// to PNG gives, on every thread count, new or replacing.
TEST_F(ReduceCli, APaletteSavedAsPngIsTheFileOfTheResult) {
  const DibImage image = Make24(1001, 700, [](int x, int y) {
    return Rgb{static_cast<std::uint8_t>(x * 5 + y), static_cast<std::uint8_t>(y * 3),
               static_cast<std::uint8_t>((x * y) >> 3)};
  });
  const std::string in = Save("in.bmp", image);
  for (const int bits : {8, 4}) {
    DibImage want;
    ASSERT_TRUE(QtsQuantize(image.info(), image.bits(), bits, 7, 256, 4096, false, nullptr, nullptr, want, {}));
    const std::string wantBmp = Save("want.bmp", want);
    const std::string command = std::string("'") + HUETRIM_BINARY_DIR + "/bin/huetrim-cli' convert '" + wantBmp +
                                "' '" + Path("want.png") + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    std::ifstream wanted(Path("want.png"), std::ios::binary);
    const std::string expected(std::istreambuf_iterator<char>(wanted), {});
    for (const char* threads : {"--threads 4", "--threads 1", ""}) {
      for (bool replacing : {false, true}) {
        SCOPED_TRACE(std::to_string(bits) + " bits " + threads + (replacing ? ", replacing" : ", new"));
        if (!replacing) {
          fs::remove(Path("out.png"));
        }
        ASSERT_EQ(Run("'" + in + "' '" + Path("out.png") + "' --bits " + std::to_string(bits) + " " + threads), 0)
            << err_;
        std::ifstream got(Path("out.png"), std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(got), {}), expected);
      }
    }
  }
}

// A PNG of a 24-bit image: RGB rows, no filters, the deflate stream in
// stored blocks, so that the test needs no codec library.
std::string PngOf(const DibImage& image) {
  const DibLock lock(image);
  const int width = lock.header().biWidth, height = lock.header().biHeight;
  std::string raw;
  for (int y = height - 1; y >= 0; --y) {
    raw.push_back('\0');
    const std::uint8_t* row = lock.row(y);
    for (int x = 0; x < width; ++x) {
      raw.append({static_cast<char>(row[3 * x + 2]), static_cast<char>(row[3 * x + 1]), static_cast<char>(row[3 * x])});
    }
  }
  auto be32 = [](std::uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
  };
  auto crc = [](const std::string& bytes) {
    std::uint32_t c = 0xFFFFFFFFu;
    for (unsigned char b : bytes) {
      c ^= b;
      for (int k = 0; k < 8; ++k) {
        c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
      }
    }
    return c ^ 0xFFFFFFFFu;
  };
  auto chunk = [&](const std::string& type, const std::string& data) {
    return be32(static_cast<std::uint32_t>(data.size())) + type + data + be32(crc(type + data));
  };
  std::string z = "\x78\x01";
  std::uint32_t a = 1, b = 0;
  for (std::size_t at = 0; at < raw.size(); at += 65535) {
    const std::size_t n = std::min<std::size_t>(65535, raw.size() - at);
    z.push_back(at + n == raw.size() ? '\1' : '\0');
    z.append({static_cast<char>(n), static_cast<char>(n >> 8), static_cast<char>(~n), static_cast<char>(~n >> 8)});
    z.append(raw, at, n);
  }
  for (unsigned char c : raw) {
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  z += be32((b << 16) | a);
  const std::string header = be32(static_cast<std::uint32_t>(width)) + be32(static_cast<std::uint32_t>(height)) +
                             std::string("\x08\x02\x00\x00\x00", 5);
  return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", header) + chunk("IDAT", z) + chunk("IEND", "");
}

// Every kind of input gives the engine's result for the image it holds:
// bitmaps plain, with a colour table and RLE-compressed, and a picture that
// only an import plug-in reads.
TEST_F(ReduceCli, ReducesEveryKindOfInputAsTheEngineDoes) {
  const DibImage photo = Picture(5);
  const DibImage indexed = testing::MakeIndexed(37, 23, 8, {{0, 0, 0}, {200, 10, 10}, {10, 200, 10}, {30, 30, 230}},
                                                [](int x, int y) { return (x / 5 + y / 3) % 4; });
  ASSERT_TRUE(WriteBmpFile(Path("rle.bmp"), indexed, true));
  std::ofstream(Path("in.png"), std::ios::binary) << PngOf(photo);
  struct Case {
    std::string in;
    const DibImage* image;
  };
  const Case cases[] = {
      {Save("plain.bmp", photo), &photo},
      {Save("indexed.BMP", indexed), &indexed},
      {Path("rle.bmp"), &indexed},
      {Path("in.png"), &photo},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    for (const bool dither : {false, true}) {
      ASSERT_EQ(Run("'" + c.in + "' '" + Path("out.bmp") + "'" + (dither ? " --dither" : "")), 0) << err_;
      DibImage want;
      ASSERT_TRUE(QtsQuantize(c.image->info(), c.image->bits(), 8, 7, 256, 4096, dither, nullptr, nullptr, want));
      ExpectSamePicture(Load(Path("out.bmp")), want);
    }
  }

  // Without a plug-in that reads it, a picture is refused.
  fs::create_directories(dir_ / "none");
  EXPECT_EQ(Run("'" + Path("in.png") + "' '" + Path("out2.bmp") + "' --plugins '" + Path("none") + "'"), 1);
  EXPECT_NE(err_.find("in.png: no plug-in reads this file"), std::string::npos) << err_;
  EXPECT_FALSE(fs::exists(Path("out2.bmp")));

  // One palette for a bitmap and a picture; the picture's result is a ".bmp".
  fs::create_directories(dir_ / "out");
  ASSERT_EQ(
      Run("--shared-palette --out-dir '" + Path("out") + "' '" + Path("plain.bmp") + "' '" + Path("in.png") + "'"), 0)
      << err_;
  EXPECT_TRUE(fs::exists(Path("out/plain.bmp")));
  EXPECT_TRUE(fs::exists(Path("out/in.bmp")));
  EXPECT_FALSE(fs::exists(Path("out/in.png")));
}

TEST_F(ReduceCli, PresetsInOrderThenTheSystemColours) {
  const std::string in = Save("in.bmp", Picture(3));
  ASSERT_EQ(
      Run("'" + in + "' '" + Path("out.bmp") + "' --precision 8 --preset 123456 --preset=#ABCDEF --system-colours"), 0)
      << err_;
  const DibImage out = Load(Path("out.bmp"));
  EXPECT_EQ(testing::TableColour(out, 0), (Rgb{0x12, 0x34, 0x56}));
  EXPECT_EQ(testing::TableColour(out, 1), (Rgb{0xAB, 0xCD, 0xEF}));
  for (int i = 0; i < 20; ++i) {
    const SystemColour c = SystemColourTable[static_cast<std::size_t>(i)];
    EXPECT_EQ(testing::TableColour(out, 2 + i), (Rgb{c.red, c.green, c.blue})) << i;
  }
}

TEST_F(ReduceCli, BadArgumentsRefusedInputsAndFailedReductions) {
  const std::string in = Save("in.bmp", Picture(1));
  const std::string out = Path("out.bmp");
  const std::string junk = Path("junk.bmp");
  const std::string missing = Path("missing.bmp");
  std::ofstream(junk) << "not a bitmap";
  // 1024 grid cells: too many for 1 KB even at 4 bits.
  const std::string many =
      Save("many.bmp", Make24(32, 32, [](int x, int y) {
             const int k = y * 32 + x;
             return Rgb{static_cast<std::uint8_t>((k >> 8) << 4), static_cast<std::uint8_t>(((k >> 4) & 15) << 4),
                        static_cast<std::uint8_t>((k & 15) << 4)};
           }));
  struct Case {
    std::string args;
    int status;
  };
  const Case cases[] = {
      {"'" + in + "'", 2},
      {"'" + in + "' '" + out + "' --bits 5", 2},
      {"'" + in + "' '" + out + "' --precision 9", 2},
      {"'" + in + "' '" + out + "' --colors 0", 2},
      {"'" + in + "' '" + out + "' --preset 12345G", 2},
      {"'" + in + "' '" + out + "' --frobnicate", 2},
      {"'" + in + "' '" + out + "' --threads 0", 2},
      {"'" + in + "' '" + out + "' --threads 65", 2},
      {"'" + in + "' '" + out + "' --dither=floyd", 2},
      {"'" + in + "' '" + out + "' --refine=yes", 2},
      {"'" + in + "' '" + out + "' --out-dir /tmp", 2},
      {"--shared-palette '" + in + "'", 2},
      {"'" + missing + "' '" + out + "'", 1},
      {"'" + junk + "' '" + out + "'", 1},
      {"'" + many + "' '" + out + "' --memsize 1 --precision 8", 3},
      {"'" + many + "' '" + out + "' --memsize 1 --precision 8 --threads 4", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(Run(c.args), c.status);
    // One line (a usage error adds the hint line) and no result file.
    EXPECT_FALSE(err_.empty());
    EXPECT_LE(std::count(err_.begin(), err_.end(), '\n'), 2);
    EXPECT_FALSE(fs::exists(out));
  }
  // Nor a temporary file of a save made ready while the picture was read.
  for (const auto& entry : fs::directory_iterator(dir_)) {
    EXPECT_NE(entry.path().filename().string().front(), '.') << entry.path();
  }
}

TEST_F(ReduceCli, SharedPaletteGivesTheSessionResults) {
  const DibImage a = Picture(0), b = Picture(90);
  fs::create_directories(dir_ / "a");
  fs::create_directories(dir_ / "b");
  fs::create_directories(dir_ / "out");
  const std::string inA = Save("a/one.bmp", a), inB = Save("b/two.bmp", b);
  ASSERT_EQ(Run("--shared-palette --out-dir '" + Path("out") + "' --colors 64 --dither '" + inA + "' '" + inB + "'"), 0)
      << err_;
  ASSERT_TRUE(QtsInit(8, 7, 64, 4096, true, nullptr, nullptr));
  ASSERT_TRUE(QtsCount(a.info(), a.bits()));
  ASSERT_TRUE(QtsCount(b.info(), b.bits()));
  ASSERT_TRUE(QtsReduce());
  DibImage wantA, wantB;
  ASSERT_TRUE(QtsMap(a.info(), a.bits(), wantA));
  ASSERT_TRUE(QtsMap(b.info(), b.bits(), wantB));
  QtsFree();
  ExpectSamePicture(Load(Path("out/one.bmp")), wantA);
  ExpectSamePicture(Load(Path("out/two.bmp")), wantB);

  // Two inputs of one name, or an output that would replace an input.
  fs::copy_file(inA, Path("b/one.bmp"));
  EXPECT_EQ(Run("--shared-palette --out-dir '" + Path("out") + "' '" + inA + "' '" + Path("b/one.bmp") + "'"), 2);
  EXPECT_EQ(Run("--shared-palette --out-dir '" + Path("a") + "' '" + inA + "'"), 2);
  EXPECT_EQ(Load(inA).empty(), false);
}

}  // namespace
}  // namespace huetrim
