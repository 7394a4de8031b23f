// The Qt side of the retouch plug-in host: the items the plug-ins add to the
// "操作(&R)" menu, the "ﾌﾟﾗｸﾞｲﾝについて(&P)" box and what the user is told
// when a command fails.
#pragma once

#include "ops/retouch_host.h"

#include <QString>

#include <functional>

class QMenu;

namespace huetrim {

// Appends the plug-ins' items at the end of menu, in the order of
// host.menu(): a single command as an item of menu itself, the commands of
// any other library in a submenu under its caption (empty for a library
// with no commands). Each item's data() is its global command number (the
// Tag) and its objectName "MnRetouch<number>"; choosing it calls
// onCommand(number). Items whose entry point is missing are disabled.
void FillRetouchMenu(QMenu* menu, const RetouchPlugin& host, std::function<void(int number)> onCommand);

// The text of "ﾌﾟﾗｸﾞｲﾝについて(&P)": importList (the import plug-ins'
// descriptions, CR LF lines) followed by the retouch plug-ins' lines, then
// skippedList (CR LF lines naming the plug-ins not loaded and why), after
// an empty line when there is anything before it.
QString PluginAboutText(const QString& importList, const RetouchPlugin& host, const QString& skippedList = {});

// Shows that text in a message box "ﾌﾟﾗｸﾞｲﾝについて" with an OK button.
void ShowPluginAbout(const QString& importList, const RetouchPlugin& host, const QString& skippedList = {});

// RunRetouchCommand with the hourglass cursor shown for the run; a failure
// is reported with ReportRetouchFailure unless quiet (remote control shows
// nothing). The window commits a successful result to its document: the
// old current image becomes the undo copy, the result the current image.
RetouchResult RunRetouchCommandWithCursor(const RetouchPlugin& host, int number, const DibImage& current,
                                          bool quiet = false);

// Tells the user that a command failed; the image stays as it was. A
// refused image gets a beep; a command that is missing or gave no usable
// image gets a warning box. Does nothing for RetouchError::None.
void ReportRetouchFailure(RetouchError error);

}  // namespace huetrim
