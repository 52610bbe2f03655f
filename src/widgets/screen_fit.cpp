/*
 * Caps a window's size at its screen's free area, less a margin for the frame.
 */
#include "widgets/screen_fit.h"

#include <QScreen>
#include <QWidget>

namespace kestrin::widgets {

void FitToScreen(QWidget* window, const QScreen* screen) {
  if (!screen) screen = window->screen();
  if (!screen) return;
  // The 16 by 48 margin is taken off first. expandedTo comes last, so the explicit minimum size
  // wins over the screen.
  window->resize(window->size()
                     .boundedTo(screen->availableGeometry().size() - QSize(16, 48))
                     .expandedTo(window->minimumSize()));
}

}  // namespace kestrin::widgets
