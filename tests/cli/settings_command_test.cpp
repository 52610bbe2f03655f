/*
 * Exercises the `settings` subcommand end to end through Cli, with a fresh data folder for each
 * test. It covers the listing, `set` with its checks, and what lands in the single row of the base
 * table. The fixture's Settings builds the argument list, Listing parses the tab-separated output
 * back into a map, and Stored reads a column straight from the database in read-only mode. Each
 * test can then compare what the command printed with what it actually wrote.
 */
#include <gtest/gtest.h>

#include <map>

#include "cli_runner.h"
#include "storage/settings.h"
#include "storage/database.h"
#include "storage/schema.h"
#include "support/temp_dir.h"

namespace kestrin::cli {
namespace {

class SettingsCommandTest : public ::testing::Test {
 protected:
  // Prepends the data folder and the subcommand: {"set","trymax","5"} runs `--data-dir <dir>
  // settings set trymax 5`, and an empty list runs the bare listing.
  CliRun Settings(std::vector<std::string> words) {
    std::vector<std::string> args = {"--data-dir", dir.path(), "settings"};
    args.insert(args.end(), words.begin(), words.end());
    return Cli(args);
  }
  // The listing as name -> value.
  std::map<std::string, std::string> Listing() {
    CliRun r = Settings({});
    EXPECT_EQ(r.rc, 0) << r.err;
    std::map<std::string, std::string> values;
    std::istringstream lines(r.out);
    std::string line;
    std::getline(lines, line);  // header
    while (std::getline(lines, line)) {
      // The name is the text before the first tab and the value is the text between the first and
      // second tab; later columns are dropped, so "trymax\t1\t..." gives trymax -> 1.
      size_t tab = line.find('\t');
      size_t tab2 = line.find('\t', tab + 1);
      values[line.substr(0, tab)] = line.substr(tab + 1, tab2 - tab - 1);
    }
    return values;
  }
  std::string Stored(const std::string& column) {
    storage::Database db;
    EXPECT_TRUE(db.Open(dir.File("KS.db"), storage::Database::Mode::kReadOnly));
    storage::Statement st = db.Prepare("select * from base limit 1");
    EXPECT_TRUE(st.Step());
    // A NULL column comes back as "(null)", so it can be told apart from an empty string.
    return st.IsNull(column) ? "(null)" : st.Text(column);
  }
  test::TempDir dir;
};

// Secrets are stored as typed but shown masked: neither the `set` output nor the listing may
// contain them, while Stored sees the plain values. The settings left untouched show their
// defaults.
TEST_F(SettingsCommandTest, ListsEverySettingWithSecretsMasked) {
  ASSERT_EQ(Settings({"set", "proxypwd", "pr0xy-Pass"}).rc, 0);
  CliRun set = Settings({"set", "librekey", "Key-123-abc"});
  ASSERT_EQ(set.rc, 0) << set.err;
  EXPECT_EQ(set.out.find("Key-123-abc"), std::string::npos);
  auto values = Listing();
  // Every catalog entry must appear in the listing exactly once.
  for (const auto& info : storage::SettingsCatalog()) EXPECT_EQ(values.count(info.name), 1u) << info.name;
  EXPECT_EQ(values["proxypwd"], "******");
  EXPECT_EQ(values["librekey"], "******");
  EXPECT_EQ(values["trymax"], "1");
  EXPECT_EQ(values["librepiece"], "5000");
  EXPECT_EQ(values["downloadmax"], "256");
  EXPECT_EQ(values["libreurl"], "");
  CliRun all = Settings({});
  EXPECT_EQ(all.out.find("pr0xy-Pass"), std::string::npos);
  EXPECT_EQ(all.out.find("Key-123-abc"), std::string::npos);
  EXPECT_EQ(Stored("librekey"), "Key-123-abc");
  EXPECT_EQ(Stored("proxypwd"), "pr0xy-Pass");
}

// The cases run in order on one data folder, each checked right after its own `set`, so a later
// row may overwrite an earlier one (libreurl is set, then emptied). They cover a name in another
// letter case, a value with spaces around it, emptied fields falling back to a stored default,
// "true" stored as 1, a CR LF kept inside a value, and a value that starts with a dash.
TEST_F(SettingsCommandTest, SetChecksTypeAndRangeAndStores) {
  struct Case {
    const char* name;
    const char* value;
    const char* column;  // as stored
    const char* stored;
  } good[] = {
      {"trymax", "99", "trymax", "99"},
      {"TRYMAX", " 3 ", "trymax", "3"},
      {"delaytime", "", "delaytime", "1"},  // an emptied field stores 1
      {"proxyport", "", "proxyport", "80"},
      {"isproxy", "2", "isproxy", "2"},
      {"isauto", "true", "isauto", "1"},
      {"ismini", "0", "ismini", "0"},
      {"libreurl", "http://127.0.0.1:5000", "libreurl", "http://127.0.0.1:5000"},
      {"libreurl", "", "libreurl", ""},
      {"librepiece", "2000", "librepiece", "2000"},
      {"downloadmax", "1024", "downloadmax", "1024"},
      {"downloadmax", "", "downloadmax", "256"},
      {"renderpool", "4", "renderpool", "4"},
      {"proxyURL", "proxy.example", "proxyURL", "proxy.example"},
      {"userAgent", "Agent/1.0\r\nsecond line", "userAgent", "Agent/1.0\r\nsecond line"},
      {"recplansel", ",1,5,", "recplansel", ",1,5,"},
      {"transrule", "<b><%content%></b>", "transrule", "<b><%content%></b>"},
      {"librekey", "-v", "librekey", "-v"},  // a value is never taken for an option
  };
  for (const auto& c : good) {
    CliRun r = Settings({"set", c.name, c.value});
    EXPECT_EQ(r.rc, 0) << c.name << "=" << c.value << ": " << r.err;
    EXPECT_EQ(Stored(c.column), c.stored) << c.name << "=" << c.value;
  }
}

// trymax and proxyURL get known values first. Every bad case must then exit with 2, say why on
// standard error and print nothing on standard output. The checks at the end show that neither
// those values nor isproxy moved.
TEST_F(SettingsCommandTest, UnknownNameOrBadValueChangesNothing) {
  ASSERT_EQ(Settings({"set", "trymax", "5"}).rc, 0);
  ASSERT_EQ(Settings({"set", "proxyURL", "keep.example"}).rc, 0);
  struct Case {
    const char* name;
    std::string value;
    const char* says;
  } bad[] = {
      {"nosuchsetting", "1", "未知的设置项"},
      {"trymax", "0", "1 到 99"},
      {"trymax", "100", "1 到 99"},
      {"trymax", "abc", "整数"},
      {"delaytime", "-1", "0 到 99999"},
      {"proxyport", "100000", "1 到 99999"},
      {"isproxy", "3", "0,2,1"},
      {"isauto", "maybe", "0 或 1"},
      {"proxyURL", std::string(201, 'a'), "200"},
      {"proxyURL", "a\nb", "换行"},
      {"proxyURL", "127.0.0.1:1 --no-proxy-server --remote-debugging-port=18400", "[协议://]主机[:端口]"},
      {"libreurl", "ftp://x", "http://"},
      {"librepiece", "10", "100 到 1000000"},
      {"downloadmax", "0", "1 到 1048576"},
      {"renderpool", "0", "1 到 16"},
      {"recplansel", "1;2", "逗号"},
      {"userAgent", "bad \xff utf8", "UTF-8"},
  };
  for (const auto& c : bad) {
    CliRun r = Settings({"set", c.name, c.value});
    EXPECT_EQ(r.rc, 2) << c.name << "=" << c.value;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << c.name << ": " << r.err;
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(Stored("trymax"), "5");
  EXPECT_EQ(Stored("proxyURL"), "keep.example");
  EXPECT_EQ(Stored("isproxy"), "0");
  // A `set` without a value and an unknown subcommand are refused with the same exit code.
  EXPECT_EQ(Settings({"set", "trymax"}).rc, 2);
  EXPECT_EQ(Settings({"bogus"}).rc, 2);
}

// Reads the values back through LoadSettings into one record rather than column by column.
// transurl and librekey, which are never set here, keep their defaults.
TEST_F(SettingsCommandTest, ChangedSettingsReachTheSettingsRecordAndSurviveShutdown) {
  ASSERT_EQ(Settings({"set", "recplansel", ",7,"}).rc, 0);
  ASSERT_EQ(Settings({"set", "libreurl", "http://127.0.0.1:5000/"}).rc, 0);
  ASSERT_EQ(Settings({"set", "librepiece", "300"}).rc, 0);
  ASSERT_EQ(Settings({"set", "renderpool", "3"}).rc, 0);
  storage::Database db;
  ASSERT_TRUE(db.Open(dir.File("KS.db")));
  storage::TRDATABASE s;
  storage::LoadSettings(db, s);
  EXPECT_EQ(s.recplansel, ",7,");  // not written back by the command's own shutdown
  EXPECT_EQ(s.libreurl, "http://127.0.0.1:5000/");
  EXPECT_EQ(s.librepiece, 300);
  EXPECT_EQ(s.renderpool, 3);
  EXPECT_EQ(s.transurl, storage::kDefaultTransUrl);
  EXPECT_EQ(s.librekey, "");
}

}  // namespace
}  // namespace kestrin::cli
