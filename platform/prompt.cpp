/*
 * Sends each question and beep to one prompter: the one installed with SetPrompter, or else a
 * message box made on demand. The choice is made anew on every call, so installing or removing a
 * prompter takes effect with the next question. The message box turns the request into Qt's
 * buttons and the pressed one back into an answer; the scripted prompter takes its reply from a
 * queue and opens no window.
 */
#include "platform/prompt.h"

#include <QApplication>
#include <QFontMetrics>
#include <QGridLayout>
#include <QMessageBox>
#include <QSpacerItem>

#include <algorithm>

namespace huetrim {
namespace {

// Room for the title beside the buttons the window manager puts into the
// frame; narrower, the frame cuts the title.
void KeepTitleReadable(QMessageBox& box) {
  constexpr int kFrameButtons = 160;
  QFont font = box.font();
  font.setBold(true);
  const int wanted = QFontMetrics(font).horizontalAdvance(box.windowTitle()) + kFrameButtons;
  // QMessageBox sizes itself to its layout, so the width is forced from inside: an empty item
  // across all columns in a new last row. A bold title 200 pixels wide asks for 360; one of 50
  // asks for 210 and gets the floor of 280.
  if (auto* grid = qobject_cast<QGridLayout*>(box.layout())) {
    grid->addItem(new QSpacerItem(std::max(wanted, 280), 0, QSizePolicy::Minimum, QSizePolicy::Fixed), grid->rowCount(),
                  0, 1, grid->columnCount());
  }
}

class MessageBoxPrompter : public Prompter {
 public:
  PromptAnswer ask(const PromptRequest& request) override {
    QMessageBox box(QApplication::activeWindow());
    box.setWindowTitle(request.caption.isEmpty() ? QApplication::applicationName() : request.caption);
    box.setText(request.text);
    switch (request.icon) {
      case PromptIcon::None:
        box.setIcon(QMessageBox::NoIcon);
        break;
      case PromptIcon::Information:
        box.setIcon(QMessageBox::Information);
        break;
      case PromptIcon::Warning:
        box.setIcon(QMessageBox::Warning);
        break;
      case PromptIcon::Question:
        box.setIcon(QMessageBox::Question);
        break;
      case PromptIcon::Error:
        box.setIcon(QMessageBox::Critical);
        break;
    }
    switch (request.buttons) {
      case PromptButtons::Ok:
        box.setStandardButtons(QMessageBox::Ok);
        break;
      case PromptButtons::OkCancel:
        box.setStandardButtons(QMessageBox::Ok | QMessageBox::Cancel);
        break;
      case PromptButtons::YesNo:
        box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
        break;
      case PromptButtons::YesNoCancel:
        box.setStandardButtons(QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel);
        break;
    }
    // Comes after setStandardButtons, because a default whose button the box does not have yet is
    // ignored. Unset, Qt picks the default itself.
    if (request.defaultAnswer) {
      switch (*request.defaultAnswer) {
        case PromptAnswer::Ok:
          box.setDefaultButton(QMessageBox::Ok);
          break;
        case PromptAnswer::Cancel:
          box.setDefaultButton(QMessageBox::Cancel);
          break;
        case PromptAnswer::Yes:
          box.setDefaultButton(QMessageBox::Yes);
          break;
        case PromptAnswer::No:
          box.setDefaultButton(QMessageBox::No);
          break;
      }
    }
    KeepTitleReadable(box);
    // Escape gives Cancel where the box has it, otherwise No, or Ok when that is the only button.
    switch (box.exec()) {
      case QMessageBox::Yes:
        return PromptAnswer::Yes;
      case QMessageBox::No:
        return PromptAnswer::No;
      case QMessageBox::Cancel:
        return PromptAnswer::Cancel;
      default:
        return PromptAnswer::Ok;
    }
  }
  void beep(BeepKind) override { QApplication::beep(); }
};

MessageBoxPrompter& DefaultPrompter() {
  static MessageBoxPrompter prompter;
  return prompter;
}

// Not owned: whoever installs a prompter must reset this before destroying it, as
// ScriptedPrompter's destructor does.
Prompter* current = nullptr;

}  // namespace

PromptAnswer Prompt(const PromptRequest& request) {
  return (current != nullptr ? *current : static_cast<Prompter&>(DefaultPrompter())).ask(request);
}

void Beep(BeepKind kind) {
  (current != nullptr ? *current : static_cast<Prompter&>(DefaultPrompter())).beep(kind);
}

void SetPrompter(Prompter* prompter) {
  current = prompter;
}

Prompter* CurrentPrompter() {
  return current;
}

PromptAnswer ScriptedPrompter::ask(const PromptRequest& request) {
  asked.push_back(request);
  // A queued answer is returned as it stands, even if the request has no such button, so answers
  // must be queued in the order of the questions.
  if (!answers.empty()) {
    PromptAnswer a = answers.front();
    answers.pop_front();
    return a;
  }
  // defaultAnswer plays no part here: a YesNo question that defaults to No still gets Yes from an
  // empty queue.
  return request.buttons == PromptButtons::YesNo || request.buttons == PromptButtons::YesNoCancel ? PromptAnswer::Yes
                                                                                                  : PromptAnswer::Ok;
}

}  // namespace huetrim
