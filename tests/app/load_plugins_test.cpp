// Opening pictures and archives in the main window through the plug-ins this
// build made: discovery at start, the open dialog's filter, the picture
// formats, the archive chooser, new instances for further members, the
// member parameter, failures and the automatic reduction after a load.
#include "app/desktop.h"
#include "app/main_form.h"
#include "app/settings_store.h"
#include "app/splash_window.h"
#include "files/arc_form.h"
#include "files/plugin_host.h"
#include "fixtures.h"
#include "image/dib_device.h"
#include "platform/prompt.h"
#include "tests/plugins_import/fixtures.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <deque>
#include <functional>
#include <memory>

using namespace huetrim;

namespace {

using Step = std::function<void(TArcForm&)>;

// Plays one step each time the archive chooser is shown, once it is up; a
// chooser shown after the last step is cancelled, so no test can hang on it.
class ChooserScript : public QObject {
 public:
  ChooserScript(TArcForm* form, std::deque<Step> steps) : form_(form), steps_(std::move(steps)) {
    form_->installEventFilter(this);
  }
  ~ChooserScript() override { form_->removeEventFilter(this); }
  ChooserScript(const ChooserScript&) = delete;
  ChooserScript& operator=(const ChooserScript&) = delete;

  int shows = 0;
  bool stuck = false;  // a step did not close the chooser

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == form_ && event->type() == QEvent::Show) {
      ++shows;
      QTimer::singleShot(0, this, [this] {
        if (steps_.empty()) {
          form_->Button2->click();
          return;
        }
        const Step step = std::move(steps_.front());
        steps_.pop_front();
        const int shown = shows;
        step(*form_);
        // A step that left the chooser up fails the test instead of hanging it.
        QTimer::singleShot(0, this, [this, shown] {
          if (form_->isVisible() && shows == shown) {
            stuck = true;
            form_->Button2->click();
          }
        });
      });
    }
    return false;
  }

 private:
  TArcForm* form_;
  std::deque<Step> steps_;
};

// A single click on row, as the user toggles it.
void ClickRow(TArcForm& form, int row) {
  QListWidgetItem* item = form.LBFiles->item(row);
  form.LBFiles->scrollToItem(item);
  QTest::mouseClick(form.LBFiles->viewport(), Qt::LeftButton, {}, form.LBFiles->visualItemRect(item).center());
}

std::vector<int> SelectedRows(const TArcForm& form) {
  std::vector<int> rows;
  for (int i = 0; i < form.LBFiles->count(); ++i) {
    if (form.LBFiles->item(i)->isSelected()) {
      rows.push_back(i);
    }
  }
  return rows;
}

std::int32_t Width(const DibImage& image) {
  DibLock lock(image);
  return lock ? lock.header().biWidth : -1;
}

// Every pixel of the document's picture within tolerance of the expected.
bool SamePicture(const DibImage& image, const QImage& expected, int tolerance, QString& why) {
  const QImage got = DibToDevice(image).convertToFormat(QImage::Format_RGB32);
  const QImage want = expected.convertToFormat(QImage::Format_RGB32);
  if (got.size() != want.size()) {
    why = QStringLiteral("size %1x%2").arg(got.width()).arg(got.height());
    return false;
  }
  for (int y = 0; y < want.height(); ++y) {
    for (int x = 0; x < want.width(); ++x) {
      const QRgb a = got.pixel(x, y);
      const QRgb b = want.pixel(x, y);
      if (std::abs(qRed(a) - qRed(b)) > tolerance || std::abs(qGreen(a) - qGreen(b)) > tolerance ||
          std::abs(qBlue(a) - qBlue(b)) > tolerance) {
        why = QStringLiteral("pixel (%1, %2) is %3, expected %4")
                  .arg(x)
                  .arg(y)
                  .arg(a & 0xFFFFFF, 6, 16, QLatin1Char('0'))
                  .arg(b & 0xFFFFFF, 6, 16, QLatin1Char('0'));
        return false;
      }
    }
  }
  return true;
}

// A file of the conformance bitmaps in the tree.
QByteArray Suite(const char* name) {
  QFile file(QStringLiteral(HUETRIM_SOURCE_DIR "/tests/data/bmpsuite/") + QLatin1String(name));
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QByteArray Png(const QImage& image, int dotsPerMetre = 0) {
  QImage copy = image;
  if (dotsPerMetre > 0) {
    copy.setDotsPerMeterX(dotsPerMetre);
    copy.setDotsPerMeterY(dotsPerMetre);
  }
  return QByteArray::fromStdString(test::Encode(copy, "PNG"));
}

// The members' bytes as the archive writers take them.
std::vector<std::pair<std::string, std::string>> Plain(const std::vector<std::pair<std::string, QByteArray>>& members) {
  std::vector<std::pair<std::string, std::string>> plain;
  for (const auto& [name, data] : members) {
    plain.emplace_back(name, data.toStdString());
  }
  return plain;
}

// An LHA archive of stored members, which libarchive reads but cannot write.
QByteArray Lzh(const std::vector<std::pair<std::string, QByteArray>>& members) {
  return QByteArray::fromStdString(test::LhaBytes(Plain(members)));
}

QByteArray Zip(const std::vector<std::pair<std::string, QByteArray>>& members) {
  return QByteArray::fromStdString(test::ArchiveBytes("zip", "", Plain(members)));
}

// Twenty PNG members in a folder; member k is k + 1 pixels wide.
QByteArray TwentyMembers() {
  std::vector<std::pair<std::string, QByteArray>> members;
  for (int k = 0; k < 20; ++k) {
    members.emplace_back(QStringLiteral("pics/m%1.png").arg(k, 2, 10, QLatin1Char('0')).toStdString(),
                         Png(test::Pattern(k + 1, 3)));
  }
  return Zip(members);
}

}  // namespace

class LoadPluginsTest : public QObject, private testing_fixtures::WindowTestFixture {
  Q_OBJECT

 private:
  QList<QStringList> started_;
  QString write(const QString& name, const QByteArray& bytes) const {
    return testing_fixtures::WriteFile(path(name), bytes);
  }
  static QString self() { return QCoreApplication::applicationFilePath(); }

 private slots:
  void init() {
    startTest();
    started_.clear();
    Desktop::startInstance = [this](const QString& program, const QStringList& arguments) {
      started_.append(QStringList{program} + arguments);
      return true;
    };
    Desktop::openFiles = [](QWidget*, OpenDialogRequest&) { return QStringList{}; };
  }
  void cleanup() { endTest(); }

  void discoveryAtStart() {
    TSplashWindow splash;
    splash.show();
    // The status line repaints at once for every text; record each one.
    QStringList lines;
    struct Recorder : QObject {
      QStringList* lines = nullptr;
      bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint) {
          const QString text = static_cast<QLabel*>(watched)->text();
          if (lines->isEmpty() || lines->back() != text) {
            lines->append(text);
          }
        }
        return false;
      }
    } recorder;
    recorder.lines = &lines;
    splash.Status->installEventFilter(&recorder);
    TMainForm form(&splash);
    splash.Status->removeEventFilter(&recorder);

    const QString filter = form.openFilter;
    // The plug-ins' types between the bitmap entry and "All Files"; then all
    // of them in one entry, where the dialog starts when no choice is stored.
    QVERIFY2(filter.startsWith("Bitmap(1-24bit)|*.bmp;*.rle|"), qPrintable(filter));
    const QString everyPicture = filter.section('|', -1);
    QVERIFY2(filter.contains("|All Files|*.*|すべての画像|*.bmp;*.rle;"), qPrintable(filter));
    for (const char* pattern : {"*.png", "*.jpg", "*.gif", "*.tif", "*.webp", "*.zip"}) {
      QVERIFY2(everyPicture.split(';').contains(pattern), pattern);
    }
    QCOMPARE(form.openFilterIndex, static_cast<int>(filter.count('|') / 2) + 1);
    for (const char* piece : {"|JPEG|*.jpg;*.jpeg;*.jpe;*.jfif|", "|GIF|*.gif|", "|TIFF|*.tif;*.tiff|", "|WebP|*.webp|",
                              "|PNG|*.png|", "|ZIP/7-Zip|*.zip;*.7z|", "|LZH|*.lzh;*.lha|"}) {
      QVERIFY2(filter.contains(QString::fromUtf8(piece)), piece);
    }
    // The open dialog is shown with it.
    OpenDialogRequest seen;
    Desktop::openFiles = [&](QWidget*, OpenDialogRequest& request) {
      seen = request;
      return QStringList{};
    };
    form.MnLoad->trigger();
    QCOMPARE(seen.filter, filter);

    // One description line per plug-in, as the host read them.
    const PluginTable table = DiscoverPlugins("");
    QCOMPARE(form.importPluginList, QString::fromStdString(table.listText));
    QCOMPARE(form.importPluginList.count("\r\n"), 7);
    QVERIFY(form.importPluginList.contains("PNG import plug-in for Hue Trimmer"));
    QVERIFY(form.importPluginList.contains("Archive plug-in for Hue Trimmer"));

    // The splash window names every file type, before the retouch plug-ins.
    const qsizetype png = lines.indexOf("Susie Plug-inのｲﾝｽﾄｰﾙ:PNG");
    QVERIFY2(png >= 0, qPrintable(lines.join(" / ")));
    QVERIFY(lines.contains("Susie Plug-inのｲﾝｽﾄｰﾙ:LZH"));
    qsizetype lastSusie = -1;
    qsizetype firstRetouch = lines.size();
    for (qsizetype i = 0; i < lines.size(); ++i) {
      if (lines[i].startsWith("Susie Plug-in")) {
        lastSusie = i;
      } else if (lines[i].startsWith("Retouch Plug-in") && firstRetouch == lines.size()) {
        firstRetouch = i;
      }
    }
    QVERIFY2(firstRetouch < lines.size(), qPrintable(lines.join(" / ")));
    QVERIFY(lastSusie < firstRetouch);
  }

  void susieDirSetting() {
    // The setting is read before the discovery: a folder without plug-ins
    // leaves the bitmap reader alone, and the text view still works.
    QVERIFY(QDir().mkpath(path("empty")));
    store("SusieDir=" + path("empty").toUtf8() + "/\n");
    TMainForm form;
    QCOMPARE(form.openFilter, QString("Bitmap(1-24bit)|*.bmp;*.rle|All Files|*.*|すべての画像|*.bmp;*.rle"));
    QVERIFY(form.importPluginList.isEmpty());
    QVERIFY(!form.LoadImage(write("a.png", Png(test::Pattern(4, 4)))));
    QVERIFY(!form.LoadImage(write("notes.txt", "text")));
    QVERIFY(!form.Memo->isHidden());
  }

  void threadsSettingReachesThePlugins() {
    // The test plug-in paints its picture with the thread limit it was given:
    // the stored setting at start, then the settings dialog's value.
    QVERIFY(QDir().mkpath(path("fake")));
    QVERIFY(QFile::copy(QStringLiteral(HUETRIM_FAKE_SPI), path("fake/fake.spi")));
    store("SusieDir=" + path("fake").toUtf8() + "/\nThreads=1\n");
    TMainForm form;
    const QString file = write("limit.fake", "FAKEL");
    for (const int threads : {1, 3, 0}) {
      if (threads != 1) {
        form.SetThreads(threads);
      }
      QVERIFY(form.LoadImage(file));
      QCOMPARE(static_cast<int>(DibLock(form.document().current()).row(0)[0]), threads);
    }
  }

  void picturesOpen_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QImage>("expected");  // null: Qt's own decode of the file
    QTest::addColumn<int>("bits");
    QTest::addColumn<int>("tolerance");
    QTest::addColumn<int>("xppm");  // 0: the screen's
    QTest::addColumn<int>("yppm");
    const QImage source = test::Pattern(9, 7);
    QTest::newRow("PNG 72 dpi") << "photo.png" << Png(source, 2835) << QImage() << 24 << 0 << 2834 << 2834;
    QImage dense = source;
    dense.setDotsPerMeterX(3780);
    dense.setDotsPerMeterY(3780);
    QTest::newRow("JPEG 96 dpi") << "photo.jpg" << QByteArray::fromStdString(test::Encode(dense, "JPG", 95)) << QImage()
                                 << 24 << 2 << 3779 << 3779;
    const std::vector<QRgb> palette = {qRgb(0, 0, 0), qRgb(255, 0, 0), qRgb(0, 128, 255), qRgb(250, 250, 250)};
    std::vector<std::uint8_t> indices(9 * 7);
    for (std::size_t i = 0; i < indices.size(); ++i) {
      indices[i] = static_cast<std::uint8_t>((i * 7 / 3) % 4);
    }
    QTest::newRow("GIF, no density") << "anim.gif"
                                     << QByteArray::fromStdString(test::GifBytes(9, 7, palette, indices, -1, 0, false))
                                     << QImage() << 8 << 0 << 0 << 0;
    QTest::newRow("TIFF 300 x 150 dpi") << "scan.tif" << QByteArray::fromStdString(test::TiffBytes(source)) << source
                                        << 24 << 0 << 11811 << 5905;
    QTest::newRow("WebP, no density") << "shot.webp" << QByteArray::fromStdString(test::WebpBytes(source)) << source
                                      << 24 << 0 << 0 << 0;
  }
  void picturesOpen() {
    QFETCH(QString, name);
    QFETCH(QByteArray, bytes);
    QFETCH(QImage, expected);
    QFETCH(int, bits);
    QFETCH(int, tolerance);
    QFETCH(int, xppm);
    QFETCH(int, yppm);
    TMainForm form;
    const QString file = write(name, bytes);
    if (expected.isNull()) {
      expected = QImage(file);
      QVERIFY(!expected.isNull());
    }
    QVERIFY(form.LoadImage(file));
    QCOMPARE(form.document().name, file);
    QVERIFY2(form.windowTitle().startsWith(QStringLiteral("HueTrimmer %1(9x7x%2) ").arg(name).arg(bits)),
             qPrintable(form.windowTitle()));
    QVERIFY(form.MnCopy->isEnabled());
    QVERIFY(form.MnDisp->menuAction()->isEnabled());
    QVERIFY(form.MnRetouch->menuAction()->isEnabled());
    QVERIFY(!form.MnUndo->isEnabled());
    QVERIFY(form.StatusPanel0->text().isEmpty());
    QVERIFY(form.StatusPanel1->text().isEmpty());
    QVERIFY(!form.displayBitmap().isNull());
    QString why;
    QVERIFY2(SamePicture(form.document().current(), expected, tolerance, why), qPrintable(why));

    const std::int32_t screen = form.logicalDpiX() * 10000 / 254;
    const std::int32_t wantX = xppm != 0 ? xppm : screen;
    const std::int32_t wantY = yppm != 0 ? yppm : wantX;
    QCOMPARE(form.document().header().biXPelsPerMeter, wantX);
    QCOMPARE(form.document().header().biYPelsPerMeter, wantY);
    QCOMPARE(form.document().header().biSize, 40u);
    DibLock lock(form.document().current());
    QCOMPARE(lock.header().biXPelsPerMeter, wantX);
    QCOMPARE(lock.header().biYPelsPerMeter, wantY);
  }

  // A bitmap the reader leaves out opens through bmp.spi, as a picture of
  // the model (a 40-byte header, 8 bits with its table).
  void bitmapOutsideTheReaderOpensThroughThePlugins() {
    TMainForm form;
    QVERIFY(form.LoadImage(write("v5.bmp", Suite("g/pal8v5.bmp"))));
    QVERIFY(prompter_->asked.empty());
    QCOMPARE(form.document().header().biSize, 40u);
    QCOMPARE(form.document().header().biBitCount, std::uint16_t{8});
    QCOMPARE(Width(form.document().current()), 127);
    QVERIFY(form.document().name.endsWith("v5.bmp"));
  }

  void failedLoadsKeepThePicture_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("bytes");
    QTest::newRow("no plug-in reads it") << "junk.xyz" << QByteArray(600, '\x11');
    // Only ".bmp" goes to the bitmap reader; no plug-in reads bitmaps.
    QTest::newRow("bitmap named .rle") << "photo.rle" << testing_fixtures::WindowsFile(4, 4, 8);
    QTest::newRow("broken PNG") << "cut.png" << Png(test::Pattern(40, 40)).left(80);
    // Outside the reader's model and not one bmp.spi decodes (Huffman coding).
    QTest::newRow("bitmap nobody reads") << "huff.bmp" << Suite("q/pal1huffmsb.bmp");
    QTest::newRow("empty archive") << "empty.zip" << Zip({});
  }
  void failedLoadsKeepThePicture() {
    QFETCH(QString, name);
    QFETCH(QByteArray, bytes);
    TMainForm form;
    QVERIFY(form.LoadImage(write("first.png", Png(test::Pattern(5, 5)))));
    form.CommitImage(DibFromQImage(test::Pattern(6, 6)));
    QVERIFY(form.MnUndo->isEnabled());
    QVERIFY(!form.LoadImage(write(name, bytes)));
    // No message; the picture stays current and shown, the document has
    // lost its name and its undo copy.
    QVERIFY(prompter_->asked.empty());
    QVERIFY(prompter_->beeps.empty());
    QCOMPARE(Width(form.document().current()), 6);
    QVERIFY(!form.displayBitmap().isNull());
    QVERIFY(form.document().name.isEmpty());
    QVERIFY(!form.document().hasUndo());
    QVERIFY(!form.MnUndo->isEnabled());
    QVERIFY(form.MnCopy->isEnabled());
    QVERIFY(form.Memo->isHidden());
    QVERIFY(form.StatusPanel0->text().isEmpty());
    QVERIFY(form.StatusPanel1->text().isEmpty());
  }

  void archiveOfTwentyMembers() {
    TMainForm form;
    const QString zip = write("many.zip", TwentyMembers());
    {
      ChooserScript script(form.ArcForm, {[](TArcForm& f) {
                             QCOMPARE(f.windowTitle(), QString("アーカイブからロード"));
                             QCOMPARE(f.BtnOk->text(), QString("了解"));
                             QCOMPARE(f.BtnAll->text(), QString("全選択"));
                             QCOMPARE(f.Button2->text(), QString("取消"));
                             QVERIFY(f.BtnOk->isDefault());
                             QCOMPARE(f.LBFiles->count(), 16);  // only the first 16 can be chosen
                             QCOMPARE(f.LBFiles->item(0)->text(), QString("pics/m00.png"));
                             QCOMPARE(f.LBFiles->item(15)->text(), QString("pics/m15.png"));
                             QCOMPARE(f.LBFiles->visualItemRect(f.LBFiles->item(0)).height(), 22);
                             // Single clicks add to the selection; a second click takes one off.
                             for (int row : {7, 2, 9, 5, 9}) {
                               ClickRow(f, row);
                             }
                             QCOMPARE(SelectedRows(f), (std::vector<int>{2, 5, 7}));
                             f.BtnOk->click();
                           }});
      QVERIFY(form.LoadImage(zip));
      QCOMPARE(script.shows, 1);
      // The lowest position opens here, named without its folder; the others
      // go to new instances with the archive and the position.
      QCOMPARE(Width(form.document().current()), 3);
      QCOMPARE(form.document().name, QString("m02.png"));
      QVERIFY2(form.windowTitle().startsWith("HueTrimmer m02.png(3x3x24) "), qPrintable(form.windowTitle()));
      QCOMPARE(started_, (QList<QStringList>{{self(), zip, "/5"}, {self(), zip, "/7"}}));
      QVERIFY(form.StatusPanel0->text().isEmpty());
    }

    // A new instance changes to its own data folder at start, so it is given
    // the archive's full path even when this one was given a relative name.
    started_.clear();
    const QString before = QDir::currentPath();
    QVERIFY(QDir::setCurrent(dir_->path()));
    ChooserScript two(form.ArcForm, {[](TArcForm& f) {
                        ClickRow(f, 0);
                        ClickRow(f, 1);
                        f.BtnOk->click();
                      }});
    const bool opened = form.LoadImage("many.zip");
    QDir::setCurrent(before);
    QVERIFY(opened);
    QCOMPARE(started_, (QList<QStringList>{{self(), QFileInfo(zip).absoluteFilePath(), "/1"}}));
  }

  void chooserButtons() {
    TMainForm form;
    QVERIFY(form.LoadImage(write("first.png", Png(test::Pattern(5, 5)))));
    const QString zip = write("many.zip", TwentyMembers());
    {
      // Select all, clear all, select all again; then cancel.
      ChooserScript script(form.ArcForm, {[](TArcForm& f) {
                                            f.BtnAll->click();
                                            QCOMPARE(SelectedRows(f).size(), std::size_t{16});
                                            QCOMPARE(f.BtnAll->text(), QString("全解除"));
                                            f.BtnAll->click();
                                            QVERIFY(SelectedRows(f).empty());
                                            QCOMPARE(f.BtnAll->text(), QString("全選択"));
                                            f.BtnAll->click();
                                            QCOMPARE(f.BtnAll->text(), QString("全解除"));
                                            f.Button2->click();
                                          },
                                          // Shown again: the button starts over.
                                          [](TArcForm& f) {
                                            QCOMPARE(f.BtnAll->text(), QString("全選択"));
                                            f.BtnAll->click();
                                            f.BtnAll->click();
                                            // Nothing selected and no item with the focus: "了解" beeps
                                            // and the chooser comes back.
                                            f.LBFiles->selectionModel()->clearCurrentIndex();
                                            f.BtnOk->click();
                                          },
                                          // With the focus on an item and nothing selected, that item is taken.
                                          [](TArcForm& f) {
                                            QVERIFY(SelectedRows(f).empty());
                                            f.LBFiles->setCurrentRow(4, QItemSelectionModel::NoUpdate);
                                            f.BtnOk->click();
                                          }});
      QVERIFY(!form.LoadImage(zip));
      QCOMPARE(Width(form.document().current()), 5);  // cancelled: the picture stays
      QVERIFY(!form.displayBitmap().isNull());
      QVERIFY(form.document().name.isEmpty());
      QVERIFY(started_.isEmpty());
      QVERIFY(prompter_->beeps.empty());

      QVERIFY(form.LoadImage(zip));
      QCOMPARE(script.shows, 3);
      QCOMPARE(prompter_->beeps, std::vector<BeepKind>{BeepKind::Exclamation});
      QCOMPARE(form.document().name, QString("m04.png"));
      QVERIFY(started_.isEmpty());
    }

    // A double click opens the member under the mouse.
    ChooserScript twice(form.ArcForm, {[](TArcForm& f) {
                          const QPoint at = f.LBFiles->visualItemRect(f.LBFiles->item(6)).center();
                          QTest::mouseClick(f.LBFiles->viewport(), Qt::LeftButton, {}, at);
                          QTest::mouseDClick(f.LBFiles->viewport(), Qt::LeftButton, {}, at);
                        }});
    QVERIFY(form.LoadImage(zip));
    QVERIFY(!twice.stuck);
    QCOMPARE(form.document().name, QString("m06.png"));
  }

  void archiveMembers_data() {
    QTest::addColumn<QString>("archive");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("row");
    QTest::addColumn<QString>("documentName");  // empty for a text member
    QTest::addColumn<QString>("caption");
    QTest::addColumn<std::uint32_t>("headerSize");
    const QByteArray png = Png(test::Pattern(6, 5));
    const QByteArray text = "第一行\nline two\n";
    QTest::newRow("zip picture") << "a.zip" << Zip({{"notes/readme.txt", text}, {"dir/sub/photo.png", png}}) << 1
                                 << "photo.png"
                                 << "HueTrimmer photo.png(6x5x24) " << 40u;
    QTest::newRow("lzh picture") << "a.lzh" << Lzh({{"readme.txt", text}, {"photo.png", png}}) << 1 << "photo.png"
                                 << "HueTrimmer photo.png(6x5x24) " << 40u;
    QTest::newRow("zip text") << "a.zip" << Zip({{"notes/readme.txt", text}, {"dir/sub/photo.png", png}}) << 0
                              << QString() << "readme.txt" << 0u;
    QTest::newRow("lzh text") << "a.lzh" << Lzh({{"readme.txt", text}, {"photo.png", png}}) << 0 << QString()
                              << "readme.txt" << 0u;
    // No plug-in reads a bitmap: a member falls back to the bitmap reader,
    // which reports the header it was read with.
    QTest::newRow("OS/2 bitmap member") << "b.zip" << Zip({{"old/a.bmp", testing_fixtures::Os2File(8, 2)}}) << 0
                                        << "a.bmp"
                                        << "HueTrimmer a.bmp(8x2x8) " << 12u;
    // An archive inside an archive: one chooser each; the inner one takes a
    // single member, since no new instance could open it.
    QTest::newRow("zip in zip") << "outer.zip"
                                << Zip({{"x.txt", "x"}, {"inner.zip", Zip({{"in/photo.png", png}, {"b.png", png}})}})
                                << 1 << "photo.png"
                                << "HueTrimmer photo.png(6x5x24) " << 40u;
  }
  void archiveMembers() {
    QFETCH(QString, archive);
    QFETCH(QByteArray, bytes);
    QFETCH(int, row);
    QFETCH(QString, documentName);
    QFETCH(QString, caption);
    QFETCH(std::uint32_t, headerSize);
    TMainForm form;
    const QString file = write(archive, bytes);
    const bool nested = archive == "outer.zip";
    bool singleInner = false;
    std::deque<Step> steps{[row](TArcForm& f) {
      ClickRow(f, row);
      f.BtnOk->click();
    }};
    if (nested) {
      steps.push_back([&singleInner](TArcForm& f) {
        singleInner = f.LBFiles->selectionMode() == QAbstractItemView::SingleSelection && !f.BtnAll->isEnabled();
        ClickRow(f, 0);
        f.BtnOk->click();
      });
    }
    ChooserScript script(form.ArcForm, steps);
    const bool picture = !documentName.isEmpty();
    QCOMPARE(form.LoadImage(file), picture);
    QCOMPARE(script.shows, nested ? 2 : 1);
    QCOMPARE(singleInner, nested);
    QVERIFY(started_.isEmpty());
    if (picture) {
      QCOMPARE(form.document().name, documentName);
      QVERIFY2(form.windowTitle().startsWith(caption), qPrintable(form.windowTitle()));
      QCOMPARE(form.document().header().biSize, headerSize);
      QVERIFY(form.Memo->isHidden());
    } else {
      QCOMPARE(form.windowTitle(), caption);
      QVERIFY(!form.Memo->isHidden());
      QCOMPARE(form.Memo->toPlainText(), QString("第一行\nline two\n"));
      QVERIFY(!form.MnCopy->isEnabled());
      QVERIFY(form.document().name.isEmpty());
    }
  }

  void memberParameterOfANewInstance() {
    TMainForm form;
    const QString zip = write("many.zip", TwentyMembers());
    ChooserScript script(form.ArcForm, {});
    form.AppIdle({zip, "/3"});
    QCOMPARE(script.shows, 0);  // no chooser
    QCOMPARE(form.document().name, QString("m03.png"));
    QCOMPARE(Width(form.document().current()), 4);
    // Every later archive of this run takes the same member.
    const QString lzh = write("b.lzh", Lzh({{"a.png", Png(test::Pattern(2, 2))},
                                            {"b.png", Png(test::Pattern(3, 3))},
                                            {"c.png", Png(test::Pattern(4, 4))},
                                            {"d.png", Png(test::Pattern(7, 7))}}));
    QVERIFY(form.LoadImage(lzh));
    QCOMPARE(form.document().name, QString("d.png"));
    QCOMPARE(script.shows, 0);
    // A position beyond the archive's members fails the load.
    QVERIFY(!form.LoadImage(write("short.zip", Zip({{"a.png", Png(test::Pattern(2, 2))}}))));
    QCOMPARE(Width(form.document().current()), 7);
    QCOMPARE(script.shows, 0);
    QVERIFY(started_.isEmpty());
  }

  void memberParameterParsing_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<qint64>("member");
    QTest::newRow("archive /12") << QStringList{"gone.zip", "/12"} << qint64{12};
    QTest::newRow("eight digits read") << QStringList{"gone.zip", "/123456789"} << qint64{12345678};
    QTest::newRow("remote switch") << QStringList{"gone.zip", "/R:1234"} << qint64{-1};
    QTest::newRow("three parameters") << QStringList{"gone.zip", "/3", "other.zip"} << qint64{-1};
    QTest::newRow("alone") << QStringList{"/3"} << qint64{-1};
    QTest::newRow("a second file") << QStringList{"gone.zip", "other.zip"} << qint64{-1};
  }
  void memberParameterParsing() {
    QFETCH(QStringList, arguments);
    QFETCH(qint64, member);
    TMainForm form;
    form.AppIdle(arguments);
    QCOMPARE(static_cast<qint64>(form.archiveMemberParameter), member);
  }

  void automaticReduction() {
    TMainForm form;
    int runs = 0;
    bool releasedDuringRun = false;
    bool normalCursorDuringRun = false;
    QSize boxDuringRun;
    bool reduceCommits = false;
    form.autoQuant = [] { return true; };
    form.runReduce = [&] {
      ++runs;
      releasedDuringRun = form.displayBitmap().isNull();
      normalCursorDuringRun = QApplication::overrideCursor() == nullptr;
      boxDuringRun = form.PBox->size();
      if (reduceCommits) {
        form.CommitImage(DibFromQImage(test::Pattern(2, 2)));
      }
    };
    // A reduction that does not reduce: the loaded picture is shown.
    QVERIFY(form.LoadImage(write("a.png", Png(test::Pattern(12, 10)))));
    QCOMPARE(runs, 1);
    QVERIFY(releasedDuringRun);
    QVERIFY(normalCursorDuringRun);
    QCOMPARE(boxDuringRun, QSize(12, 10));
    QVERIFY(!form.displayBitmap().isNull());
    QCOMPARE(form.displayBitmap().width(), 12);
    QVERIFY(QApplication::overrideCursor() == nullptr);

    // One that does: its result stays shown, with the loaded picture as undo.
    reduceCommits = true;
    QVERIFY(form.LoadImage(
        write("b.gif", QByteArray::fromStdString(test::GifBytes(3, 3, {qRgb(0, 0, 0), qRgb(255, 255, 255)},
                                                                {0, 1, 0, 1, 0, 1, 0, 1, 0}, -1, 0, false)))));
    QCOMPARE(runs, 2);
    QCOMPARE(form.displayBitmap().width(), 2);
    QCOMPARE(Width(form.document().undoCopy()), 3);

    // Not after a text file or a failed load.
    QVERIFY(!form.LoadImage(write("readme.txt", "text")));
    QVERIFY(!form.LoadImage(write("junk.xyz", QByteArray(300, 'j'))));
    QCOMPARE(runs, 2);
  }
};

QTEST_MAIN(LoadPluginsTest)
#include "load_plugins_test.moc"
