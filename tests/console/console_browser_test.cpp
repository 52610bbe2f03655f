// The console in a real browser (headless Chromium over the DevTools
// protocol): log in, the totals the database holds, a post in doubt settled
// after the question, a plan unticked, a plan's list asked for now, and the
// pages as a person sees them at 1366×768.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "console/console_auth.h"
#include "console/console_fixture.h"
#include "storage/console_store.h"
#include "storage/errflag.h"
#include "storage/list_store.h"
#include "support/chromium.h"

namespace kestrin::console {
namespace {

// Width and height of a PNG file (its IHDR), or {0, 0}.
std::pair<int, int> PngSize(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  unsigned char h[24] = {};
  in.read(reinterpret_cast<char*>(h), sizeof h);
  if (!in || h[1] != 'P' || h[2] != 'N' || h[3] != 'G') return {0, 0};
  auto be = [&](int at) { return (h[at] << 24) | (h[at + 1] << 16) | (h[at + 2] << 8) | h[at + 3]; };
  return {be(16), be(20)};
}

class ConsoleInBrowser : public ::testing::Test, public ConsoleFixture {
 protected:
  void SetUp() override {
    SetUpConsole();
    // Some work done this hour, for the charts.
    ASSERT_TRUE(db.Execute("insert into list (planid, title, link) select 1 + (id % 2), 'more ' || id, "
                           "'http://127.0.0.1:1/m' || id from list"));
    for (int id = 6; id <= 10; ++id)
      ASSERT_TRUE(storage::MarkArticle(db, id, id == 9 ? storage::kErrPost : storage::kErrNone, true, id != 9));
    ASSERT_TRUE(db.Execute("insert into planrun (planid, listlast) values (2, 1700000000)"));
    // Work in hand on two machines: an article and a list step.
    ASSERT_TRUE(db.Execute("update list set claimedby='worker-a/4242~7f3a9c@4026531836/2', "
                           "leaseuntil=cast(strftime('%s','now') as integer)+240 where id=1"));
    ASSERT_TRUE(db.Execute("update planrun set listby='worker-b/1~c81e05@4026532817/1', "
                           "listlease=cast(strftime('%s','now') as integer)+95 where planid=2"));
    ASSERT_TRUE(storage::SaveConsoleSecret(db, "password", HashPassword("浏览器里的密码")));
    ASSERT_TRUE(StartConsole());
    std::string error;
    if (!browser.Start(1366, 768, &error)) GTEST_SKIP() << "chromium: " << error;
    const char* keep = std::getenv("KESTRIN_SCREENSHOT_DIR");
    shots = keep && *keep ? keep : dir.path();
  }
  std::string Text(const std::string& selector) {
    return browser.Eval("(document.querySelector(" + test::JsonQuote(selector) + ")||{}).textContent||''");
  }
  void Shoot(const std::string& file) {
    const std::string path = shots + "/" + file;
    ASSERT_TRUE(browser.Screenshot(path));
    EXPECT_EQ(PngSize(path), std::make_pair(1366, 768)) << path;
  }
  test::Chromium browser;
  std::string shots;
};

TEST_F(ConsoleInBrowser, LogInSeeTheTotalsAndAct) {
  ASSERT_TRUE(browser.Navigate(Url("/")));
  EXPECT_EQ(browser.Eval("location.pathname"), "/login");
  browser.Eval("document.querySelector('input[name=password]').value='错误'");
  ASSERT_TRUE(browser.ClickAndWait("#login"));
  EXPECT_EQ(Text("#notice"), "密码错误，请1秒后再试");
  // The next try only after the wait (200 ms in these tests).
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  browser.Eval("document.querySelector('input[name=password]').value='浏览器里的密码'");
  ASSERT_TRUE(browser.ClickAndWait("#login"));
  ASSERT_EQ(browser.Eval("location.pathname"), "/");
  // The session cookie is out of the page's reach.
  EXPECT_EQ(browser.Eval("document.cookie"), "");

  // The totals are the database's own counts.
  auto count = [&](const char* where) { return std::to_string(db.QueryInt(std::string("select count(*) from list where ") + where).value_or(-1)); };
  EXPECT_EQ(Text("#total-queued"), count("actionflag=0"));
  EXPECT_EQ(Text("#total-posted"), count("postflag<>0"));
  EXPECT_EQ(Text("#total-failed"), count("actionflag<>0 and postflag=0 and errflag not in (0, 11)"));
  EXPECT_EQ(Text("#total-doubt"), count("errflag=11 and postflag=0"));
  EXPECT_EQ(browser.Eval("typeof Chart"), "function");
  EXPECT_EQ(browser.Eval("document.querySelectorAll('canvas').length"), "1");
  EXPECT_EQ(Text("#workers tr:nth-child(2) td:nth-child(3)"), "7f3a9c");
  EXPECT_EQ(Text("#workers tr:nth-child(3) td:nth-child(3)"), "c81e05");
  Shoot("console-overview.png");

  // Settle a post in doubt: the question first, then the row is gone.
  ASSERT_TRUE(browser.Navigate(Url("/doubt")));
  EXPECT_EQ(Text("#doubt-4 td:nth-child(3)"), "<script>alert(\"x\")</script>");
  ASSERT_TRUE(browser.ClickAndWait("#doubt-4 button[name=posted]"));
  EXPECT_NE(Text("#question").find("确定标记为已发布"), std::string::npos);
  EXPECT_EQ(db.QueryInt("select postflag from list where id=4"), 0);
  ASSERT_TRUE(browser.ClickAndWait("#yes"));
  EXPECT_EQ(Text("#notice"), "已标记为已发布");
  EXPECT_EQ(browser.Eval("document.querySelector('#doubt-4') === null"), "true");
  EXPECT_EQ(db.QueryInt("select postflag from list where id=4"), 1);
  EXPECT_EQ(db.QueryInt("select errflag from list where id=4"), 0);

  // Untick plan 1; ask for plan 2's list now.
  ASSERT_TRUE(browser.Navigate(Url("/plans")));
  EXPECT_EQ(Text("#plan-1 td.tick"), "✔");
  ASSERT_TRUE(browser.ClickAndWait("#plan-1 button[name=tick]"));
  EXPECT_EQ(Text("#notice"), "已取消勾选方案");
  EXPECT_EQ(Text("#plan-1 td.tick"), "");
  EXPECT_EQ(storage::StoredTickedPlans(db), ",2");
  ASSERT_TRUE(browser.ClickAndWait("#plan-2 button[name=read]"));
  EXPECT_EQ(Text("#notice"), "已安排立即读取列表");
  EXPECT_EQ(db.QueryInt("select listlast from planrun where planid=2"), 0);
  EXPECT_EQ(browser.Eval("document.querySelectorAll('canvas').length"), "2");
  Shoot("console-plans.png");

  // The articles page finds a title and pages.
  ASSERT_TRUE(browser.Navigate(Url("/articles?title=more")));
  EXPECT_EQ(browser.Eval("document.querySelectorAll('#articles tr').length"), "6");
}

}  // namespace
}  // namespace kestrin::console
