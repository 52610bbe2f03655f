// The window tests make one QApplication for the whole program. They run on
// the offscreen platform unless the environment names another one.
#include <gtest/gtest.h>

#include <QApplication>

#include "editors/web_view.h"

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  kestrin::editors::PrepareBrowserEngine();
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
