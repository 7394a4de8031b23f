// The program's help: help/huetrim.html, installed in
// <prefix>/share/huetrim/help/ (beside the program in the build tree), shown
// in a browser window of our own at one anchor per context number.
//
// The help window is a top-level window of its own, not a child of the main
// window, so that it stays usable while a dialog is open: whenever a modal
// dialog is active, the help window becomes that dialog's transient window,
// which the dialog's modality does not block. F1 in any window of the program
// opens the topic of the control with focus (the nearest "helpContext" number
// or "helpAnchor" name up its parents), else the window's own topic, else the
// contents.
#pragma once

#include "app/language.h"

#include <QPointer>
#include <QTextBrowser>

namespace huetrim {

class HelpWindow : public QTextBrowser {
  Q_OBJECT
 public:
  // A top-level window; owner only names the window help is placed beside
  // when no other window asks. The caller deletes the help window.
  explicit HelpWindow(QWidget* owner = nullptr);
  ~HelpWindow() override;

  // The help file: <program folder>/../share/huetrim/help/huetrim.html when
  // it is there, else the one beside the program. An English interface
  // takes huetrim.en.html from the same folder, and the Japanese guide when
  // there is no English one.
  static QString HelpFile();
  // The same for a program in programDir.
  static QString HelpFileFor(const QString& programDir, Language language = CurrentLanguage());

  // Shows the topic of a context number, its heading at the top.
  void ShowContext(int context);
  // Shows a topic by its anchor name.
  void ShowAnchor(const QString& anchor);
  // Shows the help file from its top, the list of topics.
  void ShowContents();

  // The topic F1 opens for a widget: the nearest "helpContext" number or
  // "helpAnchor" name on it or its parents ("context-N" or the name); empty
  // for the contents.
  static QString TopicFor(const QWidget* widget);

 protected:
  void resizeEvent(QResizeEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void Open(const QString& anchor);
  // Moves the (hidden) window beside caller's frame, on caller's screen.
  void PlaceBeside(const QWidget* caller);
  // Room below the last topic, so that every anchor can scroll to the top.
  void KeepTopicsReachable();
  // Makes the help window the transient window of the active modal dialog,
  // or of nothing when no dialog is modal.
  void FollowModality();

  QPointer<QWidget> owner_;
};

// The help window of the running program, for dialogs that open a topic.
// Does nothing when no main window is there.
void OpenHelp(int context);

}  // namespace huetrim
