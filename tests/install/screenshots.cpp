// huetrim_screenshots: makes the pictures that the repository keeps of the
// program itself, on Qt's offscreen platform, so that they can be made again
// on any machine (scripts/screenshots calls it).
//
//   huetrim_screenshots icons SVG DIR     the icon in the hicolor sizes:
//                                         DIR/NxN/apps/huetrim.png
//   huetrim_screenshots sample OUT.bmp    the sample picture (a painted sunset)
//   huetrim_screenshots windows IMAGE DIR the main window after a reduction of
//                                         IMAGE to 16 dithered colours, the
//                                         status window during it, the settings
//                                         dialog and the help window
#include "app/help_window.h"
#include "app/main_form.h"
#include "app/resources.h"
#include "ops/opt_form.h"
#include "ops/print_form.h"
#include "quant/session.h"
#include "quant/status_form.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QRadialGradient>
#include <QRandomGenerator>
#include <QSvgRenderer>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace {

int Usage() {
  std::fputs(
      "usage: huetrim_screenshots icons SVG DIR | sample OUT.bmp | windows IMAGE DIR\n"
      "(run on the offscreen platform: QT_QPA_PLATFORM=offscreen)\n",
      stderr);
  return 2;
}

bool Save(const QImage& image, const QString& path) {
  if (!image.save(path)) {
    std::fprintf(stderr, "huetrim_screenshots: cannot write %s\n", qPrintable(path));
    return false;
  }
  std::printf("%s\n", qPrintable(path));
  return true;
}

int Icons(const QString& svg, const QString& dir) {
  QSvgRenderer renderer(svg);
  if (!renderer.isValid()) {
    std::fprintf(stderr, "huetrim_screenshots: cannot read %s\n", qPrintable(svg));
    return 1;
  }
  for (const int size : {16, 24, 32, 48, 64, 128, 256}) {
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    renderer.render(&painter);
    painter.end();
    const QString folder = dir + QStringLiteral("/%1x%1/apps").arg(size);
    if (!QDir().mkpath(folder) || !Save(image, folder + QStringLiteral("/huetrim.png"))) {
      return 1;
    }
  }
  return 0;
}

// A sunset over the sea behind two ranges of hills: smooth gradients and a
// few hundred distinct shades, the kind of picture colour reduction is for.
int Sample(const QString& out) {
  const int w = 400;
  const int h = 300;
  QImage image(w, h, QImage::Format_RGB32);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  const int horizon = 178;

  QLinearGradient sky(0, 0, 0, horizon);
  sky.setColorAt(0.0, QColor(28, 34, 92));
  sky.setColorAt(0.45, QColor(120, 64, 142));
  sky.setColorAt(0.75, QColor(236, 110, 96));
  sky.setColorAt(1.0, QColor(255, 196, 112));
  p.fillRect(0, 0, w, horizon, sky);

  const QPointF sun(258, 150);
  QRadialGradient glow(sun, 110);
  glow.setColorAt(0.0, QColor(255, 244, 190, 220));
  glow.setColorAt(0.25, QColor(255, 200, 120, 120));
  glow.setColorAt(1.0, QColor(255, 160, 100, 0));
  p.fillRect(0, 0, w, horizon, glow);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(255, 238, 170));
  p.drawEllipse(sun, 30, 30);

  // Thin clouds lit from below.
  QRandomGenerator random(1998);
  for (int i = 0; i < 9; ++i) {
    const qreal y = 28 + i * 13 + random.bounded(6);
    const qreal x = random.bounded(w) - 60;
    QLinearGradient cloud(0, y - 4, 0, y + 4);
    cloud.setColorAt(0, QColor(90, 60, 130, 150));
    cloud.setColorAt(1, QColor(255, 150, 130, 170));
    p.setBrush(cloud);
    p.drawRoundedRect(QRectF(x, y, 120 + random.bounded(140), 5 + random.bounded(4)), 4, 4);
  }

  // A range of hills: its height above base follows two waves and falls
  // off to nothing from taper on (a shore that ends in the sea).
  auto hills = [&](qreal base, qreal height, qreal phase, qreal taper, const QColor& top, const QColor& bottom) {
    QPainterPath path(QPointF(0, h));
    for (int x = 0; x <= w; x += 4) {
      const qreal wave = 0.65 + 0.35 * (0.6 * std::sin(x / 53.0 + phase) + 0.4 * std::sin(x / 23.0 + 2 * phase));
      const qreal fall = x < taper ? 1.0 : std::max(0.0, 1.0 - (x - taper) / 90.0);
      path.lineTo(x, base - height * wave * fall);
    }
    path.lineTo(w, h);
    path.closeSubpath();
    QLinearGradient fill(0, base - height, 0, h);
    fill.setColorAt(0, top);
    fill.setColorAt(1, bottom);
    p.setBrush(fill);
    p.drawPath(path);
  };
  hills(horizon + 2, 40, 0.7, 90, QColor(104, 66, 116), QColor(54, 38, 84));

  QLinearGradient sea(0, horizon, 0, h);
  sea.setColorAt(0.0, QColor(222, 132, 110));
  sea.setColorAt(0.3, QColor(92, 70, 120));
  sea.setColorAt(1.0, QColor(16, 30, 70));
  p.fillRect(0, horizon, w, h - horizon, sea);
  // The sun's path on the water: short bright strokes, narrower further out.
  for (int y = horizon + 2; y < h; y += 3) {
    const qreal depth = qreal(y - horizon) / (h - horizon);
    const qreal half = 12 + depth * 70;
    for (int k = 0; k < 3; ++k) {
      const qreal x = sun.x() - half + random.bounded(int(2 * half));
      p.setBrush(QColor(255, 220 - int(depth * 90), 150 - int(depth * 60), 200 - int(depth * 120)));
      p.drawRect(QRectF(x, y, 6 + random.bounded(18), 1.5));
    }
  }

  hills(282, 34, 2.1, w, QColor(46, 78, 60), QColor(14, 30, 26));

  // Grass stalks against the light.
  for (int i = 0; i < 140; ++i) {
    const qreal x = random.bounded(w);
    const qreal y = 268 + random.bounded(32);
    p.setPen(QPen(QColor(20 + random.bounded(40), 50 + random.bounded(50), 30 + random.bounded(20)), 1.2));
    p.drawLine(QPointF(x, y), QPointF(x + random.bounded(9) - 4, y - 10 - random.bounded(18)));
  }
  p.end();
  return Save(image.convertToFormat(QImage::Format_RGB888), out) ? 0 : 1;
}

int Windows(const QString& picture, const QString& dir) {
  if (!QDir().mkpath(dir)) {
    return 1;
  }
  // Sixteen colours with dithering, so that the reduction shows.
  const QString config = qEnvironmentVariable("XDG_CONFIG_HOME") + QStringLiteral("/Tessel");
  QFile settings(config + QStringLiteral("/HueTrimmer.conf"));
  if (!QDir().mkpath(config) || !settings.open(QIODevice::WriteOnly) ||
      settings.write("[HueTrimmer]\nOutput=4\nQnum=16\nDither=1\n") < 0) {
    std::fprintf(stderr, "huetrim_screenshots: cannot write the settings\n");
    return 1;
  }
  settings.close();
  huetrim::TMainForm form(nullptr);
  huetrim::TOptForm* settingsDialog = huetrim::TOptForm::Install(form);
  huetrim::TPrintForm::Install(form);
  form.show();
  if (!form.LoadImage(picture)) {
    std::fprintf(stderr, "huetrim_screenshots: cannot open %s\n", qPrintable(picture));
    return 1;
  }
  QApplication::processEvents();

  // The status window is taken while the pixels are being mapped, the last
  // phase, when the other phases' boxes are ticked and the counts shown.
  bool statusTaken = false;
  bool statusSaved = false;
  QObject::connect(form.StatusForm, &huetrim::TStatusForm::progressed, &form, [&](int phase, int position) {
    const QProgressBar* gauge = form.StatusForm->Gauge;
    if (!statusTaken && phase == huetrim::qpConvert && position > 0 && gauge->value() * 5 >= gauge->maximum() * 3) {
      statusTaken = true;
      // Two ticks of the once-a-second timer: the times are shown and the
      // running phase's box is back where it was.
      form.StatusForm->TimerTimer();
      form.StatusForm->TimerTimer();
      statusSaved = Save(form.StatusForm->grab().toImage(), dir + QStringLiteral("/status-window.png"));
    }
  });
  if (!form.MnQuantClick(nullptr)) {
    std::fprintf(stderr, "huetrim_screenshots: the reduction failed\n");
    return 1;
  }
  QApplication::processEvents();
  if (!statusSaved) {
    std::fprintf(stderr, "huetrim_screenshots: the status window was not shown\n");
    return 1;
  }
  if (!Save(form.grab().toImage(), dir + QStringLiteral("/main-window.png"))) {
    return 1;
  }
  // The settings dialog on its first page, and the help window at its topic.
  settingsDialog->show();
  QApplication::processEvents();
  const bool settingsSaved = Save(settingsDialog->grab().toImage(), dir + QStringLiteral("/settings-dialog.png"));
  form.helpWindow()->resize(560, 420);
  form.ShowHelp(0);
  QApplication::processEvents();
  const bool helpSaved = Save(form.helpWindow()->grab().toImage(), dir + QStringLiteral("/help-window.png"));
  settingsDialog->hide();
  return settingsSaved && helpSaved ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // Settings of the user running this are neither read nor changed.
  QTemporaryDir config;
  qputenv("XDG_CONFIG_HOME", config.path().toLocal8Bit());
  QApplication app(argc, argv);
  huetrim::InitResources();
  const QStringList args = QApplication::arguments().mid(1);
  if (args.size() == 3 && args[0] == QLatin1String("icons")) {
    return Icons(args[1], args[2]);
  }
  if (args.size() == 2 && args[0] == QLatin1String("sample")) {
    return Sample(args[1]);
  }
  if (args.size() == 3 && args[0] == QLatin1String("windows")) {
    return Windows(args[1], args[2]);
  }
  return Usage();
}
