// The status window and preset editor suites in one program.
#include <QApplication>

int RunStatusFormTests(int argc, char** argv);
int RunPresetFormTests(int argc, char** argv);

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  int failures = RunStatusFormTests(argc, argv);
  failures += RunPresetFormTests(argc, argv);
  return failures;
}
