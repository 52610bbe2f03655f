// A second start asks the window that holds the data folder to come forward
// over the local socket in that folder.
#include "gui/window_beacon.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTest>

#include <atomic>
#include <fstream>
#include <thread>

#include "support/temp_dir.h"

namespace kestrin::test {
namespace {

// Asks from another thread, as a second process would, while this thread's
// event loop lets the beacon answer.
bool AskFromAnotherThread(const std::string& folder) {
  std::atomic<int> answer{-1};
  std::thread asker([&] { answer = gui::AskRunningWindowToShow(folder, 3000) ? 1 : 0; });
  for (int i = 0; i < 400 && answer < 0; ++i) QTest::qWait(10);
  asker.join();
  return answer == 1;
}

TEST(WindowBeaconTest, SecondStartBringsTheWindowForward) {
  TempDir dir;
  int shown = 0;
  {
    // A socket file left by a window that was killed does not stop the next.
    std::ofstream(gui::BeaconPath(dir.path())) << "stale";
    gui::WindowBeacon beacon(dir.path(), [&] { ++shown; });
    ASSERT_TRUE(beacon.listening());
    EXPECT_TRUE(AskFromAnotherThread(dir.path()));
    EXPECT_TRUE(AskFromAnotherThread(dir.path()));
    EXPECT_EQ(shown, 2);
  }
  // Once the window has gone nobody answers, and nobody waits long for it.
  EXPECT_FALSE(gui::AskRunningWindowToShow(dir.path(), 3000));
  EXPECT_EQ(shown, 2);
}

TEST(WindowBeaconTest, FolderTooDeepForASocketOnlyRefuses) {
  const std::string deep = "/tmp/" + std::string(120, 'd');
  EXPECT_EQ(gui::BeaconPath(deep), "");
  gui::WindowBeacon beacon(deep, [] {});
  EXPECT_FALSE(beacon.listening());
  EXPECT_FALSE(gui::AskRunningWindowToShow(deep, 100));
}

}  // namespace
}  // namespace kestrin::test
