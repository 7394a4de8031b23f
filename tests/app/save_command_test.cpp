// The main window's save commands: the save routine with its questions and
// messages, the save dialog and the save question.
#include "files/save_command.h"
#include "app/desktop.h"
#include "app/main_form.h"
#include "app/resources.h"
#include "app/settings_store.h"
#include "files/save_image.h"
#include "fixtures.h"
#include "platform/prompt.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using namespace huetrim;
using namespace testing_fixtures;

namespace {

// A file that is missing or cannot be opened gives an empty array, the same as an empty file.
// Tests that care about the difference ask QFileInfo::exists.
QByteArray ReadAll(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

}  // namespace

// The tests set saveFilterIndex and call SaveImage, or go through the menu with a scripted save
// dialog, and then look at four things: the file on disk, the document's name, its modified flag
// and the questions recorded by the prompter. SaveImage gives the name the extension of the chosen
// type before it asks or writes, so the name changes even when the save fails. The modified flag
// is cleared only by a save that succeeds.
class SaveCommandTest : public QObject, private testing_fixtures::WindowTestFixture {
  Q_OBJECT

 private slots:
  void initTestCase() { InitResources(); }
  // By default the dialog counts as cancelled. A test that needs a name puts its own function in
  // place afterwards.
  void init() {
    startTest();
    // No test may open a real file dialog.
    Desktop::saveFile = [](QWidget*, SaveDialogRequest&) { return QString(); };
  }
  void cleanup() { endTest(); }

  // --- Save -----------------------------------------------------------------

  void jpegRefusedForAPaletteImage() {
    TMainForm form;
    // The third argument is the bit depth: 4 bits means a palette image, which the JPEG types do
    // not take.
    QVERIFY(form.LoadImage(WriteFile(path("photo.bmp"), WindowsFile(4, 4, 4))));
    form.SetModified(true);
    form.saveFilterIndex = kJpegNormal;
    QVERIFY(!form.SaveImage(true));
    QCOMPARE(prompter_->asked.size(), std::size_t{1});
    QCOMPARE(prompter_->asked[0].text, QString("フルカラーファイル以外は\n\rJPEG形式でセーブできません"));
    QCOMPARE(prompter_->asked[0].icon, PromptIcon::Warning);
    QCOMPARE(prompter_->asked[0].buttons, PromptButtons::Ok);
    QCOMPARE(prompter_->beeps, std::vector<BeepKind>{BeepKind::Exclamation});
    // The extension has already changed although the save was refused, and the title follows the
    // name.
    QCOMPARE(form.document().name, path("photo.jpg"));
    QVERIFY(form.windowTitle().startsWith("HueTrimmer photo.jpg("));
    QVERIFY(form.document().modified);
    QVERIFY(!QFileInfo::exists(path("photo.jpg")));
    QVERIFY(form.StatusPanel0->text().isEmpty());
  }

  void transparentIndex_data() {
    QTest::addColumn<bool>("preset");
    QTest::addColumn<int>("index");
    QTest::newRow("preset entry 0 equals entries 5 and 9") << true << 5;
    QTest::newRow("no presets: the bottom-left pixel") << false << 12;
  }
  void transparentIndex() {
    // The GIF writer has to name one palette index as transparent. With a preset it looks for the
    // first preset colour in the palette, and the lowest matching index wins: entries 5 and 9 are
    // equal, so 5 is expected. Without presets it takes the index of the bottom-left pixel.
    QFETCH(bool, preset);
    QFETCH(int, index);
    QByteArray file = WindowsFile(4, 2, 8);
    const int table = 14 + 40;
    file.replace(table + 4 * 9, 4, file.mid(table + 4 * 5, 4));  // entry 9 = entry 5
    // 256 entries of 4 bytes follow the headers, so this is the first pixel byte. Rows are stored
    // from the bottom up, which makes it the bottom-left pixel.
    file[table + 4 * 256] = 12;                                  // first pixel
    TMainForm form;
    QVERIFY(form.LoadImage(WriteFile(path("t.bmp"), file)));
    form.show();
    if (preset) {
      // The eyedropper takes entry 5's colour from the top row's second pixel.
      form.MnPreset->trigger();
      QTest::mouseClick(form.PBox, Qt::LeftButton, {}, QPoint(1, 0));
    }
    form.SetModified(true);
    form.saveFilterIndex = kGif89a;  // written whatever the dialog offers
    QVERIFY(form.SaveImage(true));
    QVERIFY(!form.document().modified);
    const QByteArray gif = ReadAll(path("t.gif"));
    QVERIFY(gif.startsWith("GIF89a"));
    // These three bytes open the graphic control extension: introducer, label and block size 4.
    // The flags follow at offset 3, with bit 0 saying that a transparent index is given, then two
    // bytes of delay, and the index itself at offset 6.
    const qsizetype gce = gif.indexOf(QByteArray("\x21\xF9\x04", 3));
    QVERIFY(gce > 0);
    QCOMPARE(gif[gce + 3] & 1, 1);
    QCOMPARE(static_cast<unsigned char>(gif[gce + 6]), index);
  }

  void overwriteQuestionNamesOnlyTheFile() {
    TMainForm form;
    QVERIFY(form.LoadImage(WriteFile(path("photo.bmp"), Colourful(8, 8))));
    WriteFile(path("photo.jpg"), "old");
    form.SetModified(true);
    form.saveFilterIndex = kJpegNormal;

    // Cancel must leave the old bytes alone and make SaveImage return false, while the new name
    // and the modified flag stay.
    prompter_->answers = {PromptAnswer::Cancel};
    QVERIFY(!form.SaveImage(true));
    QCOMPARE(prompter_->asked.size(), std::size_t{1});
    QCOMPARE(prompter_->asked[0].text, QString("photo.jpgは存在します\r\n上書きしますか？"));
    QCOMPARE(prompter_->asked[0].buttons, PromptButtons::OkCancel);
    QCOMPARE(prompter_->beeps, std::vector<BeepKind>{BeepKind::Default});
    QCOMPARE(ReadAll(path("photo.jpg")), QByteArray("old"));
    QCOMPARE(form.document().name, path("photo.jpg"));
    QVERIFY(form.document().modified);

    prompter_->answers = {PromptAnswer::Ok};
    QVERIFY(form.SaveImage(true));
    // FF D8 is the marker that starts a JPEG file, so the old text has really been replaced.
    QVERIFY(ReadAll(path("photo.jpg")).startsWith("\xFF\xD8"));
    QVERIFY(!form.document().modified);

    // Without asking (the remote save), an existing file is replaced quietly.
    QFile::remove(path("photo.jpg"));
    WriteFile(path("photo.jpg"), "old");
    // The two questions asked above are dropped, so that the empty list below speaks only for the
    // quiet save.
    prompter_->asked.clear();
    QVERIFY(form.SaveImage(false));
    QVERIFY(prompter_->asked.empty());
    QVERIFY(ReadAll(path("photo.jpg")).startsWith("\xFF\xD8"));
  }

  // The quality is read when the file is written: the stored setting until
  // the settings dialog feeds its track bar's position.
  void jpegQualityIsReadAtTheSave() {
    store("JPEGQuality=5\n");
    TMainForm form;
    QVERIFY(form.LoadImage(WriteFile(path("q.bmp"), Colourful(64, 64))));
    form.saveFilterIndex = kJpegNormal;
    QCOMPARE(form.JpegQuality(), 5);
    QVERIFY(form.SaveImage(false));
    const qsizetype low = ReadAll(path("q.jpg")).size();
    // From here the source overrides the stored 5. The same picture is saved again without a
    // question, and the much larger file shows that the new value reached the encoder.
    form.jpegQualitySource = [] { return 95; };
    QVERIFY(form.SaveImage(false));
    QVERIFY(ReadAll(path("q.jpg")).size() > 2 * low);
    QCOMPARE(form.OutFormat(), 1);
  }

  void writeErrorIsToldAndTheDocumentStaysModified() {
    TMainForm form;
    QVERIFY(form.LoadImage(WriteFile(path("w.bmp"), WindowsFile(4, 4, 8))));
    form.SetModified(true);
    // The folder does not exist, so opening the file for writing fails. The name is set directly
    // because no dialog takes part.
    form.document().name = path("missing/w.bmp");
    // Both writers have to fail in the same way: one error message that starts with the bare file
    // name, its extension already fitted to the type, then cleared status panels and no wait
    // cursor left behind.
    for (int type : {int(kBmpPlain), int(kGif87a)}) {
      prompter_->asked.clear();
      form.saveFilterIndex = type;
      QVERIFY(!form.SaveImage(true));
      QCOMPARE(prompter_->asked.size(), std::size_t{1});
      QCOMPARE(prompter_->asked[0].icon, PromptIcon::Error);
      QVERIFY(prompter_->asked[0].text.startsWith(type == kBmpPlain ? "w.bmp: " : "w.gif: "));
      QVERIFY(form.document().modified);
      QVERIFY(form.StatusPanel0->text().isEmpty());
      QVERIFY(form.StatusPanel1->text().isEmpty());
      QVERIFY(QApplication::overrideCursor() == nullptr);
    }
  }

  void saveAsDialog_data() {
    QTest::addColumn<QByteArray>("stored");
    QTest::addColumn<int>("types");
    // The position of the PNG type in the dialog's list, which is the last but one: 5 of 6 or 9 of
    // 10. The type number behind it is kPng in both lists. The types column counts the two PNG
    // entries, the row names do not.
    QTest::addColumn<int>("pngEntry");
    QTest::newRow("four types") << QByteArray() << 6 << 5;
    QTest::newRow("eight types with the extra commands") << QByteArray("ExtraCommand=1\n") << 10 << 9;
  }
  void saveAsDialog() {
    QFETCH(QByteArray, stored);
    QFETCH(int, types);
    QFETCH(int, pngEntry);
    store(stored);
    TMainForm form;
    QVERIFY(form.LoadImage(WriteFile(path("photo.jpg.bmp"), WindowsFile(4, 4, 8))));
    SaveDialogRequest seen;
    int shown = 0;
    Desktop::saveFile = [&](QWidget*, SaveDialogRequest& request) {
      ++shown;
      // The copy is taken before the answer is written into the request, so seen holds what the
      // window offered and not what the dialog chose.
      seen = request;
      request.filterIndex = kBmpRle;
      return dir_->filePath("out.png");
    };
    form.MnSaveas->trigger();
    QCOMPARE(shown, 1);
    QCOMPARE(seen.fileName, path("photo.jpg"));  // the bare name
    QCOMPARE(seen.defaultSuffix, QString("bmp"));
    // Each type adds a description and a pattern, so 6 types split into 12 parts.
    QCOMPARE(seen.filter.split('|').size(), 2 * types);
    QCOMPARE(seen.filter.split('|')[0], QString("Windows BMP(非圧縮)"));
    QCOMPARE(form.saveFilterIndex, int(kBmpRle));
    // The dialog answered out.png with the RLE type. The type decides, and the extension is
    // replaced to fit it.
    QCOMPARE(form.document().name, path("out.bmp"));
    QVERIFY(ReadAll(path("out.bmp")).startsWith("BM"));

    // "上書きセーブ" on a named document saves without the dialog.
    form.SetModified(true);
    // The file exists by now, so the save asks whether to overwrite it.
    prompter_->answers = {PromptAnswer::Ok};
    form.MnSave->trigger();
    QCOMPARE(shown, 1);
    QVERIFY(!form.document().modified);

    // The entry after the JPEG (or GIF) types is type 9; the dialog then
    // opens at that entry again.
    Desktop::saveFile = [&](QWidget*, SaveDialogRequest& request) {
      ++shown;
      seen = request;
      request.filterIndex = pngEntry;
      return dir_->filePath("out.bmp");
    };
    form.MnSaveas->trigger();
    QCOMPARE(seen.filterIndex, 2);  // the RLE entry chosen before
    QCOMPARE(form.saveFilterIndex, int(kPng));
    QCOMPARE(form.document().name, path("out.png"));
    QVERIFY(ReadAll(path("out.png")).startsWith("\x89PNG"));
    // Opened once more only to see that type 9 is turned back into its list position, 5 in the
    // short list.
    form.MnSaveas->trigger();
    QCOMPARE(seen.filterIndex, pngEntry);
  }

  void saveQuestion_data() {
    QTest::addColumn<bool>("dialogChooses");
    QTest::newRow("yes, then the dialog is cancelled") << false;
    QTest::newRow("yes, then a name is chosen") << true;
  }
  void saveQuestion() {
    QFETCH(bool, dialogChooses);
    TMainForm form;
    QVERIFY(form.LoadImage(WriteFile(path("q.bmp"), WindowsFile(4, 4, 8))));
    form.SetModified(true);
    int shown = 0;
    Desktop::saveFile = [&](QWidget*, SaveDialogRequest&) {
      ++shown;
      return dialogChooses ? dir_->filePath("saved.bmp") : QString();
    };
    prompter_->answers = {PromptAnswer::Yes};
    // QueryReplace is true only if the document may be given up. After "yes" that depends on the
    // save: a cancelled dialog gives false, leaves the document modified and writes no file.
    QCOMPARE(form.QueryReplace(), dialogChooses);
    QCOMPARE(shown, 1);  // shown also for a named document
    QCOMPARE(prompter_->asked[0].text, QString("変更されています\r\nセーブしますか？"));
    QCOMPARE(form.document().modified, !dialogChooses);
    QCOMPARE(QFileInfo::exists(path("saved.bmp")), dialogChooses);
  }

  void statusBarShowsActivityAndPercentage() {
    DibImage image = DibImage::create(8, 200, 8);
    std::vector<std::pair<int, QString>> shown;
    // The writer is called without a window. Its callback gets the panel number and the text, and
    // every call is recorded in order.
    QVERIFY(WriteImageFile(path("s.gif"), kGif87a, image, {},
                           [&shown](int panel, const QString& text) { shown.emplace_back(panel, text); }));
    // Makes sure that there is more than the opening text and the two clearing calls, and that the
    // index size - 2 below is valid.
    QVERIFY(shown.size() > 3);
    QCOMPARE(shown.front(), std::make_pair(0, QString("GIF圧縮中...")));
    QVERIFY(std::any_of(shown.begin(), shown.end(), [](const auto& s) { return s.first == 1 && s.second == "100%"; }));
    // The last two calls empty both panels, first the activity and then the percentage, so nothing
    // stays in the status bar after a save.
    QCOMPARE(shown[shown.size() - 2], std::make_pair(0, QString()));
    QCOMPARE(shown.back(), std::make_pair(1, QString()));
  }
};

// The class is declared in this source file, so the moc output has to be included after it for the
// slots to be found.
QTEST_MAIN(SaveCommandTest)
#include "save_command_test.moc"
