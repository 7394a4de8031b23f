/*
 * Holds the Qt implementations behind Desktop's replaceable functions and puts them in place at
 * program start. Both file dialogs follow one path: the request's filter string becomes Qt name
 * filters, the dialog runs modally, and the picked file type goes back into the request. A
 * replacement assigned to a slot stays in force until Reset.
 */
#include "app/desktop.h"

#include "app/language.h"

#include <QFileDialog>
#include <QGuiApplication>
#include <QProcess>

namespace huetrim {
namespace {

QStringList ShowOpenDialog(QWidget* parent, OpenDialogRequest& request) {
  QFileDialog dialog(parent, request.title);
  dialog.setAcceptMode(QFileDialog::AcceptOpen);
  dialog.setFileMode(request.multiple ? QFileDialog::ExistingFiles : QFileDialog::ExistingFile);
  dialog.setOption(QFileDialog::ReadOnly, true);
  dialog.setDefaultSuffix(request.defaultSuffix);
  const QStringList filters = QtNameFilters(request.filter);
  dialog.setNameFilters(filters);
  // Converts the count from 1 to a list position: 2 selects filters.at(1). An index outside the
  // list leaves the dialog's own initial choice.
  if (request.filterIndex >= 1 && request.filterIndex <= filters.size()) {
    dialog.selectNameFilter(filters.at(request.filterIndex - 1));
  }
  // Cancelling returns before the write-back, so filterIndex keeps its old value.
  if (dialog.exec() != QDialog::Accepted) {
    return {};
  }
  const qsizetype chosen = filters.indexOf(dialog.selectedNameFilter());
  // indexOf gives -1 when the selected filter is not in the list; the request then stays as it
  // was.
  if (chosen >= 0) {
    request.filterIndex = static_cast<int>(chosen) + 1;
  }
  return dialog.selectedFiles();
}

QString ShowSaveDialog(QWidget* parent, SaveDialogRequest& request) {
  QFileDialog dialog(parent, request.title);
  dialog.setAcceptMode(QFileDialog::AcceptSave);
  dialog.setFileMode(QFileDialog::AnyFile);
  // Left off, this option would make Qt ask about overwriting on top of the save command's
  // question.
  dialog.setOption(QFileDialog::DontConfirmOverwrite, true);
  dialog.setDefaultSuffix(request.defaultSuffix);
  const QStringList filters = QtNameFilters(request.filter);
  dialog.setNameFilters(filters);
  if (request.filterIndex >= 1 && request.filterIndex <= filters.size()) {
    dialog.selectNameFilter(filters.at(request.filterIndex - 1));
  }
  if (!request.fileName.isEmpty()) {
    dialog.selectFile(request.fileName);
  }
  // The empty check protects front() below, which needs at least one entry.
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) {
    return {};
  }
  const qsizetype chosen = filters.indexOf(dialog.selectedNameFilter());
  if (chosen >= 0) {
    request.filterIndex = static_cast<int>(chosen) + 1;
  }
  return dialog.selectedFiles().front();
}

// The new process outlives this one. The result says only whether it started, not how it ended.
bool StartDetached(const QString& program, const QStringList& arguments) {
  return QProcess::startDetached(program, InstanceArguments(arguments));
}

// Asks for the keyboard state at this moment, where keyboardModifiers() would give the state as of
// the last events received.
Qt::KeyboardModifiers QueryModifiers() {
  return QGuiApplication::queryKeyboardModifiers();
}

}  // namespace

OpenFileChooser Desktop::openFiles = ShowOpenDialog;
SaveFileChooser Desktop::saveFile = ShowSaveDialog;
InstanceStarter Desktop::startInstance = StartDetached;
ModifierQuery Desktop::modifiers = QueryModifiers;

// Must match the initial values above; a slot added to Desktop needs a line in both places.
void Desktop::Reset() {
  openFiles = ShowOpenDialog;
  saveFile = ShowSaveDialog;
  startInstance = StartDetached;
  modifiers = QueryModifiers;
}

}  // namespace huetrim
