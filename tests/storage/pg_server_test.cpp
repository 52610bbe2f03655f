#include "support/pg_server.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

namespace kestrin::test {
namespace {

TEST(PgServerTest, GivesEachTestItsOwnDatabaseOnARunningServerNotRunAsRoot) {
  PgServer& server = PgServer::Shared();
  ASSERT_TRUE(server.running()) << server.error();
  const std::string a = server.NewDatabase("first");
  const std::string b = server.NewDatabase("first");
  ASSERT_FALSE(a.empty()) << server.error();
  ASSERT_FALSE(b.empty()) << server.error();
  EXPECT_NE(a, b);
  const std::string name_a = a.substr(a.find("@/") + 2, a.find('?') - a.find("@/") - 2);
  const std::string name_b = b.substr(b.find("@/") + 2, b.find('?') - b.find("@/") - 2);
  ASSERT_TRUE(server.Sql(name_a, "create table only_here (x integer)"));
  std::string out;
  ASSERT_TRUE(server.Sql(name_b, "select count(*) from pg_tables where tablename='only_here'", &out));
  EXPECT_EQ(out, "0");
  // The server's own processes run as a user other than root.
  ASSERT_TRUE(server.Sql("postgres", "select pg_catalog.current_setting('data_directory')", &out));
  struct stat st {};
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  EXPECT_NE(st.st_uid, 0u);
}

}  // namespace
}  // namespace kestrin::test
