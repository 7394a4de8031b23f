// The one place the program asks the user something or beeps.
//
// Forms call Prompt() and Beep(); by default they show a QMessageBox and call
// QApplication::beep(). Tests install a ScriptedPrompter, which answers from a
// queue and records what was asked, so no dialog ever blocks a test.
#pragma once

#include <QString>

#include <deque>
#include <optional>
#include <vector>

namespace huetrim {

enum class PromptIcon { None, Information, Warning, Question, Error };
enum class PromptButtons { Ok, OkCancel, YesNo, YesNoCancel };
enum class PromptAnswer { Ok, Cancel, Yes, No };

struct PromptRequest {
  PromptIcon icon = PromptIcon::Warning;
  QString text;
  PromptButtons buttons = PromptButtons::Ok;
  QString caption;  // empty: the application's title
  // The button Enter presses; unset: the first. Questions whose Yes destroys
  // something default to No.
  std::optional<PromptAnswer> defaultAnswer;
};

// The sound kinds of the platform's message beep.
enum class BeepKind { Default, Asterisk, Exclamation, Hand, Question };

class Prompter {
 public:
  virtual ~Prompter() = default;
  virtual PromptAnswer ask(const PromptRequest& request) = 0;
  virtual void beep(BeepKind kind) = 0;
};

PromptAnswer Prompt(const PromptRequest& request);
inline PromptAnswer Prompt(PromptIcon icon, const QString& text, PromptButtons buttons = PromptButtons::Ok,
                           const QString& caption = {}, std::optional<PromptAnswer> defaultAnswer = std::nullopt) {
  return Prompt(PromptRequest{icon, text, buttons, caption, defaultAnswer});
}
void Beep(BeepKind kind = BeepKind::Default);

// Replaces the prompter for the rest of the run (nullptr restores the
// message boxes). The caller keeps ownership.
void SetPrompter(Prompter* prompter);
// The prompter installed with SetPrompter (nullptr: the message boxes).
Prompter* CurrentPrompter();

// Answers from a queue (Ok, or the first button's answer, when it runs dry)
// and records every request and beep.
class ScriptedPrompter : public Prompter {
 public:
  ScriptedPrompter() { SetPrompter(this); }
  ~ScriptedPrompter() override { SetPrompter(nullptr); }
  ScriptedPrompter(const ScriptedPrompter&) = delete;
  ScriptedPrompter& operator=(const ScriptedPrompter&) = delete;

  PromptAnswer ask(const PromptRequest& request) override;
  void beep(BeepKind kind) override { beeps.push_back(kind); }

  std::deque<PromptAnswer> answers;
  std::vector<PromptRequest> asked;
  std::vector<BeepKind> beeps;
};

}  // namespace huetrim
