// The few desktop services the main window uses that tests must be able to
// answer: the open dialog, starting a new instance of the program, and the
// keyboard state. Each is a replaceable function; the defaults use Qt.
#pragma once

#include "platform/name_filters.h"

#include <QString>
#include <QStringList>

#include <functional>

class QWidget;

namespace huetrim {

// What the open dialog is shown with. The filter is in the "Name|pattern|
// Name|pattern" form the program builds it in; filterIndex counts from 1.
struct OpenDialogRequest {
  QString title;
  QString filter;
  int filterIndex = 1;
  QString defaultSuffix;
  bool multiple = true;
};

// The chosen files in the dialog's order (empty when cancelled); the dialog
// writes the file type the user picked back into filterIndex.
using OpenFileChooser = std::function<QStringList(QWidget* parent, OpenDialogRequest& request)>;

// What the save dialog is shown with: the file name it opens with, the
// filter in the "Name|pattern" form and the file type counted from 1.
struct SaveDialogRequest {
  QString title;
  QString filter;
  int filterIndex = 1;
  QString fileName;
  QString defaultSuffix;
};

// The chosen file name (empty when cancelled); the dialog writes the file
// type the user picked back into filterIndex. It asks nothing about an
// existing file: the save command does.
using SaveFileChooser = std::function<QString(QWidget* parent, SaveDialogRequest& request)>;

// Starts program with the given arguments as a list, never through a shell.
using InstanceStarter = std::function<bool(const QString& program, const QStringList& arguments)>;

using ModifierQuery = std::function<Qt::KeyboardModifiers()>;

struct Desktop {
  static OpenFileChooser openFiles;
  static SaveFileChooser saveFile;
  static InstanceStarter startInstance;
  static ModifierQuery modifiers;
  static void Reset();  // back to the Qt services
};

}  // namespace huetrim
