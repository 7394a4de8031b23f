// The hourglass cursor for the length of a scope, also when the work inside
// ends early or throws.
#pragma once

#include <QApplication>

namespace huetrim {

class WaitCursor {
 public:
  WaitCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
  ~WaitCursor() { QApplication::restoreOverrideCursor(); }
  WaitCursor(const WaitCursor&) = delete;
  WaitCursor& operator=(const WaitCursor&) = delete;
};

// The normal cursor inside a WaitCursor's reach: for a dialog, or for a
// command that sets its own.
class NormalCursor {
 public:
  NormalCursor() { QApplication::restoreOverrideCursor(); }
  ~NormalCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
  NormalCursor(const NormalCursor&) = delete;
  NormalCursor& operator=(const NormalCursor&) = delete;
};

}  // namespace huetrim
