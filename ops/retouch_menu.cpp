/*
 * Builds Qt menu items from the host's menu table and runs commands under a busy cursor.
 * FillRetouchMenu gives each item a handler that passes its number to onCommand.
 * RunRetouchCommandWithCursor checks such a number, calls the host and hands a failure to
 * ReportRetouchFailure. No state is kept here between calls.
 */
#include "ops/retouch_menu.h"

#include "platform/prompt.h"
#include "platform/wait_cursor.h"

#include <QAction>
#include <QApplication>
#include <QMenu>

namespace huetrim {

namespace {

QAction* AddItem(QMenu* parent, const RetouchMenuItem& item, const std::function<void(int)>& onCommand) {
  QAction* action = parent->addAction(QString::fromStdString(item.caption));
  action->setObjectName(QStringLiteral("MnRetouch%1").arg(item.number));
  action->setData(static_cast<int>(item.number));
  action->setEnabled(item.available);
  const int number = item.number;
  // The handler holds its own copies of the callback and the number, because FillRetouchMenu's
  // parameter is gone by the time the user chooses an item. With action as context, the connection
  // ends when the action is deleted.
  QObject::connect(action, &QAction::triggered, action, [onCommand, number] {
    if (onCommand) {
      onCommand(number);
    }
  });
  return action;
}

}  // namespace

void FillRetouchMenu(QMenu* menu, const RetouchPlugin& host, std::function<void(int number)> onCommand) {
  for (const RetouchMenuEntry& entry : host.menu()) {
    if (!entry.submenu) {
      for (const RetouchMenuItem& item : entry.items) {
        AddItem(menu, item, onCommand);
      }
      continue;
    }
    QMenu* sub = menu->addMenu(QString::fromStdString(entry.caption));
    for (const RetouchMenuItem& item : entry.items) {
      AddItem(sub, item, onCommand);
    }
  }
}

QString PluginAboutText(const QString& importList, const RetouchPlugin& host, const QString& skippedList) {
  QString text = importList + QString::fromStdString(host.pluginList());
  if (!skippedList.isEmpty()) {
    if (!text.isEmpty()) {
      // The lines before this end in CR LF already, so one more makes the empty line.
      text += QStringLiteral("\r\n");
    }
    text += skippedList;
  }
  return text;
}

void ShowPluginAbout(const QString& importList, const RetouchPlugin& host, const QString& skippedList) {
  QString text = PluginAboutText(importList, host, skippedList);
  text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  Prompt(PromptIcon::None, text, PromptButtons::Ok,
         QCoreApplication::translate("huetrim::RetouchMenu", "ﾌﾟﾗｸﾞｲﾝについて"));
}

RetouchResult RunRetouchCommandWithCursor(const RetouchPlugin& host, int number, const DibImage& current, bool quiet) {
  RetouchResult result;
  // Tested while number is still an int: the cast below would turn 65537 into 1 and run the first
  // command.
  if (number < 1 || number > host.commandCount()) {
    result.error = RetouchError::NoSuchCommand;
  } else {
    // Lives only for this block, so it is gone before a failure box waits for the user.
    WaitCursor busy;
    result = RunRetouchCommand(host, static_cast<std::uint16_t>(number), current);
  }
  if (!result && !quiet) {
    ReportRetouchFailure(result.error);
  }
  return result;
}

void ReportRetouchFailure(RetouchError error) {
  // There is no default, so a compiler can warn when a new RetouchError is not handled.
  switch (error) {
    case RetouchError::None:
    case RetouchError::NoSuchCommand:
    case RetouchError::NoImage:
      return;
    case RetouchError::Refused:
      Beep(BeepKind::Default);
      return;
    case RetouchError::MissingEntry:
      Prompt(PromptIcon::Warning,
             QCoreApplication::translate("huetrim::RetouchMenu", "ﾌﾟﾗｸﾞｲﾝにこのｺﾏﾝﾄﾞがありません"));
      return;
    case RetouchError::BadResult:
      Prompt(PromptIcon::Warning,
             QCoreApplication::translate("huetrim::RetouchMenu", "ﾌﾟﾗｸﾞｲﾝが正しい画像を返しませんでした"));
      return;
  }
}

}  // namespace huetrim
