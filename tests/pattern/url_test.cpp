#include "pattern/url.h"

#include <gtest/gtest.h>

#include <string>

namespace kestrin::pattern {
namespace {

struct UrlCase {
  std::string input;
  std::string expected;
};

TEST(Url, PrepareUrl) {
  const UrlCase cases[] = {
      // Chinese path text as UTF-8 escapes, a Chinese query value as GBK escapes.
      {"http://h/新闻/中文.htm?kw=中文&p=1",
       "http://h/%E6%96%B0%E9%97%BB/%E4%B8%AD%E6%96%87.htm?kw=%D6%D0%CE%C4&p=1"},
      {"http://h/a b/~x.htm", "http://h/a%20b/%7Ex.htm"},
      {"http://h/%E4%B8%AD.htm", "http://h/%E4%B8%AD.htm"},
      {"http://h/a+b.htm", "http://h/a+b.htm"},
      {"http://h/list.asp?a=1&&b=2&", "http://h/list.asp?a=1&b=2"},
      {"http://h/list.asp?", "http://h/list.asp?"},
      {"http://h/list.asp?&&", "http://h/list.asp"},
      {"http://h/l.asp?a=1&amp;b=2&AMP;c=3", "http://h/l.asp?a=1&b=2&c=3"},
      // A malformed escape counts as not encoded: its "%" is encoded.
      {"http://h/100%.htm", "http://h/100%25.htm"},
      {"http://h/a.asp?q=50%zz", "http://h/a.asp?q=50%25zz"},
      // Already encoded values are kept; a named piece is kept whole.
      {"http://h/s.asp?q=%D6%D0&r=a b", "http://h/s.asp?q=%D6%D0&r=a%20b"},
      {"http://h/s.asp?q=a+b&r=<x>", "http://h/s.asp?q=a+b&r=%3Cx%3E"},
      // Pieces without a name are trimmed; blank ones are dropped.
      {"http://h/s.asp? 中 & &=x", "http://h/s.asp?%D6%D0&=x"},
      // A query value GBK cannot hold is sent as UTF-8 rather than as "?".
      {"http://h/s.asp?q=한", "http://h/s.asp?q=%ED%95%9C"},
      // Raw bytes left in an already encoded part are still encoded.
      {"http://h/a+b/中 x.htm?q=a+中", "http://h/a+b/%E4%B8%AD%20x.htm?q=a+%D6%D0"},
      {"\xA1utp://h/a.htm", "%A1utp://h/a.htm"},
      {"/relative/路径?x=1", "/relative/%E8%B7%AF%E5%BE%84?x=1"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PrepareUrl(c.input), c.expected) << c.input;
  }
}

TEST(Url, PercentEncodeKeepsOnlyTheSafeSet) {
  EXPECT_EQ(PercentEncode("AZaz09!#$'()*,-./:=?@_"), "AZaz09!#$'()*,-./:=?@_");
  EXPECT_EQ(PercentEncode(" %&+;<>[]\\^`{|}~\"\x7F\x01\xD6"),
            "%20%25%26%2B%3B%3C%3E%5B%5D%5C%5E%60%7B%7C%7D%7E%22%7F%01%D6");
}

// Shown for reading: whole UTF-8 characters decoded, everything that would
// change the address's meaning or hide text left escaped.
TEST(Url, DecodeUrlForReading) {
  const UrlCase cases[] = {
      {"http://h/2026/%E4%B8%AD%E6%96%87/?p=1", "http://h/2026/中文/?p=1"},
      {"http://h/%e4%b8%ad", "http://h/中"},  // lower-case hex digits
      {"http://h/%F0%9F%98%80.htm", "http://h/\xF0\x9F\x98\x80.htm"},
      // ASCII escapes keep their meaning in the address.
      {"http://h/a%20b%2Fc?q=%26%3D%25", "http://h/a%20b%2Fc?q=%26%3D%25"},
      // Broken sequences stay as they are, the good ones beside them decoded.
      {"http://h/%E4%B8", "http://h/%E4%B8"},
      {"http://h/%E4%B8%ZZ%E4%B8%AD", "http://h/%E4%B8%ZZ中"},
      {"http://h/%FF%E4%B8%AD", "http://h/%FF中"},
      {"http://h/%C0%AF", "http://h/%C0%AF"},                  // overlong "/"
      {"http://h/%ED%A0%80", "http://h/%ED%A0%80"},            // a surrogate
      {"http://h/%F4%90%80%80", "http://h/%F4%90%80%80"},      // past U+10FFFF
      {"http://h/%E4%B8%AD%", "http://h/中%"},
      // Characters that hide or turn text around stay escaped.
      {"http://h/%E2%80%AEgpj.exe", "http://h/%E2%80%AEgpj.exe"},
      {"http://h/a%E2%80%8Bb%C2%85", "http://h/a%E2%80%8Bb%C2%85"},
  };
  for (const UrlCase& c : cases) EXPECT_EQ(DecodeUrlForReading(c.input), c.expected) << c.input;
}

TEST(Url, NormalizeUrlPath) {
  const UrlCase cases[] = {
      {"http://h/a/b/../c/./d.htm", "http://h/a/c/d.htm"},
      {"http://h/../x", "http://h/x"},
      {"http://h/../../a/../../x", "http://h/x"},
      {"http:\\\\h\\a\\b.htm", "http://h/a/b.htm"},
      {"http://h/.svn/x", "http://h/.svn/x"},
      {"http://h/.svn/../x", "http://h/x"},
      {"http://h/a/./", "http://h/a/"},
      {"http://h/a/..", "http://h/a/.."},
      {"http://h/a/b/../c.asp?u=../x/./y", "http://h/a/c.asp?u=../x/./y"},
      {"http://h", "http://h"},
      {"http://fakehost/test/./W020170310313653868929.jpg",
       "http://fakehost/test/W020170310313653868929.jpg"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NormalizeUrlPath(c.input), c.expected) << c.input;
  }
}

TEST(Url, SiteRootAndDirectory) {
  const struct {
    std::string address, root, dir;
  } cases[] = {
      {"www.h.com/a/b.htm", "http://www.h.com", "http://www.h.com/a/"},
      {"www.h.com:8080/a/b/c.htm", "http://www.h.com:8080", "http://www.h.com:8080/a/b/"},
      {"https://h.cn/news/", "https://h.cn", "https://h.cn/news/"},
      {"ftp://u@k.org/pub/f.zip", "ftp://u@k.org", "ftp://u@k.org/pub/"},
      {"HTTP://H.COM/X", "HTTP://H.COM", "HTTP://H.COM/"},
      // The directory ends before the query; a base without a path has the root.
      {"http://h/list.asp?p=a/b", "http://h", "http://h/"},
      {"http://h?x=1", "http://h", "http://h/"},
      {"http://h", "http://h", "http://h/"},
      {"", "", "http://"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GetSiteRoot(c.address), c.root) << c.address;
    EXPECT_EQ(GetUrlDir(c.address), c.dir) << c.address;
  }
}

TEST(Url, JoinToBase) {
  const struct {
    std::string base, link, expected;
  } cases[] = {
      {"http://h/a/b.htm", "c.htm", "http://h/a/c.htm"},
      {"http://h/a/b.htm", "/d.htm", "http://h/d.htm"},
      {"http://h/a/b.htm", "https://k/e.htm", "https://k/e.htm"},
      {"http://h/a/b.htm", "../x/./y.htm", "http://h/a/../x/./y.htm"},
      {"https://h/a/b.htm", "//cdn.k/i.png", "https://cdn.k/i.png"},
      {"http://h", "c.htm", "http://h/c.htm"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(JoinToBase(c.base, c.link), c.expected) << c.link;
  }
}

TEST(Url, ResolveLinks) {
  std::string links = "c.htm\r\n/d.htm\r\n\"http://k/e.htm\"\n'../f.htm'\r\n ./g.htm \r\n";
  ASSERT_TRUE(ResolveLinks("http://h/a/b.htm", links));
  EXPECT_EQ(links,
            "http://h/a/c.htm\r\nhttp://h/d.htm\r\nhttp://k/e.htm\r\nhttp://h/f.htm\r\n"
            "http://h/a/g.htm\r\nhttp://h/a/");

  for (const auto& [base, text] : {std::pair<std::string, std::string>{"", "a.htm"},
                                   {"http://h/", "  \r\n "},
                                   {"http://", "a.htm"}}) {
    std::string unchanged = text;
    EXPECT_FALSE(ResolveLinks(base, unchanged)) << base;
    EXPECT_EQ(unchanged, text);
  }
}

}  // namespace
}  // namespace kestrin::pattern
