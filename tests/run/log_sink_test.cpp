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

}  // namespace
}  // namespace kestrin::run
