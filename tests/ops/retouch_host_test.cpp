/*
 * Exercises the retouch plug-in host in-process: turning a folder of libraries into numbered menu
 * commands, running a command on an image, refusing files and folders that others can write, and
 * choosing the plug-in folder. Many tests fill a temporary PluginFolder, let a RetouchPlugin
 * discover it and read back its slots, menu and skipped list; others load one library through
 * HostWith. The files carry prefixes such as a_ and b_ because slots and command numbers follow
 * the sorted names. The trust tests recognise a load by the file the marker plug-in leaves, so a
 * Marker must exist before Discover runs.
 */
#include "ops/retouch_host.h"
#include "tests/plugins/plugin_test_util.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include <unistd.h>

namespace huetrim::test {
namespace {

namespace fs = std::filesystem;

// A plug-in folder of its own for one test, removed afterwards.
class PluginFolder {
 public:
  PluginFolder() {
    std::random_device rd;
    // Two random numbers keep the folders of tests that run at the same time apart.
    path_ = fs::temp_directory_path() / ("huetrim-retouch-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(path_);
    // Independent of the umask: a folder others can write is not searched.
    fs::permissions(path_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
  }
  ~PluginFolder() {
    // The overload with an error code does not throw for a failed removal, which would end the
    // program from inside a destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  // Each object removes its folder when it goes, so a copy would delete the folder while the other
  // one still uses it.
  PluginFolder(const PluginFolder&) = delete;
  PluginFolder& operator=(const PluginFolder&) = delete;

  // Copies a built library here under name.
  void Add(const std::string& built, const std::string& name) const { fs::copy_file(built, path_ / name); }
  // The temporary stream closes at the end of the statement, so the text is on disk before a host
  // looks at the folder.
  void AddText(const std::string& name) const { std::ofstream(path_ / name) << "not a library\n"; }
  // Ends in a slash, so a name can be appended directly; the trust tests also expect the host to
  // report the folder in exactly this spelling.
  [[nodiscard]] std::string dir() const { return path_.string() + "/"; }
  // Only forms the path; the tests also use it for files and folders that do not exist yet.
  [[nodiscard]] std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

// Pulls the captions out in menu order, so a whole submenu is compared in one expectation that
// also catches a missing or extra item.
std::vector<std::string> Captions(const RetouchMenuEntry& entry) {
  std::vector<std::string> captions;
  for (const auto& item : entry.items) {
    captions.push_back(item.caption);
  }
  return captions;
}

TEST(RetouchDiscovery, ShippedPluginsGiveASubmenuAndASingleItem) {
  PluginFolder folder;
  folder.Add(ShippedPlugin("rotate.hrp"), "a_rotate.hrp");
  folder.Add(ShippedPlugin("dither.hrp"), "b_dither.hrp");
  folder.AddText("notes.txt");
  // The name contains .hrp but does not end in it. Neither this file nor notes.txt may take a
  // slot, unlike a text file that is named .hrp.
  folder.AddText("old.hrp.bak");
  std::vector<std::string> status;
  RetouchPlugin host;
  // The callback gets the caption of each command as it is found, so four rotate commands and one
  // dither command give five calls.
  host.Discover(folder.dir(), [&](const std::string& text) { status.push_back(text); });

  EXPECT_EQ(host.libraryCount(), 2);
  EXPECT_EQ(host.commandCount(), 5);
  ASSERT_EQ(host.menu().size(), 2u);
  const RetouchMenuEntry& rotate = host.menu()[0];
  EXPECT_TRUE(rotate.submenu);
  EXPECT_EQ(rotate.caption, "回転反転");
  EXPECT_EQ(Captions(rotate), (std::vector<std::string>{"左回転", "右回転", "上下反転", "左右反転"}));
  for (std::uint16_t i = 0; i < 4; ++i) {
    // Command numbers start at 1 while the items are indexed from 0.
    EXPECT_EQ(rotate.items[i].number, i + 1);
    EXPECT_TRUE(rotate.items[i].available);
  }
  const RetouchMenuEntry& dither = host.menu()[1];
  // A library with exactly one command becomes a plain menu item with the caption of that command
  // instead of a submenu. Its number continues after the four of the library before it.
  EXPECT_FALSE(dither.submenu);
  EXPECT_EQ(dither.caption, "ディザ２値化");
  ASSERT_EQ(dither.items.size(), 1u);
  EXPECT_EQ(dither.items[0].number, 5);

  // Each accepted library adds one line, ended by CR LF, so the text of the import plug-ins can be
  // put in front without a separator.
  EXPECT_EQ(host.pluginList(), "回転反転プラグイン Ver1.0\r\nディザ２値化プラグイン ver 1.2\r\n");
  EXPECT_EQ(PluginListText("Susie one\r\n", host),
            "Susie one\r\n回転反転プラグイン Ver1.0\r\nディザ２値化プラグイン ver 1.2\r\n");
  EXPECT_EQ(status.front(), "左回転");
  EXPECT_EQ(status.back(), "ディザ２値化");
  EXPECT_EQ(status.size(), 5u);
}

TEST(RetouchDiscovery, EmptyOrMissingFolderFindsNothing) {
  PluginFolder folder;
  // A folder without files, a folder that was never created and no folder at all must look the
  // same to the caller.
  for (const std::string& dir : {folder.dir(), folder.dir() + "absent/", std::string()}) {
    // A new host for each case, because the counts of a host add up over what it has examined.
    RetouchPlugin host;
    host.Discover(dir);
    EXPECT_EQ(host.libraryCount(), 0) << dir;
    EXPECT_EQ(host.commandCount(), 0) << dir;
    EXPECT_TRUE(host.menu().empty()) << dir;
    EXPECT_TRUE(host.pluginList().empty()) << dir;
  }
}

// Files that do not load, lack the information function or answer another
// interface version use up a slot and add nothing; the files after them are
// still examined.
TEST(RetouchDiscovery, UnusableLibrariesAreSkippedAndLaterOnesLoad) {
  PluginFolder folder;
  folder.AddText("a_text.hrp");
  folder.Add(FakePlugin("fake_noinfo.hrp"), "b_noinfo.hrp");
  folder.Add(FakePlugin("fake_v0001.hrp"), "c_old.hrp");
  folder.Add(FakePlugin("fake_ok.hrp"), "d_ok.hrp");
  RetouchPlugin host;
  host.Discover(folder.dir());

  // All four files count, though only the last one is usable: a slot is taken when a file is
  // examined, not when it is accepted.
  EXPECT_EQ(host.libraryCount(), 4);
  using State = RetouchLibrarySlot::State;
  // Stops the test here if the count is off, since the lines below index the slots.
  ASSERT_EQ(host.librarySlots().size(), 4u);
  EXPECT_EQ(host.librarySlots()[0].state, State::NotLoaded);
  // The reason the library could not be loaded is kept in its slot for the user.
  EXPECT_FALSE(host.librarySlots()[0].loadError.empty());
  EXPECT_EQ(host.librarySlots()[1].state, State::NoInfo);
  EXPECT_EQ(host.librarySlots()[2].state, State::WrongVersion);
  // The version the library answered is kept although it was rejected, so that it can be shown.
  EXPECT_EQ(host.librarySlots()[2].version, "0001");
  EXPECT_EQ(host.librarySlots()[3].state, State::Accepted);
  // Rejected libraries use up no command numbers.
  EXPECT_EQ(host.commandCount(), 1);
  ASSERT_EQ(host.menu().size(), 1u);
  EXPECT_EQ(host.menu()[0].caption, "Alpha 1");
  EXPECT_EQ(host.pluginList(), "Alpha plug-in\r\n");
}

TEST(RetouchDiscovery, The257thFileIsNotExamined) {
  PluginFolder folder;
  for (int i = 0; i < 255; ++i) {
    // Counting from 1000 to 1254 gives every name four digits, so the names sort in number order
    // and all come before b_ok.hrp.
    folder.AddText(std::string("a").append(std::to_string(1000 + i)).append(".hrp"));
  }
  folder.Add(FakePlugin("fake_ok.hrp"), "b_ok.hrp");        // 256th
  folder.Add(ShippedPlugin("rotate.hrp"), "c_rotate.hrp");  // 257th
  RetouchPlugin host;
  host.Discover(folder.dir());
  // The 255 text files fill slots without loading, and fake_ok.hrp takes the last of the 256. The
  // limit is on files examined, not on libraries accepted.
  EXPECT_EQ(host.libraryCount(), 256);
  EXPECT_EQ(host.commandCount(), 1);
  ASSERT_EQ(host.menu().size(), 1u);
  EXPECT_EQ(host.menu()[0].caption, "Alpha 1");
  // The limit also holds for a library handed over directly: a full host turns it down.
  EXPECT_FALSE(host.Examine(ShippedPlugin("rotate.hrp")));
}

TEST(RetouchDiscovery, ZeroCommandsGiveAnEmptySubmenu) {
  RetouchPlugin host = HostWith(FakePlugin("fake_empty.hrp"));
  EXPECT_EQ(host.commandCount(), 0);
  ASSERT_EQ(host.menu().size(), 1u);
  // Only a library with one command becomes a plain item; with none it still gets its submenu, and
  // its line in the plug-in list.
  EXPECT_TRUE(host.menu()[0].submenu);
  EXPECT_EQ(host.menu()[0].caption, "Empty");
  EXPECT_TRUE(host.menu()[0].items.empty());
  EXPECT_EQ(host.pluginList(), "Empty plug-in\r\n");
}

// Two libraries of 200 commands each: the second keeps the 56 items that
// fit, and nothing after it is examined.
TEST(RetouchDiscovery, StopsAt256Commands) {
  PluginFolder folder;
  folder.Add(FakePlugin("fake_wide.hrp"), "a_wide.hrp");
  folder.Add(FakePlugin("fake_wide.hrp"), "b_wide.hrp");
  folder.Add(FakePlugin("fake_ok.hrp"), "c_ok.hrp");
  RetouchPlugin host;
  host.Discover(folder.dir());
  EXPECT_EQ(host.commandCount(), 256);
  // Only two of the 256 slots are used, so it is the command limit that keeps c_ok.hrp from being
  // examined.
  EXPECT_EQ(host.libraryCount(), 2);
  ASSERT_EQ(host.menu().size(), 2u);
  EXPECT_EQ(host.menu()[0].items.size(), 200u);
  ASSERT_EQ(host.menu()[1].items.size(), 56u);
  // The second library starts at number 201, so its 56th command is 200 + 56 = 256. The captions
  // still count within the library.
  EXPECT_EQ(host.menu()[1].items.back().number, 256);
  EXPECT_EQ(host.menu()[1].items.back().caption, "Wide 56");
}

TEST(RetouchRun, RunsTheCommandOnACopyOfTheHandles) {
  RetouchPlugin host = HostWith(ShippedPlugin("rotate.hrp"));
  DibImage source =
      MakeImage(3, 2, 8, [](std::int32_t r, std::int32_t c) { return static_cast<std::uint32_t>(r * 3 + c); });
  // A copy of the pixel bytes, taken before the run, since the handle itself would show any change
  // made through it.
  const auto before = Bytes(source.bits());
  RetouchResult result = RunRetouchCommand(host, 1, source);
  ASSERT_TRUE(result);
  EXPECT_EQ(Header(result.image).biWidth, 2);
  // The result has a header block of its own, so the source and the result can be released
  // independently.
  EXPECT_NE(result.image.info(), source.info());
  EXPECT_EQ(Bytes(source.bits()), before);
}

// Every failure leaves the caller's image as it was and gives no image.
TEST(RetouchRun, FailuresLeaveTheImageAlone) {
  // The prefixes fix the numbering that the table of cases relies on: a.hrp gives 1 to 3, b.hrp
  // gives 4 and c.hrp gives 5 to 7.
  PluginFolder folder;
  folder.Add(FakePlugin("fake_missing.hrp"), "a.hrp");  // 1 ok, 2 and 3 missing
  folder.Add(FakePlugin("fake_refuse.hrp"), "b.hrp");   // 4 refuses
  folder.Add(FakePlugin("fake_broken.hrp"), "c.hrp");   // 5 … 7 claim success wrongly
  RetouchPlugin host;
  host.Discover(folder.dir());
  ASSERT_EQ(host.commandCount(), 7);
  // Missing entry points are already noticed during discovery. Their commands stay in the menu as
  // unavailable, so the numbers after them do not shift.
  EXPECT_TRUE(host.menu()[0].items[0].available);
  EXPECT_FALSE(host.menu()[0].items[1].available);
  EXPECT_FALSE(host.menu()[0].items[2].available);

  DibImage source =
      MakeImage(5, 5, 24, [](std::int32_t r, std::int32_t c) { return static_cast<std::uint32_t>(r * 99 + c); });
  const auto info = Bytes(source.info());
  const auto bits = Bytes(source.bits());
  // 0 and 8 lie just outside the valid numbers 1 to 7; the others cover each way in which an
  // existing command fails here.
  const std::pair<std::uint16_t, RetouchError> cases[] = {
      {0, RetouchError::NoSuchCommand}, {8, RetouchError::NoSuchCommand}, {2, RetouchError::MissingEntry},
      {3, RetouchError::MissingEntry},  {4, RetouchError::Refused},       {5, RetouchError::BadResult},
      {6, RetouchError::BadResult},     {7, RetouchError::BadResult},
  };
  // All cases share one host and one source image, so damage done by one of them also shows in
  // those that follow.
  for (const auto& [number, error] : cases) {
    RetouchResult result = RunRetouchCommand(host, number, source);
    EXPECT_EQ(result.error, error) << number;
    EXPECT_TRUE(result.image.empty()) << number;
    // Both handles must still be valid before Bytes reads through them; a failing command must not
    // have freed the caller's blocks.
    ASSERT_TRUE(HueTrimGlobalValid(source.info()) && HueTrimGlobalValid(source.bits()));
    EXPECT_EQ(Bytes(source.info()), info) << number;
    EXPECT_EQ(Bytes(source.bits()), bits) << number;
  }
  // After eight failures the same host and image must still work for the one good command.
  EXPECT_TRUE(RunRetouchCommand(host, 1, source));
  // Command 1 exists and has just worked, so only the empty image can be the reason here.
  EXPECT_EQ(RunRetouchCommand(host, 1, DibImage()).error, RetouchError::NoImage);
}

TEST(RetouchRun, RunsAPluginWrittenInC) {
  RetouchPlugin host = HostWith(FakePlugin("fake_c.hrp"));
  ASSERT_EQ(host.commandCount(), 1);
  EXPECT_EQ(host.menu()[0].caption, "Invert");
  // Each pixel holds its column number, so the pixel in row 1, column 3 is 3 before the inversion
  // and 252 after it.
  DibImage source = MakeImage(4, 2, 8, [](std::int32_t, std::int32_t c) { return static_cast<std::uint32_t>(c); });
  RetouchResult result = RunRetouchCommand(host, 1, source);
  ASSERT_TRUE(result);
  EXPECT_EQ(Pixel(result.image, 1, 3), 255u - 3u);
}

// Sets HUETRIM_TEST_MARKER for one test: the marker plug-in leaves that file
// behind when it is loaded.
class Marker {
 public:
  // The file goes into a separate folder rather than the one being searched, so it cannot become
  // part of what the host looks at.
  explicit Marker(const PluginFolder& where) : path_(where.file("loaded.marker")) {
    ::setenv("HUETRIM_TEST_MARKER", path_.c_str(), 1);
  }
  ~Marker() {
    ::unsetenv("HUETRIM_TEST_MARKER");
    // Removing the file lets the next Marker on the same folder start without one; a leftover
    // would look like a load.
    std::error_code ec;
    fs::remove(path_, ec);
  }
  // A copy would unset the variable and remove the file while the other object still depends on
  // them.
  Marker(const Marker&) = delete;
  Marker& operator=(const Marker&) = delete;
  [[nodiscard]] bool left() const { return fs::exists(path_); }

 private:
  std::string path_;
};

TEST(RetouchTrust, FoldersAndFilesOthersCanWriteAreNeverLoaded) {
  // Shared by all the blocks below. Being declared first, it outlives every Marker that puts its
  // file there.
  PluginFolder markers;
  {
    // The fixture works: from a folder nobody else writes it is loaded.
    PluginFolder folder;
    folder.Add(FakePlugin("fake_marker.hrp"), "marker.hrp");
    const Marker marker(markers);
    RetouchPlugin host;
    host.Discover(folder.dir());
    // Asserted rather than expected: if the plug-in left no file even here, the checks below that
    // none is left would prove nothing.
    ASSERT_TRUE(marker.left());
    EXPECT_EQ(host.commandCount(), 1);
    EXPECT_TRUE(host.skipped().empty());
  }
  // Either write bit alone must be enough for a refusal.
  for (const fs::perms writable : {fs::perms::others_write, fs::perms::group_write}) {
    PluginFolder folder;
    folder.Add(FakePlugin("fake_marker.hrp"), "marker.hrp");
    // The bit is added to the 0755 set by PluginFolder, which gives 0757 in the first round and
    // 0775 in the second.
    fs::permissions(folder.dir(), writable, fs::perm_options::add);
    const Marker marker(markers);
    RetouchPlugin host;
    host.Discover(folder.dir());
    EXPECT_FALSE(marker.left());
    // The folder is refused as a whole before any file in it is examined, so no slot is taken and
    // the one skipped entry names the folder.
    EXPECT_EQ(host.libraryCount(), 0);
    ASSERT_EQ(host.skipped().size(), 1u);
    EXPECT_EQ(host.skipped()[0].problem, TrustProblem::WritableByOthers);
    EXPECT_EQ(host.skipped()[0].path, folder.dir());
  }
  {
    // A file others can write, and a link to a plug-in in a folder others
    // can write, each take their slot but load nothing; the others load.
    PluginFolder open;
    open.Add(FakePlugin("fake_marker.hrp"), "marker.hrp");
    fs::permissions(open.dir(), fs::perms::others_write, fs::perm_options::add);
    PluginFolder folder;
    folder.Add(FakePlugin("fake_marker.hrp"), "a_marker.hrp");
    fs::permissions(folder.file("a_marker.hrp"), fs::perms::others_write, fs::perm_options::add);
    // The link itself lies in a folder only the user can write; what it points to does not.
    fs::create_symlink(open.file("marker.hrp"), folder.file("b_linked.hrp"));
    folder.Add(FakePlugin("fake_ok.hrp"), "c_ok.hrp");
    const Marker marker(markers);
    RetouchPlugin host;
    host.Discover(folder.dir());
    EXPECT_FALSE(marker.left());
    ASSERT_EQ(host.libraryCount(), 3);
    EXPECT_EQ(host.librarySlots()[0].state, RetouchLibrarySlot::State::Untrusted);
    EXPECT_EQ(host.librarySlots()[0].trust.path, folder.file("a_marker.hrp"));
    EXPECT_EQ(host.librarySlots()[1].state, RetouchLibrarySlot::State::Untrusted);
    // The check follows the link, and the reason names the folder of the target rather than the
    // link.
    EXPECT_EQ(host.librarySlots()[1].trust.path, open.dir());
    EXPECT_EQ(host.librarySlots()[2].state, RetouchLibrarySlot::State::Accepted);
    // Libraries refused one by one appear in this list as well as in their slots.
    EXPECT_EQ(host.skipped().size(), 2u);
    EXPECT_EQ(host.commandCount(), 1);
  }
  if (::geteuid() == 0) {
    // Only root can give a file away: one of another user is not loaded.
    PluginFolder folder;
    folder.Add(FakePlugin("fake_marker.hrp"), "marker.hrp");
    // The mode of the file stays as it was, so the owner alone must cause the refusal.
    ASSERT_EQ(::chown(folder.file("marker.hrp").c_str(), 54321, 54321), 0);
    const Marker marker(markers);
    RetouchPlugin host;
    host.Discover(folder.dir());
    EXPECT_FALSE(marker.left());
    ASSERT_EQ(host.skipped().size(), 1u);
    EXPECT_EQ(host.skipped()[0].problem, TrustProblem::ForeignOwner);
    EXPECT_EQ(host.skipped()[0].owner, 54321u);
  }
}

TEST(RetouchTrust, ARelativeFolderIsNeverSearched) {
  PluginFolder markers;
  PluginFolder folder;
  folder.Add(FakePlugin("fake_marker.hrp"), "marker.hrp");
  fs::create_directories(folder.file("sub"));
  // With a copy here and one in the folder itself, every setting below would reach a loadable
  // plug-in if it were taken relative to the current folder.
  folder.Add(FakePlugin("fake_marker.hrp"), "sub/marker.hrp");
  // The current folder belongs to the whole process, so it is put back before the temporary folder
  // is removed and other tests run.
  const fs::path before = fs::current_path();
  fs::current_path(folder.dir());
  const Marker marker(markers);
  // The folder ends in a slash, so parent_path() only strips that slash: /tmp/x/ becomes /tmp/x,
  // and the setting becomes ../x, which leads back to the same folder.
  const std::string up = "../" + fs::path(folder.dir()).parent_path().filename().string();
  for (const std::string& setting : {std::string("./"), std::string("."), std::string("sub/"), up}) {
    RetouchPlugin host;
    // A relative setting is not joined to the program's path; it stays relative and is refused by
    // Discover.
    host.Discover(ResolvePluginDirectory(setting, "/opt/huetrim/bin/huetrim"));
    EXPECT_EQ(host.libraryCount(), 0) << setting;
    ASSERT_EQ(host.skipped().size(), 1u) << setting;
    EXPECT_EQ(host.skipped()[0].problem, TrustProblem::Relative) << setting;
  }
  fs::current_path(before);
  EXPECT_FALSE(marker.left());
}

TEST(RetouchFolder, EmptySettingMeansTheProgramsOwnFolder) {
  // The folder is worked out from the program's path: bin/huetrim is replaced by
  // lib/huetrim/plugins/ under the same prefix.
  EXPECT_EQ(DefaultPluginDirectory("/opt/huetrim/bin/huetrim"), "/opt/huetrim/lib/huetrim/plugins/");
  EXPECT_EQ(ResolvePluginDirectory("", "/opt/huetrim/bin/huetrim"), "/opt/huetrim/lib/huetrim/plugins/");
  EXPECT_EQ(ResolvePluginDirectory("/home/u/hrp/", "/opt/huetrim/bin/huetrim"), "/home/u/hrp/");
  // Without a program path there is no default folder, and a host given no folder finds nothing.
  EXPECT_EQ(DefaultPluginDirectory(""), "");
  // Run from the build tree, the program finds the plug-ins built beside it.
  const std::string own = ProgramPluginDirectory();
  // Compares the folders themselves and not their spelling, so links or a slash at the end make no
  // difference.
  EXPECT_TRUE(fs::equivalent(own, std::string(HUETRIM_BINARY_DIR) + "/lib/huetrim/plugins")) << own;
}

}  // namespace
}  // namespace huetrim::test
