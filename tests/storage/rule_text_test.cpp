/*
 * Tests the rule text format from end to end. RuleToText exports one row of rule_c, rule_key or
 * rule_post as a header plus sections whose bodies are Base64 of GBK text. RuleTextFileBytes turns
 * that text into file bytes, RuleTextFromFileBytes reads file bytes back, and TextToRule inserts a
 * new row into a chosen group. Each test builds a fresh database through RuleDb, fills rows with
 * SQL, exports or imports, and compares rows column by column as text through RuleDb::Row and
 * ExpectSameRule. The suites parameterised by backend run on every backend test::AllBackends
 * yields, while the value and hostile-text suites use RuleDb's default SQLite backend.
 */
#include "storage/rule_text.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pattern/base64.h"
#include "pattern/text_codec.h"
#include "storage/database.h"
#include "storage/schema.h"
#include "support/backend.h"
#include "support/temp_dir.h"

namespace kestrin::storage {
namespace {

// Reads a file from the rule-text folder under KESTRIN_FIXTURES_DIR. Callers that compare against
// a fixture first check that what came back is not empty.
std::string Fixture(const std::string& name) {
  return test::ReadFile(std::string(KESTRIN_FIXTURES_DIR) + "/rule-text/" + name);
}

using RowMap = std::map<std::string, std::string, test::NoCaseLess>;

// A fresh database with one group of each kind: 1 cj, 2 key, 3 post, 4 cj.
struct RuleDb {
  // Declared before db, so the folder exists before the database opens in it and is removed only
  // after db is destroyed.
  test::TempDir dir;
  Database db;
  // The groups get ids 1 to 4 only because the database is new, and tests pass those ids as import
  // targets. Ids 1 and 4 are both cj, so a cj rule can move to another group of its own kind.
  explicit RuleDb(test::Backend backend = test::Backend::kSqlite) {
    EXPECT_TRUE(test::OpenNewDatabase(backend, dir, db));
    EXPECT_TRUE(db.Execute(
        "insert into Glist (G_name, g_type) values ('采集组', 'cj'), ('中间组', 'key'),"
        " ('发布组', 'post'), ('另一组', 'cj')"));
  }
  // Every column of a row as text; NULL as "<null>".
  RowMap Row(const char* table, int64_t id) {
    RowMap row;
    // The table name is pasted into the SQL, so only literal table names from this file are passed
    // here.
    Statement st = db.Prepare(std::string("select * from ") + table + " where id=:id");
    st.Bind("id", id);
    // No matching row gives an empty map, so a lookup of a missing row shows up as a size mismatch
    // or an empty value instead of a crash in Step.
    if (!st.Step()) return row;
    for (int i = 0; i < st.ColumnCount(); ++i) {
      const std::string name = st.ColumnName(i);
      // NULL becomes the marker "<null>" so that it stays distinct from an empty string.
      // ExpectSameRule and several checks below rely on telling the two apart.
      row[name] = st.IsNull(name) ? "<null>" : st.Text(i);
    }
    return row;
  }
  // A failed query yields -1 rather than 0, so it cannot pass for an empty table in the
  // before/after count checks.
  int64_t Count(const char* table) { return db.QueryInt(std::string("select count(*) from ") + table).value_or(-1); }
};

// The suites that read and write rules run on both backends.
class RuleTextFormat : public ::testing::TestWithParam<test::Backend> {};
// Each instantiation repeats every TEST_P of its suite once per backend, with BackendCaseName
// naming each case after its backend.
INSTANTIATE_TEST_SUITE_P(Backends, RuleTextFormat, test::AllBackends(), test::BackendCaseName);
class RuleTextHostileTarget : public ::testing::TestWithParam<test::Backend> {};
INSTANTIATE_TEST_SUITE_P(Backends, RuleTextHostileTarget, test::AllBackends(), test::BackendCaseName);
class RuleTextReading : public ::testing::TestWithParam<test::Backend> {};
INSTANTIATE_TEST_SUITE_P(Backends, RuleTextReading, test::AllBackends(), test::BackendCaseName);
class RuleTextRoundTrip : public ::testing::TestWithParam<test::Backend> {};
INSTANTIATE_TEST_SUITE_P(Backends, RuleTextRoundTrip, test::AllBackends(), test::BackendCaseName);

// Every column equal but id and g_id; a NULL may arrive as the empty text.
void ExpectSameRule(const RowMap& a, const RowMap& b) {
  // Same column count first. b.at below still throws if b lacks a column that a has.
  ASSERT_EQ(a.size(), b.size());
  for (const auto& [column, value] : a) {
    // An import always gets a fresh id and the target group's id, so these two columns are
    // expected to differ.
    if (column == "id" || column == "g_id") continue;
    const std::string& other = b.at(column);
    // An empty section can come back either way: a NULL exports as an empty section (see the
    // Urllist check in the 57-byte test), and the import may store it as empty text. So NULL
    // against empty counts as equal.
    if ((value == "<null>" && other.empty()) || (other == "<null>" && value.empty())) continue;
    EXPECT_EQ(value, other) << column;
  }
}

// A fixed generation time makes the header's time line, and so the whole export, match the fixture
// files byte for byte.
constexpr const char* kFixedTime = "2024-05-01 08:30:00";

// The collection rule that tests/fixtures/rule-text/cj-export.txt holds.
void InsertFixtureCj(Database& db) {
  // Id 7 and group 1 are fixed so the export can match cj-export.txt. char(13,10) puts CR LF
  // breaks inside values, and getall is stored as -1, a former true that the import test expects
  // back as 1.
  ASSERT_TRUE(db.Execute(test::TestSql(db, R"sql(
    insert into rule_c (id, name, g_id, Urllist, autolist, Urlautolist, autoliststart, autolistend,
      autostep, RLlist, RLlisttitle, Urlfile, urlattr, sort, getall, getnum, getrandom, len_t, lentl,
      Compresspage, charset, accessdelay, isurlencode, subpageflag, subpagepost, pagesname,
      pagesitem, userpararule, userparaflag, zhengliname, zhengliitem, down, filetype, lgcookies)
    values (7, '新浪新闻', 1, 'http://127.0.0.1/list_1.html' || char(13,10) || 'http://127.0.0.1/list_2.html',
      0, null, '1', '10', 1, '<ul class="news">[列表]<%content%></ul>',
      '<li><a href="<%fileid%>"><%title%></a></li>',
      'http://127.0.0.1/news/<%fileid%>.html?from=list&page=0001', 'src' || char(13,10) || 'href',
      0, -1, null, 0, 4, 200, 0, 0, 0, 1, 0, 0, '文章页',
      '<@文章页@>' || char(13,10) || '标题' || char(13,10) || '正文' || char(13,10) || '<@/文章页@>',
      '<@正文@><div id="body"><%content%></div><@/正文@>', '<@正文@>0,0,0,清理,-1,<@/正文@>', '清理',
      '<@清理@><script<%var%></script><%=%><%~%><br><%=%>' || char(13,10) || '<@/清理@>', 0,
      'jpg' || char(13,10) || 'gif',
      'sid=0123456789abcdef0123456789abcdef; user=kestrin; theme=dark; lang=zh-CN; path=/news; visits=0000000001; ab=1234')
  )sql"))) << db.error();
}

// The publish rule of post-export.txt, with secrets that must not travel.
void InsertFixturePost(Database& db) {
  // Id 5 in group 3, the publish group. FTPpsw, ftpproxypwd and userlist hold values that an
  // export without include_secrets must blank, while FTPuser is meant to travel.
  ASSERT_TRUE(db.Execute(test::TestSql(db, R"sql(
    insert into rule_post (id, name, g_id, URLpost, URLchk, isreply, codepage, URLfile, ymupdir,
      Len_t_s, Len_t_l, Len_c_s, len_c_l, iscut, isubb, iscrlf, ptitle, pcontent, puser, ppsw,
      paralist, para1, userlist, transmod, FTP, FTPserver, FTPport, FTPuser, FTPpsw, FTPpasv,
      pathfile, ftpdelay, ftpisproxy, ftpproxyURL, ftpproxyport, ftpproxyuser, ftpproxypwd,
      isloginpost, postokcode)
    values (5, '论坛发布', 3, 'http://127.0.0.1/post.php', 'http://127.0.0.1/check.php?title=<%title%>',
      0, 936, 'http://127.0.0.1/upload/', 1, 4, 200, 10, 50000, 0, 1, 0, 'subject', 'message',
      'username', 'password', '作者=author' || char(13,10) || '来源=from', 'fid=2&action=post',
      'admin|secret-account', 0, 1, '127.0.0.1', 21, 'upload', 'ftp-secret', 1, '/www/upload', 0, 0,
      '', 80, '', 'proxy-secret', 0, '发表成功')
  )sql"))) << db.error();
}

// Exports a rule and turns it into file bytes. Failures are reported with EXPECT so the caller
// still compares whatever bytes came back.
std::string ExportFileBytes(Database& db, RuleKind kind, int64_t id, bool secrets = false) {
  RuleTextOptions options;
  options.generated_at = kFixedTime;
  options.include_secrets = secrets;
  RuleTextResult text = RuleToText(db, kind, id, options);
  EXPECT_TRUE(text.ok) << text.message;
  std::string bytes, message;
  EXPECT_TRUE(RuleTextFileBytes(text.text, &bytes, &message)) << message;
  return bytes;
}

// The decoded value of a section of a text, for checks of single columns.
std::optional<std::string> SectionValue(const std::string& text, const std::string& column) {
  // Finds the first opening marker exactly as given (a case-sensitive find), cuts the body up to
  // its closing marker, and decodes it. The CR LF around the Base64 lines is accepted because
  // Base64Decode skips whitespace (see the Base64 test). It returns nullopt when the section is
  // absent or the body does not decode.
  const std::string open = "[" + column + "]";
  std::size_t at = text.find(open);
  if (at == std::string::npos) return std::nullopt;
  std::size_t close = text.find("[/" + column + "]", at);
  std::optional<std::string> bytes = pattern::Base64Decode(text.substr(at + open.size(), close - at - open.size()));
  if (!bytes) return std::nullopt;
  return pattern::GbkToUtf8(*bytes);
}

// ------------------------------------------------------------ exact bytes

TEST_P(RuleTextFormat, ExportEqualsTheHandWrittenFileByteForByte) {
  RuleDb t(GetParam());
  InsertFixtureCj(t.db);
  InsertFixturePost(t.db);
  const std::string cj = Fixture("cj-export.txt");
  const std::string post = Fixture("post-export.txt");
  ASSERT_FALSE(cj.empty());
  ASSERT_FALSE(post.empty());
  // The whole export is compared with the hand-written file, so header lines, Base64 line widths,
  // section order and CR LF line ends must all match.
  EXPECT_EQ(ExportFileBytes(t.db, RuleKind::kCj, 7), cj);
  // The FTP password, the proxy password and the accounts are written empty.
  EXPECT_EQ(ExportFileBytes(t.db, RuleKind::kPost, 5), post);
}

// Each listed secret must appear as a section in both exports: empty without include_secrets and
// intact with it.
TEST_P(RuleTextFormat, SecretsTravelOnlyWhenAsked) {
  RuleDb t(GetParam());
  InsertFixturePost(t.db);
  // The cookies of a logged-in session on the target are as good as its password.
  ASSERT_TRUE(t.db.Execute("update rule_post set postcookies='sid=logged-in-session' where id=5"));
  ASSERT_TRUE(t.db.Execute("update rule_post set wppsw='abcd efgh ijkl mnop' where id=5"));
  const struct {
    const char* section;
    const char* value;
  } secrets[] = {{"ftppsw", "ftp-secret"},
                 {"ftpproxypwd", "proxy-secret"},
                 {"userlist", "admin|secret-account"},
                 {"postcookies", "sid=logged-in-session"},
                 {"wppsw", "abcd efgh ijkl mnop"}};
  // Default options. The checks below expect these to leave every secret out.
  RuleTextResult without = RuleToText(t.db, RuleKind::kPost, 5, {});
  ASSERT_TRUE(without.ok) << without.message;
  RuleTextOptions with;
  with.include_secrets = true;
  RuleTextResult text = RuleToText(t.db, RuleKind::kPost, 5, with);
  ASSERT_TRUE(text.ok) << text.message;
  for (const auto& secret : secrets) {
    // The section must still exist and decode to an empty string. An absent section would give
    // nullopt and fail this comparison.
    EXPECT_EQ(SectionValue(without.text, secret.section), "") << secret.section;
    EXPECT_EQ(SectionValue(text.text, secret.section), secret.value) << secret.section;
  }

  // A text without them leaves them empty in the imported rule.
  RuleImportResult imported = TextToRule(t.db, RuleKind::kPost, 3, Fixture("post-export.txt"));
  ASSERT_TRUE(imported.ok) << imported.message;
  auto row = t.Row("rule_post", imported.id);
  EXPECT_EQ(row["FTPpsw"], "");
  EXPECT_EQ(row["ftpproxypwd"], "");
  EXPECT_EQ(row["userlist"], "");
  EXPECT_EQ(row["FTPuser"], "upload");
}

TEST_P(RuleTextFormat, HandWrittenFilesImport) {
  RuleDb t(GetParam());
  InsertFixtureCj(t.db);
  std::string message;
  // Turns the file's bytes into text. The header line "# KS…" is what RuleTextHeaderKind reads the
  // kind from.
  std::optional<std::string> text = RuleTextFromFileBytes(Fixture("cj-export.txt"), &message);
  ASSERT_TRUE(text) << message;
  EXPECT_EQ(RuleTextHeaderKind(*text), RuleKind::kCj);
  RuleImportResult imported = TextToRule(t.db, RuleKind::kCj, 4, *text);
  ASSERT_TRUE(imported.ok) << imported.message;
  EXPECT_EQ(imported.name, "新浪新闻");
  // 48 sections imported, one per column of rule_c apart from id and g_id.
  EXPECT_EQ(imported.sections, 48);  // every column but id and g_id
  auto row = t.Row("rule_c", imported.id);
  EXPECT_EQ(row["g_id"], "4");  // the target group, not the text's
  EXPECT_EQ(row["getall"], "1");  // a stored -1 arrives as true
  // The source row still holds -1 while the import holds 1, so the source is set to 1 before the
  // column-by-column comparison.
  ASSERT_TRUE(t.db.Execute("update rule_c set getall=1 where id=7"));
  ExpectSameRule(t.Row("rule_c", 7), row);

  // Capitals and mixed case in the markers, other order, LF line ends,
  // indented Base64 of another width, an unknown section, no header.
  text = RuleTextFromFileBytes(Fixture("key-handwritten.txt"), &message);
  ASSERT_TRUE(text) << message;
  // A text without the header line has no kind of its own, and the caller's kind decides.
  EXPECT_EQ(RuleTextHeaderKind(*text), std::nullopt);
  imported = TextToRule(t.db, RuleKind::kKey, 2, *text);
  ASSERT_TRUE(imported.ok) << imported.message;
  // The sections counted are the seven checked below; the unknown section in the file is not
  // counted.
  EXPECT_EQ(imported.sections, 7);
  row = t.Row("rule_key", imported.id);
  EXPECT_EQ(row["name"], "手写中间规则");
  EXPECT_EQ(row["g_id"], "2");
  EXPECT_EQ(row["Synword"], "电脑=计算机\r\n手机=移动电话");
  EXPECT_EQ(row["key_title"], "新闻\r\n体育");
  // The value holds a literal closing marker "[/mg_content]". Since section bodies are Base64,
  // text inside a value can never end its section.
  EXPECT_EQ(row["mg_content"], "[违禁]\r\n<%~%>\r\n[/mg_content]");
  EXPECT_EQ(row["imgmark"], "1");
  EXPECT_EQ(row["imgwz"], "3");
  EXPECT_EQ(row["logow"], "1.5");
  // Columns the text leaves out keep the new row's defaults.
  EXPECT_EQ(row["key_content"], "");
  // imgalpha is absent from the text and has no column default, so it stays NULL, unlike
  // key_content, which gets its default.
  EXPECT_EQ(row["imgalpha"], "<null>");
}

// ------------------------------------------------------------ round trips

// Every column of every kind filled with a value of its type, exported and
// imported into another group: all columns come back equal.
TEST_P(RuleTextRoundTrip, EveryColumnOfEveryKind) {
  RuleDb t(GetParam());
  struct Kind {
    RuleKind kind;
    const char* table;
    int64_t group, other_group;
  };
  // rule_key and rule_post have only one group each (2 and 3), so those kinds import back into
  // their own group. Only cj moves from group 1 to group 4.
  for (const Kind& k : {Kind{RuleKind::kCj, "rule_c", 1, 4}, Kind{RuleKind::kKey, "rule_key", 2, 2},
                        Kind{RuleKind::kPost, "rule_post", 3, 3}}) {
    SCOPED_TRACE(k.table);
    // One row, then every column set by its declared type.
    ASSERT_TRUE(t.db.Execute(std::string("insert into ") + k.table + " (name, g_id) values ('x', " +
                             std::to_string(k.group) + ")"));
    const int64_t id = t.db.LastInsertId();
    // The column names and declared types drive the value written to each column, so columns added
    // to a table are covered without editing this test.
    Statement info = t.db.Prepare(std::string("select name, type from pragma_table_info('") + k.table + "')");
    int n = 0;
    while (info.Step()) {
      const std::string column = info.Text(0), type = info.Text(1);
      if (column == "id" || column == "g_id") continue;
      // n gives every column a distinct value. For example, the 3rd such column of type INTEGER
      // gets 3*37-500 = -389, BOOLEAN alternates 1 and 0, REAL gets 0.1*n, and text gets brackets,
      // markers, a CR LF, non-ASCII characters and n letters z.
      ++n;
      Statement set = t.db.Prepare(std::string("update ") + k.table + " set \"" + column + "\"=:v where id=:id");
      set.Bind("id", id);
      if (type == "BOOLEAN")
        set.Bind("v", n % 2 ? int64_t{1} : int64_t{0});
      else if (type == "INTEGER")
        set.Bind("v", int64_t{n * 37 - 500});
      else if (type == "REAL")
        set.Bind("v", 0.1 * n);
      else if (column == "name")
        set.Bind("v", "名称[x]<%content%>");
      else
        set.Bind("v", "「" + column + "」[x]<%content%>\r\n第二行 <@a@>" + std::string(n, 'z'));
      ASSERT_TRUE(set.Exec()) << column << ": " << set.error();
    }
    // Secrets are included so that every column, passwords too, must come back equal.
    RuleTextResult text = RuleToText(t.db, k.kind, id, {true, kFixedTime});
    ASSERT_TRUE(text.ok) << text.message;
    RuleImportResult back = TextToRule(t.db, k.kind, k.other_group, text.text);
    ASSERT_TRUE(back.ok) << back.message;
    ExpectSameRule(t.Row(k.table, id), t.Row(k.table, back.id));
    EXPECT_EQ(t.Row(k.table, back.id)["g_id"], std::to_string(k.other_group));

    // The file form reads back to the same text.
    std::string bytes, message;
    ASSERT_TRUE(RuleTextFileBytes(text.text, &bytes, &message));
    // The file form ends with a CR LF that the text lacks, which is why reading the bytes back
    // gives text plus "\r\n".
    EXPECT_EQ(RuleTextFromFileBytes(bytes, &message).value_or(""), text.text + "\r\n");
  }
}

// The render columns travel when a rule uses them; a rule that leaves them at
// their defaults exports as rules always did.
TEST(RuleTextRoundTrip, RenderColumnsTravelOnlyWhenSet) {
  RuleDb t;
  ASSERT_TRUE(t.db.Execute("insert into rule_c (name, g_id) values ('plain', 1)"));
  const int64_t plain = t.db.LastInsertId();
  RuleTextResult text = RuleToText(t.db, RuleKind::kCj, plain, {true, kFixedTime});
  ASSERT_TRUE(text.ok) << text.message;
  // With the render columns at their defaults, no section starting with "[render" is written at
  // all.
  EXPECT_EQ(text.text.find("[render"), std::string::npos);

  // Only renderpage, renderwait and rendertime differ from their defaults. Sections are written
  // per column, so renderlist stays out.
  ASSERT_TRUE(t.db.Execute("insert into rule_c (name, g_id, renderpage, renderwait, rendertime) "
                           "values ('rendered', 1, 1, '#c .item', 45)"));
  const int64_t rendered = t.db.LastInsertId();
  text = RuleToText(t.db, RuleKind::kCj, rendered, {true, kFixedTime});
  ASSERT_TRUE(text.ok) << text.message;
  for (const char* section : {"[renderpage]", "[renderwait]", "[rendertime]"})
    EXPECT_NE(text.text.find(section), std::string::npos) << section;
  EXPECT_EQ(text.text.find("[renderlist]"), std::string::npos);
  RuleImportResult back = TextToRule(t.db, RuleKind::kCj, 1, text.text);
  ASSERT_TRUE(back.ok) << back.message;
  ExpectSameRule(t.Row("rule_c", rendered), t.Row("rule_c", back.id));
  EXPECT_EQ(t.Row("rule_c", back.id)["renderwait"], "#c .item");
  // rendersettle was not exported, so the imported row takes the column default, 500.
  EXPECT_EQ(t.Row("rule_c", back.id)["rendersettle"], "500");
}

struct ValueCase {
  std::string name;
  std::string value;
};

class RuleTextValues : public testing::TestWithParam<ValueCase> {};

// Values at the line boundaries of the encoding and values that look like the
// format itself travel unchanged through a text column and the name.
TEST_P(RuleTextValues, TravelUnchanged) {
  RuleDb t;
  Statement ins = t.db.Prepare("insert into rule_c (name, g_id, RLlisttitle) values (:n, 1, :v)");
  // Bind returns the statement, so the two binds chain.
  ins.Bind("n", "r").Bind("v", GetParam().value);
  ASSERT_TRUE(ins.Exec());
  const int64_t id = t.db.LastInsertId();
  RuleTextResult text = RuleToText(t.db, RuleKind::kCj, id);
  ASSERT_TRUE(text.ok) << text.message;
  RuleImportResult back = TextToRule(t.db, RuleKind::kCj, 1, text.text);
  ASSERT_TRUE(back.ok) << back.message;
  // An exact comparison: the Empty case needs the import to store an empty string, not NULL, since
  // Row would show NULL as "<null>".
  EXPECT_EQ(t.Row("rule_c", back.id)["RLlisttitle"], GetParam().value);
}

// 57 input bytes make exactly one 76-character Base64 line (57/3*4 = 76), so 56, 57 and 58 sit on
// either side of that edge and 114 fills two lines. The later cases mimic markers, brackets and
// Base64 itself to show that values are never read as the format.
INSTANTIATE_TEST_SUITE_P(
    Values, RuleTextValues,
    testing::Values(ValueCase{"Empty", ""}, ValueCase{"OneByte", "a"}, ValueCase{"TwoBytes", "ab"},
                    ValueCase{"FiftySixBytes", std::string(56, 'q')},
                    ValueCase{"FiftySevenBytes", std::string(57, 'q')},
                    ValueCase{"FiftyEightBytes", std::string(58, 'q')},
                    ValueCase{"TwoFullLines", std::string(114, 'w')},
                    ValueCase{"LineBreaks", "a\r\nb\nc\r\r\n\r\n"},
                    ValueCase{"LeadingAndTrailingBlanks", "  \t x \r\n"},
                    ValueCase{"Brackets", "[rllisttitle]x[/rllisttitle][/name][g_id]"},
                    ValueCase{"Markers", "<%~%><%=%><@x@><%content%><%var%>#-0-##-^-#"},
                    ValueCase{"Chinese", "标题：<%title%>【】“”，。"},
                    ValueCase{"Base64Looking", "QUJD\r\n===="}),
    [](const testing::TestParamInfo<ValueCase>& i) { return i.param.name; });

TEST_P(RuleTextRoundTrip, FiftySevenBytesFillOneLineAndLeaveAnEmptyOne) {
  RuleDb t(GetParam());
  Statement ins = t.db.Prepare("insert into rule_c (name, g_id, RLlist) values ('r', 1, :v)");
  ins.Bind("v", std::string(57, 'a'));
  ASSERT_TRUE(ins.Exec());
  RuleTextResult text = RuleToText(t.db, RuleKind::kCj, t.db.LastInsertId());
  ASSERT_TRUE(text.ok);
  // 57 'a' bytes encode to exactly 76 characters, one full line.
  const std::string encoded = pattern::Base64Encode(std::string(57, 'a'));
  ASSERT_EQ(encoded.size(), 76u);
  // A full last line is followed by its own CR LF and then the section's closing line break, which
  // leaves one empty line before [/rllist].
  EXPECT_NE(text.text.find("[rllist]\r\n" + encoded + "\r\n\r\n[/rllist]"), std::string::npos);
  // Urllist was never set, so it is NULL, and a NULL exports as a section holding one empty line.
  EXPECT_NE(text.text.find("[urllist]\r\n\r\n[/urllist]"), std::string::npos);  // NULL: empty line
  EXPECT_TRUE(text.text.starts_with("# KS采集规则文本\r\n# 采集规则名称：r\r\n# 版本号：2.2.4\r\n# 生成时间："));
  // The text ends with the last section's closing marker and no line break; the file form adds the
  // final CR LF.
  EXPECT_TRUE(text.text.ends_with("[/lgcookies]"));
}

TEST_P(RuleTextRoundTrip, NonGbkCharacterRefusesExportWithItsColumn) {
  RuleDb t(GetParam());
  // The emoji has no GBK form, so the export is refused and the message names the column in its
  // schema spelling, RLlist.
  ASSERT_TRUE(t.db.Execute("insert into rule_c (name, g_id, RLlist) values ('表情', 1, 'smile 😀')"));
  RuleTextResult text = RuleToText(t.db, RuleKind::kCj, t.db.LastInsertId());
  EXPECT_FALSE(text.ok);
  EXPECT_NE(text.message.find("[RLlist]"), std::string::npos) << text.message;
  // An id with no row gives the not-found message instead of an empty text.
  EXPECT_EQ(RuleToText(t.db, RuleKind::kCj, 999).message, "未找到该采集规则");
}

// ------------------------------------------------------------ hostile texts

std::string Section(const std::string& column, const std::string& raw) {
  // Builds a well-formed section: opening line, Base64 lines from Base64EncodeLines, then the
  // closing line with CR LF.
  return "[" + column + "]\r\n" + pattern::Base64EncodeLines(raw) + "\r\n[/" + column + "]\r\n";
}

struct HostileCase {
  std::string name;
  std::string text;
  std::string message;  // part of the expected message
};

class RuleTextHostile : public testing::TestWithParam<HostileCase> {};

TEST_P(RuleTextHostile, ClearMessageAndNothingWritten) {
  RuleDb t;
  InsertFixtureCj(t.db);
  // Rule and group counts taken before the import. A refused text must leave both unchanged, so no
  // partial row or new group is written.
  const int64_t before = t.Count("rule_c"), groups = t.Count("Glist");
  RuleImportResult r = TextToRule(t.db, RuleKind::kCj, 1, GetParam().text);
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.message.find(GetParam().message), std::string::npos) << r.message;
  EXPECT_EQ(t.Count("rule_c"), before);
  EXPECT_EQ(t.Count("Glist"), groups);
}

// A valid name section comes first so that each failure comes from the section under test, not
// from a missing name.
const std::string kGoodName = Section("name", "good");

// BigSection's 9u<<20 is 9 MiB of 'A', over a per-section limit, and HundredMegabytes' 100u<<20 is
// 100 MiB, over the limit for the whole text. 99999999999 is refused although it would fit in 64
// bits.
INSTANTIATE_TEST_SUITE_P(
    Texts, RuleTextHostile,
    testing::Values(
        HostileCase{"NotBase64", kGoodName + "[rllist]\r\n这不是Base64!\r\n[/rllist]", "[rllist]段不是有效的Base64编码"},
        HostileCase{"DataAfterFill", kGoodName + "[rllist]\r\nQQ==QUJD\r\n[/rllist]", "不是有效的Base64编码"},
        HostileCase{"NotGbk", kGoodName + Section("rllist", "\xFF\xFF\x81"), "[rllist]段解码后不是GBK文本"},
        HostileCase{"NulByte", kGoodName + Section("rllist", std::string("a\0b", 3)), "不是GBK文本"},
        HostileCase{"NameOfControlCharacters", Section("name", "\x1b[31m\x01\x02\r\n"), "规则名称含有控制字符"},
        HostileCase{"NameTooLong", Section("name", std::string(300, 'n')), "规则名称过长"},
        HostileCase{"NameOfBlanks", Section("name", "   "), "规则名称为空"},
        HostileCase{"NameOfFullWidthBlanks", Section("name", "\xA1\xA1 \xA1\xA1"), "规则名称为空"},  // GBK U+3000
        HostileCase{"NameEmpty", "[name]\r\n\r\n[/name]\r\n", "规则名称为空"},
        // A text cut short: its last section never closes.
        HostileCase{"UnterminatedLastSection", kGoodName + "[rllist]\r\n" + pattern::Base64Encode("y"),
                    "[rllist]段没有结束行[/rllist]"},
        HostileCase{"NumberColumn", kGoodName + Section("autostep", "12abc"), "[autostep]段不是整数"},
        HostileCase{"NumberOutOfRange", kGoodName + Section("autostep", "99999999999"), "不是整数"},
        HostileCase{"YesNoColumn", kGoodName + Section("getall", "maybe"), "[getall]段不是“True”或“False”"},
        HostileCase{"BigSection", kGoodName + "[rllist]\r\n" + std::string(9u << 20, 'A') + "\r\n[/rllist]",
                    "[rllist]段过大"},
        HostileCase{"HundredMegabytes", "[rllist]\r\n" + std::string(100u << 20, 'A') + "\r\n[/rllist]",
                    "规则文本过大"}),
    [](const testing::TestParamInfo<HostileCase>& i) { return i.param.name; });

TEST_P(RuleTextHostileTarget, UnknownKindAndForeignGroupWriteNothing) {
  // Table names and unknown words are not kinds. "CJ" shows case is ignored, and "mg" is accepted
  // for the key kind.
  EXPECT_FALSE(ParseRuleKind("plan"));
  EXPECT_FALSE(ParseRuleKind("rule_c"));
  EXPECT_EQ(ParseRuleKind("CJ"), RuleKind::kCj);
  EXPECT_EQ(ParseRuleKind("mg"), RuleKind::kKey);
  RuleDb t(GetParam());
  const std::string text = Fixture("cj-export.txt");
  // Each group is refused with a message naming its id, whether the group belongs to another kind
  // or does not exist.
  for (int64_t group : {2, 3, 99}) {  // a middle rule group, a publish rule group, none
    RuleImportResult r = TextToRule(t.db, RuleKind::kCj, group, text);
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.message.find("没有编号为" + std::to_string(group) + "的采集规则分组"), std::string::npos) << r.message;
  }
  // RuleDb adds groups only, so any rule_c row here would have come from one of the refused
  // imports.
  EXPECT_EQ(t.Count("rule_c"), 0);
}

TEST_P(RuleTextReading, SectionRules) {
  RuleDb t(GetParam());
  // No section at all: a rule with the defaults and an empty name.
  RuleImportResult r = TextToRule(t.db, RuleKind::kCj, 1, "hello");
  ASSERT_TRUE(r.ok) << r.message;
  EXPECT_EQ(r.sections, 0);
  EXPECT_EQ(t.Row("rule_c", r.id)["isurlencode"], "1");
  // The first opening wins. (An opening without any closing refuses the
  // text: see the hostile texts.)
  r = TextToRule(t.db, RuleKind::kCj, 1, Section("rllist", "first") + Section("RLLIST", "second"));
  ASSERT_TRUE(r.ok) << r.message;
  auto row = t.Row("rule_c", r.id);
  EXPECT_EQ(row["RLlist"], "first");
  EXPECT_EQ(row["Urllist"], "<null>");
  EXPECT_EQ(r.sections, 1);
  // A section's content is at least one character: "[x][/x]" runs on to the
  // next closing marker.
  r = TextToRule(t.db, RuleKind::kCj, 1, "[rllist][/rllist]QUJD[/rllist]");
  EXPECT_FALSE(r.ok);  // "/rllist" is read as Base64 and does not decode
  // Two rows from the two successful imports above; the failed one added none.
  EXPECT_EQ(t.Count("rule_c"), 2);
}

TEST(RuleTextReading, FileBytes) {
  std::string message;
  // GBK and UTF-8 files both read; a file over the limit does not.
  std::string gbk = pattern::Utf8ToGbk("# KS发布规则文本\r\n");
  // GBK bytes are converted to UTF-8 text on reading.
  EXPECT_EQ(RuleTextFromFileBytes(gbk, &message), "# KS发布规则文本\r\n");
  EXPECT_EQ(RuleTextHeaderKind("# KS发布规则文本\r\n[name]"), RuleKind::kPost);
  // UTF-8 bytes are kept as they are.
  EXPECT_EQ(RuleTextFromFileBytes("# KS中间规则文本\n", &message), "# KS中间规则文本\n");
  // One byte over kMaxRuleTextBytes is refused before any decoding.
  EXPECT_FALSE(RuleTextFromFileBytes(std::string(kMaxRuleTextBytes + 1, 'a'), &message));
  EXPECT_NE(message.find("规则文件过大"), std::string::npos);
  // Lines end in CR LF whatever the text used.
  std::string bytes;
  // LF, CR LF and a lone CR each become CR LF, and a final CR LF is added after the last line.
  ASSERT_TRUE(RuleTextFileBytes("a\nb\r\nc\rd", &bytes, &message));
  EXPECT_EQ(bytes, "a\r\nb\r\nc\r\nd\r\n");
  // The emoji has no GBK form, so the file bytes cannot be built and the call fails.
  EXPECT_FALSE(RuleTextFileBytes("😀", &bytes, &message));
}

// ------------------------------------------------------------ tidy groups

TEST(TidyGroupText, ExportAndImportAgain) {
  // A zhengliitem holding one block, wrapped as <@name@>…<@/name@>, with its body on one line.
  const std::string item = "<@清理@><script<%var%></script><%=%><%~%><br><%=%><%~%>\r\n<@/清理@>\r\n";
  // The block's body comes out with a line break after each <%=%> and <%~%>, and its trailing CR
  // LF is dropped.
  const std::string text = TidyGroupToText(item, "清理");
  EXPECT_EQ(text, "<script<%var%></script><%=%>\r\n<%~%>\r\n<br><%=%>\r\n<%~%>");

  // The existing names already hold the base name and the base name with 1, so the new group takes
  // the next number, 2.
  TidyGroupImport in = TextToTidyGroup(text, {"清理", "导入整理组", "导入整理组1"}, item);
  ASSERT_TRUE(in.ok);
  EXPECT_EQ(in.name, "导入整理组2");
  EXPECT_EQ(in.zhengliname, "清理\r\n导入整理组\r\n导入整理组1\r\n导入整理组2");
  // The new block is appended with its lines joined back into one body line, so exporting it again
  // gives the same text.
  EXPECT_EQ(in.zhengliitem,
            "<@清理@><script<%var%></script><%=%><%~%><br><%=%><%~%>\r\n<@/清理@>\r\n"
            "<@导入整理组2@>\r\n<script<%var%></script><%=%><%~%><br><%=%><%~%>\r\n<@/导入整理组2@>");
  // The new block holds what the exported one held.
  EXPECT_EQ(TidyGroupToText(in.zhengliitem, in.name), text);

  // "x" has no marker of a tidy group and is refused with a message.
  EXPECT_EQ(TextToTidyGroup("x", {"a"}, item).message, "无效的规则数据，请重新输入");
  // With no existing names, the base name is used without a number.
  EXPECT_EQ(TextToTidyGroup("a<%=%>b", {}, "").name, "导入整理组");
}

// ------------------------------------------------------------ Base64

TEST(Base64, LinesAndLenientDecoding) {
  EXPECT_EQ(pattern::Base64Encode(""), "");
  EXPECT_EQ(pattern::Base64Encode("f"), "Zg==");
  EXPECT_EQ(pattern::Base64Encode("fo"), "Zm8=");
  EXPECT_EQ(pattern::Base64Encode("foo"), "Zm9v");
  // 57 bytes give 76 characters plus a CR LF, 78 in all. A full line ends with a line break even
  // when it is the last line.
  EXPECT_EQ(pattern::Base64EncodeLines(std::string(57, 'a')).size(), 78u);
  // 58 bytes give one full line with its CR LF (78) plus a 4-character line without a break, 82 in
  // all.
  EXPECT_EQ(pattern::Base64EncodeLines(std::string(58, 'a')).size(), 82u);
  // Spaces, tabs and line breaks are skipped anywhere in the input.
  EXPECT_EQ(pattern::Base64Decode(" Zm\r\n9v\tYm E= "), "fooba");
  // Padding split across a line break still counts as padding.
  EXPECT_EQ(pattern::Base64Decode("Zg=\r\n="), "f");
  EXPECT_EQ(pattern::Base64Decode(""), "");
  // Refused: missing padding, a short pad, too much padding, padding first, data after padding,
  // and a length that is not a multiple of 4.
  for (const char* bad : {"Zg", "Zg=", "Z===", "=Zg=", "Zg==Zg==", "Zm9vY"}) EXPECT_FALSE(pattern::Base64Decode(bad)) << bad;
}

}  // namespace
}  // namespace kestrin::storage
