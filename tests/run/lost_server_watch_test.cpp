// The window's own server connection after the server went away: one line
// when the loss is noticed, a line for each try that fails with its next
// delay, the connection back in place (a statement held across the outage
// runs again) and a line that says so; nothing at all while it works.
#include "run/reconnect.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "storage/database.h"
#include "support/backend.h"
#include "support/pg_server.h"
#include "support/temp_dir.h"

namespace kestrin::run {
namespace {

using std::chrono::seconds;

TEST(LostServerWatch, ConnectsAgainInPlaceWhenTheServerIsBackOnPostgres) {
  test::TempDir dir;
  const std::string name = test::NewDatabaseName(test::Backend::kPostgres, dir);
  ASSERT_FALSE(name.empty());
  storage::Database db;
  ASSERT_TRUE(db.Open(name)) << db.error();
  ASSERT_TRUE(db.Execute("create table t (n integer); insert into t (n) values (1), (2)")) << db.error();
  // Run twice, so that the server holds it prepared.
  storage::Statement held = db.Prepare("select count(*) from t");
  ASSERT_TRUE(held.Step()) << held.error();
  held.Reset();
  ASSERT_TRUE(held.Step()) << held.error();
  held.Reset();

  std::vector<std::pair<std::string, Colour>> lines;
  LostServerWatch watch({&db}, [&](const std::string& text, Colour colour) { lines.emplace_back(text, colour); });
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(watch.Poll(t0));
  EXPECT_TRUE(lines.empty());

  test::PgServer& server = test::PgServer::Shared();
  ASSERT_TRUE(server.StopFast()) << server.error();
  EXPECT_FALSE(held.Step());
  EXPECT_TRUE(db.connection_lost()) << held.error();
  held.Reset();

  // Noticed: one red line with the next try's delay.
  EXPECT_FALSE(watch.Poll(t0));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].second, Colour::kRed);
  EXPECT_NE(lines[0].first.find("错误：与数据库服务器 " + db.path() + " 的连接已断开（"), std::string::npos)
      << lines[0].first;
  EXPECT_NE(lines[0].first.find("），1秒后重新连接"), std::string::npos) << lines[0].first;
  EXPECT_FALSE(watch.Poll(t0 + std::chrono::milliseconds(900)));  // not yet
  EXPECT_EQ(lines.size(), 1u);
  // The server is still away: the try fails and says when the next is.
  EXPECT_FALSE(watch.Poll(t0 + seconds(1)));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].second, Colour::kRed);
  EXPECT_NE(lines[1].first.find("错误：无法连接数据库服务器 " + db.path() + "（"), std::string::npos) << lines[1].first;
  EXPECT_NE(lines[1].first.find("），2秒后重试"), std::string::npos) << lines[1].first;
  EXPECT_TRUE(watch.waiting());

  ASSERT_TRUE(server.StartAgain()) << server.error();
  EXPECT_FALSE(watch.Poll(t0 + seconds(2)));  // its delay has not run out
  // Each poll takes the connection as far as it goes at once, never
  // waiting: it is back within a few ticks.
  const auto give_up = std::chrono::steady_clock::now() + seconds(10);
  bool back = false;
  while (!(back = watch.Poll(t0 + seconds(3))) && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(back);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2], std::make_pair("提示：已重新连接数据库服务器 " + db.path(), Colour::kGreen));
  EXPECT_FALSE(db.connection_lost());
  EXPECT_FALSE(watch.waiting());
  // The statement held across the outage runs on the new session (prepared
  // there anew), and so does everything else.
  ASSERT_TRUE(held.Step()) << held.error();
  EXPECT_EQ(held.Int(0), 2);
  EXPECT_EQ(db.QueryInt("select count(*) from t"), 2);
  EXPECT_FALSE(watch.Poll(t0 + seconds(60)));
  EXPECT_EQ(lines.size(), 3u);
}

}  // namespace
}  // namespace kestrin::run
