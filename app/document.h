// The document the main window holds: the current image, at most one undo
// copy, a copy of the current image's header, the document name and the
// modified flag. It knows nothing of the window; TMainForm shows what it
// holds and keeps the menus in step.
#pragma once

#include "image/dib.h"

#include <QString>

namespace huetrim {

class Document {
 public:
  [[nodiscard]] bool hasImage() const { return !current_.empty(); }
  [[nodiscard]] bool hasUndo() const { return !undo_.empty(); }
  [[nodiscard]] const DibImage& current() const { return current_; }
  [[nodiscard]] DibImage& current() { return current_; }
  [[nodiscard]] const DibImage& undoCopy() const { return undo_; }

  // The 40-byte header record: a copy of the current image's header. After
  // a load its biSize holds the size of the header the file was read with.
  [[nodiscard]] const BitmapInfoHeader& header() const { return header_; }
  [[nodiscard]] BitmapInfoHeader& header() { return header_; }

  QString name;           // empty: untitled
  bool modified = false;  // differs from what was last saved or copied

  // Frees the undo copy, if any.
  void discardUndo() { undo_.reset(); }

  // Makes image the current one and frees the previous current image; the
  // undo copy is left alone (load and paste free it beforehand). The header
  // record is not touched: the caller fills it.
  void replaceCurrent(DibImage image) { current_ = std::move(image); }

  // An operation's result: the old undo copy is freed, the current image
  // becomes the undo copy, the result becomes current and the header record
  // is copied from it.
  void commit(DibImage result);

  // Exchanges the current image and the undo copy and refreshes the header
  // record from the new current image.
  void swapUndo();

  // Copies the current image's 40-byte header into the header record.
  void refreshHeader();

  // Frees both images.
  void clear() {
    current_.reset();
    undo_.reset();
  }

 private:
  DibImage current_;
  DibImage undo_;
  BitmapInfoHeader header_{};
};

}  // namespace huetrim
