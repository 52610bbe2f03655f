// Windows that must fit small screens and large scale factors.
#pragma once

class QScreen;
class QWidget;

namespace kestrin::widgets {

// Shrinks a window that would not fit the free area of `screen` (its own
// screen when null), leaving room for the window frame; never below what its
// explicit minimum allows.
void FitToScreen(QWidget* window, const QScreen* screen = nullptr);

}  // namespace kestrin::widgets
