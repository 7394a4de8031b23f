// Discovery of plug-ins and the checks the host makes on what they hand over.
#include "fixtures.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <stdlib.h>

namespace huetrim::test {
namespace {

namespace fs = std::filesystem;

// The fake's name comes without its extension and is joined to the folder macro as plain text, so
// the macro has to end in a separator. The caller gives the whole target path, and with it the
// sort position, the spelling of the extension and the folder the plug-in is found in.
void CopyFake(const std::string& fake, const std::string& to) {
  fs::copy_file(std::string(HUETRIM_FAKE_SPI_DIR) + fake + ".spi", to, fs::copy_options::overwrite_existing);
}

TEST(PluginDiscovery, FindsOurPluginsWithTheirTypesAndTexts) {
  std::vector<std::string> lines;
  // The callback collects one line per file type, not per plug-in; the size check further down
  // ties the two together.
  const PluginTable table = DiscoverPlugins(HUETRIM_SPI_DIR, [&](const std::string& line) { lines.push_back(line); });
  std::vector<std::string> used;
  for (const SusiePlugin& plugin : table.entries) {
    EXPECT_TRUE(plugin.used()) << plugin.fileName;
    used.push_back(plugin.fileName);
  }
  // The comparison covers order as well as content, which is what lets the checks below pick
  // archive.spi by index 0 and png.spi by index 4.
  EXPECT_EQ(used, (std::vector<std::string>{"archive.spi", "bmp.spi", "gif.spi", "jpeg.spi", "png.spi", "tiff.spi",
                                            "webp.spi"}));
  EXPECT_EQ(table.entries[0].kind, PluginKind::Archive);
  EXPECT_EQ(table.entries[4].kind, PluginKind::Import);

  const std::string filter = table.OpenDialogFilter();
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. The
  // text alternates description and patterns, all parted by bars.
  EXPECT_EQ(filter.rfind("Bitmap(1-24bit)|*.bmp;*.rle|ZIP/7-Zip|*.zip;*.7z|tar|", 0), 0u) << filter;
  EXPECT_NE(filter.find("|PNG|*.png|"), std::string::npos);
  EXPECT_NE(filter.find("|JPEG|*.jpg;*.jpeg;*.jpe;*.jfif|"), std::string::npos);
  // The expected ending is 14 characters long; a changed text needs a changed count.
  EXPECT_EQ(filter.substr(filter.size() - 14), "|All Files|*.*");
  const std::vector<std::string> qt = table.NameFilters();
  // The two extra filters are the bitmap entry at the front and "All Files" at the back. File type
  // n therefore stands at n + 1: PNG is qt[10] here and lines[9] below.
  ASSERT_EQ(qt.size(), table.fileTypes.size() + 2);
  EXPECT_EQ(qt.front(), "Bitmap(1-24bit) (*.bmp *.rle)");
  EXPECT_EQ(qt[10], "PNG (*.png)");
  EXPECT_EQ(qt.back(), "All Files (*)");

  ASSERT_EQ(lines.size(), table.fileTypes.size());
  EXPECT_EQ(lines[9], "PNG");
  // One description per plug-in, each ended by CR LF.
  EXPECT_NE(table.listText.find("PNG import plug-in for Hue Trimmer (libpng "), std::string::npos);
  std::size_t endings = 0;
  // Each search resumes two characters on, past the CR LF just found, so no ending is counted
  // twice.
  for (std::size_t at = 0; (at = table.listText.find("\r\n", at)) != std::string::npos; at += 2) {
    ++endings;
  }
  EXPECT_EQ(endings, 7u);
}

// Three unusable files and 14 good ones (3 to 16) make 17 candidates for 16 slots. The bad ones
// keep slots 0 to 2, so 13 good ones fit, and as each adds one file type the table ends with 13.
TEST(PluginDiscovery, SixteenSlotsCountFailingFilesAndSkipUnusablePlugins) {
  TempFolder dir;
  // Sorted by name: a file that is no library, a wrong version text, one
  // without GetPicture, then good ones up to 17 files.
  WriteBytes(dir.file("a00-garbage.spi"), "not a library");
  // The upper-case extension must be matched too: if this file were passed over, every later entry
  // would move up one slot.
  CopyFake("fake_00im", dir.file("a01-wrong.SPI"));
  CopyFake("fake_nopicture", dir.file("a02-partial.spi"));
  for (int i = 3; i < 17; ++i) {
    // The padding to two digits keeps the order by name equal to the order by number; without it
    // "a10" would sort before "a3".
    CopyFake("fake_import", dir.file(std::string(i < 10 ? "a0" : "a").append(std::to_string(i)).append("-good.spi")));
  }
  // This name sorts between a03-good.spi and a04-good.spi. If it took a slot, entry 4 would be
  // unusable and entry 15 would be a14-good.spi.
  WriteBytes(dir.file("a03-readme.txt"), "not a plug-in name");
  const PluginTable table = DiscoverPlugins(dir.path());
  ASSERT_EQ(table.entries.size(), 16u);
  EXPECT_FALSE(table.entries[0].used());
  EXPECT_FALSE(table.entries[1].used()) << "a version text of 00IM is not used";
  EXPECT_FALSE(table.entries[2].used()) << "a plug-in without GetPicture is not used";
  for (std::size_t i = 3; i < 16; ++i) {
    EXPECT_TRUE(table.entries[i].used()) << i;
  }
  EXPECT_EQ(table.entries[15].fileName, "a15-good.spi");  // a16 is the 17th file
  // Only usable plug-ins add file types and descriptions.
  EXPECT_EQ(table.fileTypes.size(), 13u);
  EXPECT_EQ(table.listText.find("Wrong"), std::string::npos);
  EXPECT_EQ(table.listText.find("Partial"), std::string::npos);
}

TEST(PluginDiscovery, FoldersAndFilesOthersCanWriteAreNeverLoaded) {
  // The marker lives in a folder of its own, so it outlasts the plug-in folders of the blocks
  // below and is never among the files they search.
  TempFolder markers;
  const std::string marker = markers.file("loaded.marker");
  ::setenv("HUETRIM_TEST_MARKER", marker.c_str(), 1);
  {
    // The fixture works: from a folder nobody else writes it is loaded.
    TempFolder dir;
    CopyFake("fake_marker_spi", dir.file("marker.spi"));
    EXPECT_TRUE(DiscoverPlugins(dir.path()).entries.at(0).used());
    // Without this proof that loading leaves a marker, its absence at the end would mean nothing.
    // It is removed again so that the final check speaks for all the blocks that follow.
    ASSERT_TRUE(fs::exists(marker));
    fs::remove(marker);
  }
  {
    TempFolder dir;
    CopyFake("fake_marker_spi", dir.file("marker.spi"));
    fs::permissions(dir.path(), fs::perms::others_write, fs::perm_options::add);
    const PluginTable table = DiscoverPlugins(dir.path());
    // A refused folder yields no entries at all, just one skipped record with the folder's own
    // path. A refused file, in the next block, keeps an entry and is recorded under the file's
    // path.
    EXPECT_TRUE(table.entries.empty());
    ASSERT_EQ(table.skipped.size(), 1u);
    EXPECT_EQ(table.skipped[0].problem, TrustProblem::WritableByOthers);
    EXPECT_EQ(table.skipped[0].path, dir.path());
  }
  {
    // A file the group can write takes its slot and loads nothing; the
    // plug-in after it loads.
    TempFolder dir;
    CopyFake("fake_marker_spi", dir.file("a.spi"));
    fs::permissions(dir.file("a.spi"), fs::perms::group_write, fs::perm_options::add);
    CopyFake("fake_import", dir.file("b.spi"));
    const PluginTable table = DiscoverPlugins(dir.path());
    ASSERT_EQ(table.entries.size(), 2u);
    EXPECT_FALSE(table.entries[0].used());
    EXPECT_EQ(table.entries[0].trust.problem, TrustProblem::WritableByOthers);
    EXPECT_TRUE(table.entries[1].used());
    ASSERT_EQ(table.skipped.size(), 1u);
    EXPECT_EQ(table.skipped[0].path, dir.file("a.spi"));
  }
  {
    // A relative folder, even one that holds plug-ins, is not searched.
    TempFolder dir;
    CopyFake("fake_marker_spi", dir.file("marker.spi"));
    const fs::path before = fs::current_path();
    // The working folder is moved so that the relative settings really lead to the plug-in; an
    // empty table then comes from the refusal and not from a folder that isn't there.
    fs::current_path(dir.path());
    for (const char* setting : {"./", ".", "marker.spi/.."}) {
      const PluginTable table = DiscoverPlugins(setting);
      EXPECT_TRUE(table.entries.empty()) << setting;
      ASSERT_EQ(table.skipped.size(), 1u) << setting;
      EXPECT_EQ(table.skipped[0].problem, TrustProblem::Relative) << setting;
    }
    // The working folder belongs to the whole process, and this one goes away with the block, so
    // later tests need the old one back.
    fs::current_path(before);
  }
  EXPECT_FALSE(fs::exists(marker));
  ::unsetenv("HUETRIM_TEST_MARKER");
}

TEST(PluginDiscovery, FolderSetting) {
  EXPECT_EQ(ResolvePluginDir("/opt/spi"), "/opt/spi/");
  EXPECT_EQ(ResolvePluginDir("/opt/spi/"), "/opt/spi/");
  EXPECT_EQ(ResolvePluginDir("plugins/"), "") << "a relative folder is never searched";
  const std::string own = ResolvePluginDir("");
  // This has to stop the test, because canonical throws on a path that doesn't exist. Canonical
  // forms are compared since the two spellings may differ in links or a trailing separator.
  ASSERT_FALSE(own.empty());
  EXPECT_EQ(fs::canonical(own), fs::canonical(HUETRIM_SPI_DIR)) << "the test runs from the build tree's bin/";
  EXPECT_TRUE(DiscoverPlugins("relative/").entries.empty());
  EXPECT_TRUE(DiscoverPlugins("/nonexistent/folder/").entries.empty());
}

TEST(PluginHost, RefusesPicturesOutsideTheImageModel) {
  TempFolder dir;
  CopyFake("fake_import", dir.file("fake.spi"));
  const PluginTable table = DiscoverPlugins(dir.path());
  struct Case {
    char kind;
    const char* reason;
  };
  const Case cases[] = {
      {'T', "width or height not positive"},
      {'D', "32 bits per pixel"},
      {'C', "colour table longer than its block"},
      {'P', "pixel block shorter than its rows"},
      {'H', "header size 12"},
      {'N', "not a pair of memory blocks"},
      {'E', "reported error 3"},
  };
  // The fifth byte of the file selects what the fake hands over. The file names have no extension,
  // so the plug-in has to be chosen without one, and the reason is looked for as a part of the
  // message.
  for (const Case& c : cases) {
    const std::string path = dir.file(std::string("picture-") + c.kind);
    WriteBytes(path, std::string("FAKE") + c.kind);
    const LoadResult result = LoadViaPlugins(table, path);
    EXPECT_EQ(result.outcome, LoadOutcome::Failure) << c.kind;
    EXPECT_NE(result.error.find(c.reason), std::string::npos) << c.kind << ": " << result.error;
  }
  WriteBytes(dir.file("good"), "FAKEG");
  const LoadResult good = LoadViaPlugins(table, dir.file("good"));
  ASSERT_EQ(good.outcome, LoadOutcome::Image) << good.error;
  // Zero is a legal biSizeImage for an uncompressed bitmap, so the picture is accepted and its
  // header completed.
  EXPECT_EQ(DibLock(good.image).header().biSizeImage, 16u) << "a biSizeImage of 0 is filled in";
}

// The thread limit reaches the plug-ins that offer HuetrimSetThreadLimit
// (png.spi among ours) and leaves the others alone.
TEST(PluginHost, PassesTheThreadLimitToPluginsThatTakeIt) {
  TempFolder dir;
  CopyFake("fake_import", dir.file("fake.spi"));
  const PluginTable table = DiscoverPlugins(dir.path());
  WriteBytes(dir.file("limit"), "FAKEL");
  // For an 'L' file the fake puts the limit it was given into the first pixel byte. Zero comes
  // last on purpose: if it were dropped on the way, the byte would still be 3.
  for (const int threads : {1, 3, 0}) {
    table.LimitThreads(threads);
    const LoadResult result = LoadViaPlugins(table, dir.file("limit"));
    ASSERT_EQ(result.outcome, LoadOutcome::Image) << result.error;
    EXPECT_EQ(DibLock(result.image).row(0)[0], threads);
  }
  const PluginTable ours = DiscoverPlugins(HUETRIM_SPI_DIR);
  for (const SusiePlugin& plugin : ours.entries) {
    EXPECT_EQ(plugin.SetThreadLimit != nullptr, plugin.fileName == "png.spi") << plugin.fileName;
  }
  // Nothing is asserted after this call; it has to get past the six plug-ins whose SetThreadLimit
  // is null.
  ours.LimitThreads(1);
}

TEST(PluginHost, FileNotReadByAnyPluginFailsWithoutTryingTheBitmapReader) {
  TempFolder dir;
  // The content is a valid bitmap under another extension, so a fallback to the bitmap reader
  // would succeed and show up as an image.
  WriteBytes(dir.file("picture.rle"), BmpBytes(Pattern(3, 2)));
  const LoadResult result = LoadViaPlugins(RealPlugins(), dir.file("picture.rle"));
  EXPECT_EQ(result.outcome, LoadOutcome::Failure);
  EXPECT_EQ(LoadViaPlugins(RealPlugins(), dir.file("missing.png")).outcome, LoadOutcome::Failure);
  // The whole load sends ".bmp" in any case to the bitmap reader.
  WriteBytes(dir.file("photo.BMP"), BmpBytes(Pattern(3, 2)));
  const LoadResult bitmap = LoadFile(RealPlugins(), dir.file("photo.BMP"));
  ASSERT_EQ(bitmap.outcome, LoadOutcome::Image) << bitmap.error;
  // 40 bytes is the size of a BITMAPINFOHEADER.
  EXPECT_EQ(bitmap.headerSize, 40u);
  EXPECT_TRUE(SamePixels(bitmap.image, Pattern(3, 2)));
}

TEST(PluginHost, TextNamesAndDocumentNames) {
  // The extension counts in any case but must match whole: "text" is not "txt". A bare "txt" has
  // no dot, and in the last name the dot belongs to the folder.
  const std::pair<const char*, bool> texts[] = {
      {"readme.TXT", true}, {"notes.docx", true}, {"a/b/old.hed", true},      {"readme.text", false},
      {"photo.png", false}, {"txt", false},       {"dir.txt/picture", false},
  };
  for (const auto& [name, text] : texts) {
    EXPECT_EQ(IsTextName(name), text) << name;
  }
  // What follows the last slash or backslash is kept, so no folder part of a member's name
  // survives. A control character turns into an underscore, and a name with nothing usable left
  // becomes "member".
  const std::pair<const char*, const char*> documents[] = {
      {"a.bmp", "a.bmp"},
      {"dir/sub/a.bmp", "a.bmp"},
      {"../../evil.png", "evil.png"},
      {"/etc/x.png", "x.png"},
      {"win\\path\\y.gif", "y.gif"},
      {"odd\x01name.png", "odd_name.png"},
      {"folder/", "member"},
      {"..", "member"},
  };
  for (const auto& [member, document] : documents) {
    EXPECT_EQ(DocumentNameOf(member), document) << member;
  }
}

}  // namespace
}  // namespace huetrim::test
