// The window tests make one QApplication for the whole program. They run on
// the offscreen platform unless the environment names another one.
#include <gtest/gtest.h>

#include <QApplication>

#include "editors/web_view.h"

#if defined(__SANITIZE_ADDRESS__)
// Qt WebEngine's Chromium frees some of its own objects with a sized delete
// of another type's size, which AddressSanitizer reports as a mismatch deep
// inside libQt6WebEngineCore. That one check is left to the other test
// programs; every other check stays on for the window tests.
extern "C" const char* __asan_default_options() { return "new_delete_type_mismatch=0"; }
// What the engine, the device monitor it starts and the font cache it fills
// keep until the process ends is theirs, not ours.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libQt6WebEngineCore.so\nleak:libudev.so\nleak:libfontconfig.so\n";
}
#endif

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  kestrin::editors::PrepareBrowserEngine();
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
