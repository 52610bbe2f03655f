#include "publish/download_names.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/case_name.h"

namespace kestrin::publish {
namespace {

template <typename Case>
std::string Named(const ::testing::TestParamInfo<Case>& info) {
  return test::CaseName(info.param.name, info.index);
}

struct ExtCase {
  std::string name;
  std::string headers;
  std::string expected;
};

class ResponseFileExtTest : public ::testing::TestWithParam<ExtCase> {};

TEST_P(ResponseFileExtTest, ProposedNameOrTypeExtension) {
  EXPECT_EQ(ResponseFileExt(GetParam().headers), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Headers, ResponseFileExtTest,
    ::testing::Values(
        ExtCase{"empty", "", ""}, ExtCase{"blank", " \r\n \t", ""},
        ExtCase{"quoted_name",
                "HTTP/1.1 200 OK\r\nContent-Type: image/jpeg\r\nContent-Disposition: attachment; "
                "filename=\"report.pdf\"\r\n",
                "report.pdf"},
        ExtCase{"single_quotes_and_blanks", "Content-Disposition: inline; FileName = 'a b.doc'; size=3\r\n", "a b.doc"},
        ExtCase{"unquoted_until_semicolon", "Content-Disposition: attachment;filename=x.zip;x=1\r\n", "x.zip"},
        // The name wins over a known content type on an earlier line.
        ExtCase{"name_beats_type", "Content-Type: image/gif\r\nContent-Disposition: attachment; filename=a.png\r\n",
                "a.png"},
        ExtCase{"type_only", "HTTP/1.1 200 OK\r\nContent-Type: image/jpeg\r\n", ".jpg"},
        ExtCase{"type_with_charset_and_case", "content-type:   Application/PDF ; charset=x\r\n", ".pdf"},
        ExtCase{"later_type_overrides", "Content-Type: image/gif\r\nContent-Type: image/png\r\n", ".gif"},
        ExtCase{"unknown_later_type_keeps_earlier", "Content-Type: image/gif\r\nContent-Type: image/webp\r\n", ".gif"},
        ExtCase{"unknown_type", "Content-Type: application/octet-stream\r\n", ""},
        ExtCase{"hostile_name_kept_as_proposed", "Content-Disposition: attachment; filename=\"../../x.sh\"\r\n",
                "../../x.sh"},
        ExtCase{"star_form_only", "Content-Disposition: attachment; filename*=UTF-8''a.pdf\r\nContent-Type: text/plain\r\n",
                ".txt"}),
    Named<ExtCase>);

TEST(ContentTypeTableTest, HoldsEveryTypeWithItsExtension) {
  EXPECT_EQ(ContentTypeCount(), 124u);
  const std::vector<std::pair<std::string, std::string>> samples = {
      {"application/envoy", ".evy"},       {"application/x-netcdf", ".cdf"}, {"application/ynd.ms-pkipko", ".pko"},
      {"image/jpeg", ".jpg"},              {"image/pipeg", ".jfif"},         {"image/svg+xml", ".svg"},
      {"text/h323", ".323"},               {"video/x-sgi-movie", ".movie"},  {"x-world/x-vrml", ".vrml"},
      {"application/x-compressed", ".tgz"}, {"message/rfc822", ".mht"}};
  for (const auto& [type, ext] : samples) EXPECT_EQ(ContentTypeExtension(type), ext) << type;
  EXPECT_EQ(ContentTypeExtension("image/jpeg2"), "");
  EXPECT_EQ(ContentTypeExtension("image"), "");
}

struct FtpCase {
  std::string name;
  std::string address;
  std::string user, password, host, port, path;
  std::vector<std::string> folders;
};

class ParseFtpUrlTest : public ::testing::TestWithParam<FtpCase> {};

TEST_P(ParseFtpUrlTest, SplitsTheAddress) {
  const FtpCase& c = GetParam();
  const FtpUrl url = ParseFtpUrl(c.address);
  EXPECT_EQ(url.user, c.user);
  EXPECT_EQ(url.password, c.password);
  EXPECT_EQ(url.host, c.host);
  EXPECT_EQ(url.port, c.port);
  EXPECT_EQ(url.path, c.path);
  EXPECT_EQ(url.folders, c.folders);
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, ParseFtpUrlTest,
    ::testing::Values(
        FtpCase{"anonymous", "ftp://127.0.0.1/pub/a/b.zip", "anonymous", kAnonymousFtpPassword, "127.0.0.1", "21",
                "pub/a/b.zip", {"pub", "a"}},
        FtpCase{"account_and_port", "ftp://u:p@127.0.0.1:2121/x.jpg", "u", "p", "127.0.0.1", "2121", "x.jpg", {}},
        FtpCase{"password_with_colon", "ftp://u:p:q@h/d/f", "u", "p:q", "h", "21", "d/f", {"d"}},
        // A user without a password stops the parsing: nothing to fetch.
        FtpCase{"user_without_password", "ftp://u@h/f", "anonymous", kAnonymousFtpPassword, "", "21", "", {}},
        FtpCase{"no_path", "ftp://h", "anonymous", kAnonymousFtpPassword, "", "21", "", {}},
        FtpCase{"short", "ftp:", "anonymous", kAnonymousFtpPassword, "", "21", "", {}}),
    Named<FtpCase>);

TEST(FileDateTest, TimestampAndDatedFolders) {
  const FileDate d = ArticleDate("2024-03-05 07:08:09");
  EXPECT_EQ(Timestamp14(d), "20240305070809");
  EXPECT_EQ(Timestamp14(ArticleDate("2024-3-5")), "20240305000000");
  EXPECT_EQ(DatedSubPath(0, d, '/'), "");
  EXPECT_EQ(DatedSubPath(7, d, '/'), "");
  EXPECT_EQ(DatedSubPath(1, d, '/'), "202403/");
  EXPECT_EQ(DatedSubPath(2, d, '/'), "202403/05/");
  EXPECT_EQ(DatedSubPath(3, d, '/'), "2024/03/05/");
  // Empty or unreadable: the current time, 14 digits all the same.
  for (const char* text : {"", "not a date", "2024-13-40"}) {
    const std::string now = Timestamp14(ArticleDate(text));
    EXPECT_EQ(now.size(), 14u) << text;
    EXPECT_EQ(now.find_first_not_of("0123456789"), std::string::npos) << text;
    EXPECT_GE(now.substr(0, 4), "2024") << text;
  }
}

TEST(FileNameSafetyTest, ExtensionsAndNamesFromOutsideStayInTheFolder) {
  for (const char* ok : {"jpg", "JPG", "tar_gz", "x-1"}) EXPECT_TRUE(SafeExtension(ok)) << ok;
  for (const char* bad : {"", "p/hp", "..", "a b", "sh\\", "x.y", "js?x=1", "\xE5\x9B\xBE"})
    EXPECT_FALSE(SafeExtension(bad)) << bad;
  EXPECT_EQ(SafeExtensionOf("../../x.sh"), "sh");
  EXPECT_EQ(SafeExtensionOf("a.p/hp"), "");
  EXPECT_EQ(SafeExtensionOf("http://127.0.0.1:8080/get"), "");
  EXPECT_EQ(SafeExtensionOf("noext"), "");

  EXPECT_TRUE(NameStaysInFolder("/d/up/", "p1.jpg"));
  EXPECT_TRUE(NameStaysInFolder("/d/up", "p1.jpg.tmp"));
  for (const char* bad : {"", ".", "..", "../x.sh", "a/b.jpg", "/etc/passwd"})
    EXPECT_FALSE(NameStaysInFolder("/d/up/", bad)) << bad;
}

TEST(FieldLinesTest, TrimsAndKeepsEmptyLines) {
  EXPECT_EQ(FieldLines(""), std::vector<std::string>{});
  EXPECT_EQ(FieldLines(" a \r\n\r\nb\nc "), (std::vector<std::string>{"a", "", "b", "c"}));
}

}  // namespace
}  // namespace kestrin::publish
