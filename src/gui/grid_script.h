// The code-page menu of the article grids: it picks the script the grids'
// font is chosen for. It changes only how text is drawn.
#pragma once

#include <QFont>
#include <QString>

#include <vector>

class QMenu;
class QObject;

namespace kestrin::gui {

enum class GridScript { kDefault, kGb2312, kBig5, kShiftJis, kHangeul, kGreek, kTurkish, kVietnamese };

struct GridScriptItem {
  GridScript script;
  const char* label;
};
const std::vector<GridScriptItem>& GridScriptItems();

// A font for the script: the first installed family that writes it, else the
// application's font.
QFont GridFont(GridScript script);

}  // namespace kestrin::gui
