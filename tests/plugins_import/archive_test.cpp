// Archives through the archive plug-in: listing, extraction into memory and
// the chain applied again to the member.
#include "fixtures.h"

#include <gtest/gtest.h>

namespace huetrim::test {
namespace {

// Writes the bytes under the given name and loads that file. Using a name again replaces the
// earlier archive, so a test that loops must extract its members before the next round.
LoadResult OpenArchive(const TempFolder& dir, const std::string& name, const std::string& bytes) {
  WriteBytes(dir.file(name), bytes);
  return LoadFile(RealPlugins(), dir.file(name));
}

// Collects the names as shown to the user, in listing order; the raw bytes are in
// ArchiveMember::name.
std::vector<std::string> Names(const ArchiveListing& listing) {
  std::vector<std::string> names;
  for (const ArchiveMember& member : listing.members) {
    names.push_back(member.displayName);
  }
  return names;
}

TEST(ArchivePlugin, EveryWrittenFormatListsAndExtracts) {
  // The two pictures differ in size, so extracting the wrong member cannot pass the pixel
  // comparison.
  const QImage first = Pattern(6, 4);
  const QImage second = Pattern(3, 9);
  const std::vector<std::pair<std::string, std::string>> members = {{"pics/a.png", Encode(first, "PNG")},
                                                                    {"b.webp", WebpBytes(second)}};
  const std::pair<const char*, const char*> kinds[] = {{"zip", ""},     {"7z", ""},       {"tar", ""},
                                                       {"tar", "gzip"}, {"tar", "bzip2"}, {"tar", "xz"}};
  TempFolder dir;
  for (const auto& [format, filter] : kinds) {
    const std::string what = std::string(format) + "+" + filter;
    // The same neutral file name serves each format, so the extension gives no hint and the
    // contents must decide.
    const LoadResult listed = OpenArchive(dir, "pack.bin", ArchiveBytes(format, filter, members));
    ASSERT_EQ(listed.outcome, LoadOutcome::Archive) << what << ": " << listed.error;
    // A listing made from a file on disk is not held in memory, unlike that of a nested archive.
    EXPECT_FALSE(listed.archive.inMemory());
    EXPECT_EQ(Names(listed.archive), (std::vector<std::string>{"pics/a.png", "b.webp"})) << what;
    const LoadResult a = LoadArchiveMember(RealPlugins(), listed.archive, 0);
    ASSERT_EQ(a.outcome, LoadOutcome::Image) << what << ": " << a.error;
    // The listing keeps the folder, but the document is named after the last part of the path
    // only.
    EXPECT_EQ(a.documentName, "a.png");
    EXPECT_TRUE(SamePixels(a.image, first)) << what;
    const LoadResult b = LoadArchiveMember(RealPlugins(), listed.archive, 1);
    ASSERT_EQ(b.outcome, LoadOutcome::Image) << what << ": " << b.error;
    EXPECT_TRUE(SamePixels(b.image, second)) << what;
    // Two members make index 2 the first one out of range, which must come back as a failure.
    EXPECT_EQ(LoadArchiveMember(RealPlugins(), listed.archive, 2).outcome, LoadOutcome::Failure);
  }
}

// The listing stops at sixteen members without failing, and members beyond it cannot be reached
// through it.
TEST(ArchivePlugin, ListsTheFirstSixteenOfTwentyMembers) {
  std::vector<std::pair<std::string, std::string>> members;
  for (int i = 0; i < 20; ++i) {
    // Counting from 100 keeps the names equally long, and width 1 + i ties each picture to its
    // index: the last listed member, 15, is m115.png and 16 pixels wide.
    members.emplace_back(std::string("m").append(std::to_string(100 + i)).append(".png"),
                         Encode(Pattern(1 + i, 2), "PNG"));
  }
  TempFolder dir;
  const LoadResult listed = OpenArchive(dir, "many.zip", ArchiveBytes("zip", "", members));
  ASSERT_EQ(listed.outcome, LoadOutcome::Archive) << listed.error;
  ASSERT_EQ(listed.archive.members.size(), 16u);
  EXPECT_EQ(listed.archive.members.front().displayName, "m100.png");
  EXPECT_EQ(listed.archive.members.back().displayName, "m115.png");
  const LoadResult last = LoadArchiveMember(RealPlugins(), listed.archive, 15);
  ASSERT_EQ(last.outcome, LoadOutcome::Image) << last.error;
  EXPECT_TRUE(SamePixels(last.image, Pattern(16, 2)));
  // Member 16 does exist in the zip, as m116.png, but the index is judged by the listing.
  EXPECT_EQ(LoadArchiveMember(RealPlugins(), listed.archive, 16).outcome, LoadOutcome::Failure);
}

TEST(ArchivePlugin, MemberNoPluginReadsFallsBackToTheBitmapReader) {
  const QImage picture = Pattern(5, 3);
  TempFolder dir;
  const LoadResult listed =
      OpenArchive(dir, "bitmaps.zip", ArchiveBytes("zip", "", {{"dir/sub/a.bmp", BmpBytes(picture)}}));
  ASSERT_EQ(listed.outcome, LoadOutcome::Archive) << listed.error;
  const LoadResult member = LoadArchiveMember(RealPlugins(), listed.archive, 0);
  ASSERT_EQ(member.outcome, LoadOutcome::Image) << member.error;
  // The size of a BITMAPINFOHEADER, which the bitmap reader reports for this member.
  EXPECT_EQ(member.headerSize, 40u);
  EXPECT_EQ(member.documentName, "a.bmp");
  EXPECT_TRUE(SamePixels(member.image, picture));
}

TEST(ArchivePlugin, NestedArchiveIsListedFromMemory) {
  const QImage picture = Pattern(8, 8);
  const std::string inner = ArchiveBytes("tar", "gzip", {{"deep/p.png", Encode(picture, "PNG")}});
  TempFolder dir;
  const LoadResult outer = OpenArchive(dir, "outer.zip", ArchiveBytes("zip", "", {{"inner.tgz", inner}}));
  ASSERT_EQ(outer.outcome, LoadOutcome::Archive) << outer.error;
  // Extracting a member runs the whole chain on its bytes, so a compressed tar inside the zip
  // comes back as another listing and not as a document.
  const LoadResult nested = LoadArchiveMember(RealPlugins(), outer.archive, 0);
  ASSERT_EQ(nested.outcome, LoadOutcome::Archive) << nested.error;
  // The inner archive has no file of its own, so its listing has to carry the bytes from which the
  // next call extracts p.png.
  EXPECT_TRUE(nested.archive.inMemory());
  EXPECT_EQ(Names(nested.archive), std::vector<std::string>{"deep/p.png"});
  const LoadResult member = LoadArchiveMember(RealPlugins(), nested.archive, 0);
  ASSERT_EQ(member.outcome, LoadOutcome::Image) << member.error;
  EXPECT_EQ(member.documentName, "p.png");
  EXPECT_TRUE(SamePixels(member.image, picture));
}

TEST(ArchivePlugin, HostileNamesAreShownAndNamedWithoutFolders) {
  const QImage picture = Pattern(2, 2);
  TempFolder dir;
  const LoadResult listed = OpenArchive(dir, "names.tar",
                                        ArchiveBytes("tar", "",
                                                     {{"../../evil.png", Encode(picture, "PNG")},
                                                      {"/abs/x.png", Encode(picture, "PNG")},
                                                      {"docs/readme.txt", "hello\r\n"}}));
  ASSERT_EQ(listed.outcome, LoadOutcome::Archive) << listed.error;
  ASSERT_EQ(listed.archive.members.size(), 3u);
  // The listing shows the stored path unchanged, with its leading parent folders.
  EXPECT_EQ(listed.archive.members[0].displayName, "../../evil.png");
  // Both the climbing and the absolute path must be cut down to the bare file name.
  const std::pair<std::size_t, const char*> documents[] = {{0, "evil.png"}, {1, "x.png"}};
  for (const auto& [index, name] : documents) {
    const LoadResult member = LoadArchiveMember(RealPlugins(), listed.archive, index);
    ASSERT_EQ(member.outcome, LoadOutcome::Image) << member.error;
    EXPECT_EQ(member.documentName, name);
  }
  const LoadResult text = LoadArchiveMember(RealPlugins(), listed.archive, 2);
  // A member that is no picture but readable as text is returned as text held in memory, with its
  // CR LF line end kept.
  ASSERT_EQ(text.outcome, LoadOutcome::Text);
  EXPECT_TRUE(text.textInMemory);
  EXPECT_EQ(text.text, "hello\r\n");
  EXPECT_EQ(text.documentName, "readme.txt");
}

TEST(ArchivePlugin, MacBinaryHeaderCompressedFileAndEmptyArchive) {
  const QImage picture = Pattern(4, 3);
  TempFolder dir;
  // The archive behind the 128 zero bytes is a tar despite the .zip name, so it has to be
  // recognised by its contents after the header.
  const LoadResult mac = OpenArchive(
      dir, "mac.zip", std::string(128, '\0') + ArchiveBytes("tar", "", {{"p.png", Encode(picture, "PNG")}}));
  ASSERT_EQ(mac.outcome, LoadOutcome::Archive) << mac.error;
  // The listing records where the archive starts, so that extraction can skip the same 128 bytes.
  EXPECT_EQ(mac.archive.offset, 128);
  const LoadResult member = LoadArchiveMember(RealPlugins(), mac.archive, 0);
  ASSERT_EQ(member.outcome, LoadOutcome::Image) << member.error;
  EXPECT_TRUE(SamePixels(member.image, picture));

  // An archive with no members is reported as a failure, not as an empty listing.
  EXPECT_EQ(OpenArchive(dir, "empty.zip", ArchiveBytes("zip", "", {})).outcome, LoadOutcome::Failure);

  // A single compressed file is an archive of one member.
  const LoadResult gz = OpenArchive(dir, "p.png.gz", ArchiveBytes("raw", "gzip", {{"p.png", Encode(picture, "PNG")}}));
  ASSERT_EQ(gz.outcome, LoadOutcome::Archive) << gz.error;
  const LoadResult inside = LoadArchiveMember(RealPlugins(), gz.archive, 0);
  ASSERT_EQ(inside.outcome, LoadOutcome::Image) << inside.error;
  EXPECT_TRUE(SamePixels(inside.image, picture));
}

TEST(ArchivePlugin, JapaneseNamesShowAndNameTheDocument) {
  TempFolder dir;
  for (const char* format : {"zip", "tar"}) {  // zip flags the names UTF-8; tar stores the bytes
    const LoadResult listed =
        OpenArchive(dir, "jp.bin", ArchiveBytes(format, "", {{"写真/画像①.png", Encode(Pattern(2, 2), "PNG")}}));
    ASSERT_EQ(listed.outcome, LoadOutcome::Archive) << format << ": " << listed.error;
    EXPECT_EQ(Names(listed.archive), std::vector<std::string>{"写真/画像①.png"}) << format;
    // The raw name is in CP932 whichever way the archive stored it, while displayName is UTF-8.
    // The circled digit one is 0x87 0x40, a code that CP932 has and plain Shift_JIS lacks.
    EXPECT_EQ(listed.archive.members[0].name, "\x8e\xca\x90\x5e/\x89\xe6\x91\x9c\x87\x40.png") << "CP932 bytes";
    const LoadResult member = LoadArchiveMember(RealPlugins(), listed.archive, 0);
    ASSERT_EQ(member.outcome, LoadOutcome::Image) << format << ": " << member.error;
    EXPECT_EQ(member.documentName, "画像①.png");
  }
}

TEST(ArchivePlugin, ReadsLhaArchives) {
  const QImage picture = Pattern(6, 5);
  TempFolder dir;
  WriteBytes(dir.file("old.lzh"), LhaBytes({{"readme.txt", "text"}, {"pic.png", Encode(picture, "PNG")}}));
  const LoadResult listed = LoadFile(RealPlugins(), dir.file("old.lzh"));
  ASSERT_EQ(listed.outcome, LoadOutcome::Archive) << listed.error;
  EXPECT_EQ(Names(listed.archive), (std::vector<std::string>{"readme.txt", "pic.png"}));
  // Takes the second member, so the reader has to get past readme.txt to reach the picture.
  const LoadResult member = LoadArchiveMember(RealPlugins(), listed.archive, 1);
  ASSERT_EQ(member.outcome, LoadOutcome::Image) << member.error;
  EXPECT_TRUE(SamePixels(member.image, picture));
}

}  // namespace
}  // namespace huetrim::test
