// The picture on a screen of scale factor 1.5 (the test runs with
// QT_SCALE_FACTOR=1.5): drawn in device pixels, one picture pixel to one
// screen pixel at 100 %, exact multiples above.
#include "app/main_form.h"
#include "fixtures.h"
#include "image/dib_device.h"

#include <QApplication>
#include <QImage>
#include <QPixmap>
#include <QTest>

using namespace huetrim;
using namespace testing_fixtures;

class HiDpiTest : public QObject, private WindowTestFixture {
  Q_OBJECT

 private slots:
  void init() { startTest(); }
  void cleanup() { endTest(); }

  void pictureIsDrawnInDevicePixels_data() {
    QTest::addColumn<int>("zoom");
    QTest::newRow("100 %") << 100;
    QTest::newRow("200 %") << 200;
    QTest::newRow("400 %") << 400;
  }
  void pictureIsDrawnInDevicePixels() {
    QFETCH(int, zoom);
    TMainForm form;
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    QCOMPARE(form.PBox->devicePixelRatioF(), 1.5);
    // Every pixel its own colour: an 8-bit picture whose indices count up.
    QVERIFY(form.LoadImage(WriteFile(path("p.bmp"), WindowsFile(7, 5, 8))));
    for (QAction* item : {form.Mn100, form.Mn200, form.Mn400}) {
      if (item->data().toInt() == zoom) {
        item->trigger();
      }
    }
    const QImage source = DibToDevice(form.document().current()).convertToFormat(QImage::Format_RGB32);
    const int factor = zoom / 100;
    QCOMPARE(form.PBox->deviceSize(), QSize(7 * factor, 5 * factor));
    const QImage shown = form.PBox->grab().toImage().convertToFormat(QImage::Format_RGB32);
    QVERIFY(shown.width() >= 7 * factor && shown.height() >= 5 * factor);
    for (int y = 0; y < 5 * factor; ++y) {
      for (int x = 0; x < 7 * factor; ++x) {
        QVERIFY2(shown.pixel(x, y) == source.pixel(x / factor, y / factor),
                 qPrintable(QString("device pixel %1,%2").arg(x).arg(y)));
      }
    }
  }
};

QTEST_MAIN(HiDpiTest)
#include "hidpi_test.moc"
