#include "run/log_sink.h"

#include <gtest/gtest.h>

namespace kestrin::run {
namespace {

TEST(ShowControls, MakesControlCharactersVisible) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"plain 中文 text", "plain 中文 text"},
      {"tab\tcr\rlf\n", "tab\tcr\rlf\n"},
      {"\x1b]0;owned\x07\x1b[2J标题", "\\x1b]0;owned\\x07\\x1b[2J标题"},
      {std::string("nul\0end", 7), "nul\\x00end"},
      {"del\x7f bs\x08", "del\\x7f bs\\x08"},
      {"csi \xc2\x9b" "2J and \xc2\xa0nbsp", "csi \\u009b2J and \xc2\xa0nbsp"},  // C1 escaped, U+00A0 kept
      {"trailing \xc2", "trailing \xc2"},
  };
  for (const Case& c : cases) EXPECT_EQ(ShowControls(c.in), c.out) << c.in;
}

TEST(ShowControls, EveryLineOfTheSinkPassesThroughIt) {
  LogSink sink;
  LogRecorder recorder(sink);
  sink.Write(Pane::kWork, "执行：开始处理文章:\x1b]0;owned\x07\x1b[2J", Colour::kBlue);
  sink.Write(Pane::kSource, "<title>\x1b[31mred</title>");
  auto lines = recorder.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].text, "执行：开始处理文章:\\x1b]0;owned\\x07\\x1b[2J");
  EXPECT_EQ(lines[1].text, "<title>\\x1b[31mred</title>");
}

// A text over the cap keeps its first part, cut at a character boundary,
// and says how many bytes were left out.
TEST(CapLogText, CutsAtACharacterAndSaysWhatWasLeftOut) {
  struct Case {
    std::string in;
    std::size_t max;
    std::string out;
  };
  const Case cases[] = {
      {"短文本", 64, "短文本"},
      {"abcd", 4, "abcd"},
      {"abcde", 4, "abcd\r\n…（另有 1 字节未显示）"},
      {"ab中文", 4, "ab\r\n…（另有 6 字节未显示）"},   // 中 would be cut after its first byte
      {"ab中文", 5, "ab中\r\n…（另有 3 字节未显示）"},
      {"", 0, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(CapLogText(c.in, c.max), c.out) << c.in << " " << c.max;
}

// What reaches a pane, the terminal or the log file from one write is
// bounded, however large the page or answer written.
TEST(CapLogText, EveryLineOfTheSinkIsCapped) {
  LogSink sink;
  LogRecorder recorder(sink);
  const std::string answer(3 * kMaxLogTextBytes + 7, 'x');
  sink.Write(Pane::kReturn, answer);
  sink.Write(Pane::kWork, "执行：短行");
  auto lines = recorder.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_LT(lines[0].text.size(), kMaxLogTextBytes + 100);
  EXPECT_TRUE(lines[0].text.starts_with(std::string(1000, 'x')));
  EXPECT_TRUE(lines[0].text.ends_with("…（另有 " + std::to_string(2 * kMaxLogTextBytes + 7) + " 字节未显示）"))
      << lines[0].text.substr(lines[0].text.size() - 80);
  EXPECT_EQ(lines[1].text, "执行：短行");
}

}  // namespace
}  // namespace kestrin::run
