// Keyboard order of a dialog as the user sees it: Tab visits the controls in
// reading order of the screen (rows from top to bottom, each from left to
// right, a titled group or tab page finished before the next), and enters a
// group of radio buttons at its checked button (the first when none is
// checked); the arrow keys move within the group.
#pragma once

class QWidget;

namespace huetrim {

// Sets window's Tab order from the controls' places; call once its layout
// has given them their places (before it is shown is too early for hidden
// tab pages, which are laid out here first).
void FollowScreenOrder(QWidget* window);

}  // namespace huetrim
