// The program's help: help/huetrim.html, installed in
// <prefix>/share/huetrim/help/ (beside the program in the build tree), shown
// in a browser window of our own at one anchor per context number.
#pragma once

#include "app/language.h"

#include <QTextBrowser>

namespace huetrim {

class HelpWindow : public QTextBrowser {
  Q_OBJECT
 public:
  explicit HelpWindow(QWidget* parent);

  // The help file: <program folder>/../share/huetrim/help/huetrim.html when
  // it is there, else the one beside the program. An English interface
  // takes huetrim.en.html from the same folder, and the Japanese guide when
  // there is no English one.
  static QString HelpFile();
  // The same for a program in programDir.
  static QString HelpFileFor(const QString& programDir, Language language = CurrentLanguage());

  // Shows the topic of a context number.
  void ShowContext(int context);
  // Shows the help file from its top, the list of topics.
  void ShowContents();

 private:
  void Open(const QString& anchor);
};

// The help window of the running program, for dialogs that open a topic.
// Does nothing when no main window is there.
void OpenHelp(int context);

}  // namespace huetrim
