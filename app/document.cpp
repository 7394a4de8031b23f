/*
 * Moves images between the current and undo places without copying pixels, then refreshes the
 * header record.
 */
#include "app/document.h"

#include <cstring>

namespace huetrim {

void Document::commit(DibImage result) {
  // Must come first, or the old image would be lost to undo.
  undo_ = std::move(current_);
  current_ = std::move(result);
  refreshHeader();
}

void Document::swapUndo() {
  std::swap(current_, undo_);
  refreshHeader();
}

void Document::refreshHeader() {
  // Without an image the record keeps its previous contents.
  if (current_.empty()) {
    return;
  }
  BlockLock info(current_.info());
  if (info && info.size() >= kInfoHeaderSize) {
    std::memcpy(&header_, info.data(), kInfoHeaderSize);
  }
}

}  // namespace huetrim
