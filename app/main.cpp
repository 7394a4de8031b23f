// Hue Trimmer: the program entry.
#include "app/main_form.h"
#include "app/resources.h"
#include "app/splash_window.h"
#include "ops/opt_form.h"
#include "ops/print_form.h"
#include "platform/prompt.h"

#include <QApplication>
#include <QTimer>

#include <exception>

namespace {

// Errors the platform raises inside a command end that command with a
// message instead of ending the program.
class HueTrimmerApplication : public QApplication {
 public:
  using QApplication::QApplication;
  bool notify(QObject* receiver, QEvent* event) override {
    try {
      return QApplication::notify(receiver, event);
    } catch (const std::exception& e) {
      huetrim::Prompt(huetrim::PromptIcon::Error, QString::fromLocal8Bit(e.what()));
    }
    return false;
  }
};

}  // namespace

int main(int argc, char** argv) {
  HueTrimmerApplication app(argc, argv);
  huetrim::InitResources();

  huetrim::TSplashWindow splash;
  splash.show();
  splash.repaint();
  QApplication::processEvents();

  QApplication::setApplicationName(QStringLiteral("Hue Trimmer"));

  huetrim::TMainForm form(&splash);
  huetrim::TOptForm::Install(form);
  huetrim::TPrintForm::Install(form);
  form.show();

  QStringList arguments = QApplication::arguments();
  arguments.removeFirst();
  // The remote-control socket opens with the command line's handling, so a
  // command that comes early finds the controller's handle already known.
  QTimer::singleShot(0, &form, [&form, arguments] {
    form.OpenRemoteChannel();
    form.AppIdle(arguments);
  });
  return QApplication::exec();
}
