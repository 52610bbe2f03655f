// What the program sets on its QApplication before any window exists.
#pragma once

class QCoreApplication;
class QTranslator;

namespace kestrin::gui {

// Names and version. No display name is set: Qt would append it to every
// window caption ("提示 — Kestrin2 个人版"), and the captions are the
// program's own.
void SetApplicationNames();

// Installs Qt's own Chinese texts (standard buttons, text menus, dialogs)
// from Qt's translations folder. False when qtbase_zh_CN.qm is not there; Qt
// then keeps its English texts. The translator belongs to app.
QTranslator* InstallQtTranslation(QCoreApplication& app);

// The interface is Chinese whatever the system's language: names sort in
// pinyin order and numbers and dates read the Chinese way.
void UseChineseLocale();

}  // namespace kestrin::gui
