// The status window of a reduction, driven by callback sequences as the
// engine makes them.
#include "quant/status_form.h"

#include <QCheckBox>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTimer>

using namespace huetrim;

// Each test plays the engine: it takes the form's callback and calls it with phase, position,
// maximum, colours used, colours possible and memory percentage. The answer 0 means go on and 1
// means stop.
class StatusFormTest : public QObject {
  Q_OBJECT

 private slots:
  void formatElapsed_data() {
    QTest::addColumn<qint64>("seconds");
    QTest::addColumn<QString>("text");
    QTest::newRow("59 s") << qint64(59) << "0:59";
    QTest::newRow("3599 s, still minutes and seconds") << qint64(3599) << "59:59";
    // From one hour on the seconds are dropped and the hours padded to two places: 3725 s is 1 h 2
    // min 5 s.
    QTest::newRow("3725 s, hours and minutes") << qint64(3725) << " 1:02";
    QTest::newRow("zero") << qint64(0) << "0:00";
    QTest::newRow("negative counts as zero") << qint64(-7) << "0:00";
    QTest::newRow("100 hours") << qint64(360000) << "100:00";
    // This is 100000000 hours, whose text is cut after eight characters, before the colon is
    // reached. The product needs 64 bits.
    QTest::newRow("cut to 8 characters") << qint64(3600) * 100000000 << "10000000";
  }
  void formatElapsed() {
    QFETCH(qint64, seconds);
    QFETCH(QString, text);
    QCOMPARE(FormatElapsed(seconds), text);
  }

  void possibleColoursText_data() {
    QTest::addColumn<int>("bits");
    QTest::addColumn<QString>("text");
    QTest::newRow("4 bits") << 4 << "4K";
    QTest::newRow("5 bits") << 5 << "32K";
    QTest::newRow("6 bits") << 6 << "256K";
    QTest::newRow("7 bits") << 7 << "2M";
    QTest::newRow("8 bits") << 8 << "16M";
  }
  void possibleColoursText() {
    QFETCH(int, bits);
    QFETCH(QString, text);
    // Three channels of the given bits make 2 to the power of 3 * bits colours, and K and M count
    // in 1024s: 7 bits give 2097152, which is 2M.
    QCOMPARE(PossibleColoursText(1 << (3 * bits)), text);
  }

  // One run as the one-shot reduction reports it.
  void callbackSequenceDrivesRows() {
    TStatusForm form;
    std::int64_t now = 1000;
    // The form reads the test's own variable as its clock, so seconds pass by adding to it and
    // nothing has to wait.
    form.clock = [&now] { return now; };
    ProgressCallback cb = form.Callback();
    QCheckBox* rows[] = {form.CBqcount, form.CBquant2, form.CBAlloc, form.CBTransform};
    for (QCheckBox* row : rows) {
      row->setChecked(true);  // left over from an earlier run
      QVERIFY(!row->isEnabled());
    }

    QCOMPARE(cb(qpStart, 0, 1, 0, 0, 0), 0);
    QVERIFY(form.isVisible());
    QCOMPARE(form.windowTitle(), QString("ステータス"));
    QVERIFY(form.Timer->isActive());
    for (QCheckBox* row : rows) {
      QVERIFY(!row->isChecked());
    }
    QCOMPARE(form.Lblused->text(), QString("使用色数："));
    QCOMPARE(form.Lblmemper->text(), QString("メモリ使用率："));
    QCOMPARE(form.LblTotaltime->text(), QString("合計時間："));

    cb(qpCount, 0, 200, 0, 1 << 21, 0);
    QCOMPARE(form.Gauge->maximum(), 200);
    // The number of colours used is padded to six places and the percentage to three, which keeps
    // the labels from shifting as the figures grow.
    QCOMPARE(form.Lblused->text(), QString("使用色数：     0/2M"));
    QCOMPARE(form.Lblmemper->text(), QString("メモリ使用率：  0%"));
    now += 3;
    cb(qpCount, 40, 200, 1234, 1 << 21, 57);
    QCOMPARE(form.Gauge->value(), 40);
    QCOMPARE(form.Lblused->text(), QString("使用色数：  1234/2M"));
    QCOMPARE(form.Lblmemper->text(), QString("メモリ使用率： 57%"));

    // The running row blinks each second; the times run from the phase and
    // from the start.
    form.TimerTimer();
    // The timer's handler is called by hand here; each call flips the mark of the running row.
    QVERIFY(form.CBqcount->isChecked());
    QCOMPARE(form.Lblnowtime->text(), QString("経過時間：0:03"));
    form.TimerTimer();
    QVERIFY(!form.CBqcount->isChecked());

    // Budget exceeded: counting starts again one bit lower.
    now += 60;
    cb(qpCount, 0, 200, 0, 1 << 18, 0);
    QCOMPARE(form.Gauge->value(), 0);
    QCOMPARE(form.Lblused->text(), QString("使用色数：     0/256K"));
    // A phase that starts again loses its elapsed time, and the label stays bare until the next
    // tick.
    QCOMPARE(form.Lblnowtime->text(), QString("経過時間："));

    now += 5;
    cb(qpSelect, 0, 255, 0, 0, 0);
    // The tick before had left this row unmarked; the start of the next phase marks it for good,
    // whatever the blinking last showed.
    QVERIFY(form.CBqcount->isChecked());
    QCOMPARE(form.Lblused->text(), QString("使用色数：     0/256K"));  // counting figures stay
    form.TimerTimer();
    QVERIFY(form.CBquant2->isChecked());
    QCOMPARE(form.Lblnowtime->text(), QString("経過時間：0:00"));
    // The phase began at this very second, while the total has run since qpStart: 3 + 60 + 5 = 68
    // s.
    QCOMPARE(form.LblTotaltime->text(), QString("合計時間：1:08"));
    form.TimerTimer();
    QVERIFY(!form.CBquant2->isChecked());

    cb(qpAllocate, 0, 0, 0, 0, 0);  // one counter table: maximum 0
    QVERIFY(form.CBquant2->isChecked());
    // A maximum of 0 is raised to 1, so the gauge still has a range.
    QCOMPARE(form.Gauge->maximum(), 1);
    cb(qpConvert, 0, 200, 0, 0, 0);
    QVERIFY(form.CBAlloc->isChecked());
    QVERIFY(!form.CBTransform->isChecked());
    cb(qpConvert, 200, 200, 0, 0, 0);
    QCOMPARE(form.Gauge->value(), 200);

    cb(qpFinish, 0, 1, 0, 0, 0);
    QVERIFY(!form.isVisible());
    QVERIFY(!form.Timer->isActive());
  }

  void stopButtonAndCloseBoxAskToStop_data() {
    QTest::addColumn<bool>("byButton");
    QTest::newRow("中止") << true;
    QTest::newRow("close box") << false;
  }
  void stopButtonAndCloseBoxAskToStop() {
    QFETCH(bool, byButton);
    TStatusForm form;
    ProgressCallback cb = form.Callback();
    QCOMPARE(form.BtnStop->text(), QString("中止"));
    cb(qpStart, 0, 1, 0, 0, 0);
    cb(qpCount, 0, 100, 0, 4096, 0);
    if (byButton) {
      // Clicked while the engine's callback lets events through.
      QTimer::singleShot(0, form.BtnStop, &QPushButton::click);
      // The click is only queued when this call begins. The callback has to process events and
      // look at the request afterwards to answer 1 in the same call.
      QCOMPARE(cb(qpCount, 10, 100, 5, 4096, 1), 1);
    } else {
      form.close();
      // The window was closed between two reports, so the request has to be kept until the engine
      // next calls.
      QCOMPARE(cb(qpCount, 10, 100, 5, 4096, 1), 1);
    }
    QVERIFY(!form.isVisible());
    QVERIFY(form.stopRequested());
    // The next run starts afresh.
    QCOMPARE(cb(qpStart, 0, 1, 0, 0, 0), 0);
    QVERIFY(form.isVisible());
    form.hide();
  }

  void escapeStops() {
    TStatusForm form;
    ProgressCallback cb = form.Callback();
    cb(qpStart, 0, 1, 0, 0, 0);
    QTest::keyClick(&form, Qt::Key_Escape);
    // No callback follows the key, so the request and the hiding must come from the key press
    // itself.
    QVERIFY(form.stopRequested());
    QVERIFY(!form.isVisible());
  }

  // A real run: the window comes and goes, and the answer is 0 throughout.
  void drivesAnEngineRun() {
    TStatusForm form;
    DibImage image = DibImage::create(40, 30, 24);
    {
      DibLock lock(image);
      for (std::size_t i = 0; i < lock.pixelBytes(); ++i) {
        // The product wraps at 256, which gives neighbouring pixels different colours to count and
        // reduce.
        lock.pixels()[i] = static_cast<std::uint8_t>(i * 37);
      }
    }
    int shown = 0;
    // The window is hidden again by the time the reduction returns, so its being visible has to be
    // observed from inside the run.
    connect(&form, &TStatusForm::progressed, [&](int phase, int) {
      if (phase == qpConvert && form.isVisible()) {
        ++shown;
      }
    });
    DibImage result;
    // Success also shows that the callback did not ask to stop, since a stopped reduction returns
    // false.
    QVERIFY(QtsQuantize(image.info(), image.bits(), 8, 6, 256, 4096, false, nullptr, form.Callback(), result));
    QVERIFY(shown > 0);
    QVERIFY(!form.isVisible());
    QVERIFY(form.CBAlloc->isChecked());
  }
};

// Gives main this suite's result in the same form as the preset editor's, so the two can be added.
int RunStatusFormTests(int argc, char** argv) {
  StatusFormTest test;
  return QTest::qExec(&test, argc, argv);
}

#include "status_form_test.moc"
