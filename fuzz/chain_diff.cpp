// Differential test of the literal-chain matcher: random chain rules over
// random and real pages must give exactly the matches PCRE2 gives.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "pattern/literal_chain.h"
#include "pattern/regex.h"
#include "pattern/rule_pattern.h"

using namespace kestrin::pattern;

namespace {

// Reads each of the five fixture pages whole, in binary mode so every byte (the GB2312 page's too)
// arrives unchanged; a missing or empty file gives an empty buffer and aborts, so a run never goes
// on with fewer pages than listed.
std::vector<std::string> LoadPages() {
  std::vector<std::string> pages;
  for (const char* name : {"article-youth.html", "list-dfa66-announcement.html",
                           "article-bbc-chinese.html", "list-hrfund-announcement.html",
                           "article-xinhua-hebei-gb2312.html"}) {
    const std::string path = std::string(KESTRIN_FIXTURES_DIR) + "/real-pages/" + name;
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    if (buffer.str().empty()) {
      std::fprintf(stderr, "fixture page missing or empty: %s\n", path.c_str());
      std::abort();
    }
    pages.push_back(buffer.str());
  }
  return pages;
}

// The function-local static loads the pages on the first call only, and every later input shares
// that one copy.
const std::vector<std::string>& Pages() {
  static const std::vector<std::string> pages = LoadPages();
  return pages;
}

// Pieces that exercise letter case, the ASCII letters with non-ASCII case
// partners, CJK text and pattern characters.
const char* const kPieces[] = {
    "<", ">", "</a>", "<a href=\"", "div", "DIV", "k", "K", "s", "S", "\u212A", "\u017F",
    "中", "文", "。", "\u3000", " ", "\"", "a", "A", "é", "É", ".", "(", ")", "$", "^",
    "\\", "[", "]", "*", "?", "+", "|", "{", "}", "<%var%>", "<%content%>", "<li>", "\t",
};

// The index is drawn from 0 to the table's size minus one: the upper bound is inclusive, so this
// is the last valid entry.
std::string Piece(FuzzedDataProvider& input) {
  return kPieces[input.ConsumeIntegralInRange<size_t>(0, std::size(kPieces) - 1)];
}

using CaptureList = std::vector<Captures>;

// Every match of a global run; false when the engine stopped at a limit.
bool AllMatches(const Regex& regex, const Subject& subject, bool global, CaptureList& out) {
  // The callback's result turns false once 100000 captures are collected; only a stop at the
  // engine's limit counts as not done.
  FindStatus status = ForEachMatch(regex, subject, global, [&](const Captures& captures) {
    out.push_back(captures);
    return out.size() < 100000;
  });
  return status != FindStatus::kLimit;
}

// Compares the match count, each match's group count and every group's begin and end offsets, so
// two runs agree only on the same positions, not merely the same text.
bool Same(const CaptureList& a, const CaptureList& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].size() != b[i].size()) return false;
    for (size_t k = 0; k < a[i].size(); ++k) {
      if (a[i][k].begin != b[i][k].begin || a[i][k].end != b[i][k].end) return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  // The rule: literal pieces (from the page, from the list above, or raw
  // bytes) joined by gaps and captures.
  const int page_choice = input.ConsumeIntegralInRange<int>(0, 3);
  std::string page;
  // Draw 0 of 0..3 makes a random page of up to 4000 bytes; draws 1 to 3 cut a slice from a real
  // page.
  if (page_choice == 0 || Pages().empty()) {
    page = input.ConsumeRandomLengthString(4000);
  } else {
    const std::string& real = Pages()[input.ConsumeIntegralInRange<size_t>(0, Pages().size() - 1)];
    // from may equal the page's size, giving an empty slice, and substr clamps the length at the
    // end: from 900 in a 1000-byte page with length 500 gives 100 bytes.
    size_t from = input.ConsumeIntegralInRange<size_t>(0, real.size());
    size_t length = input.ConsumeIntegralInRange<size_t>(0, 60000);
    page = real.substr(from, length);
    // Sprinkle pieces into the page.
    int inserts = input.ConsumeIntegralInRange<int>(0, 8);
    // The empty check keeps page.size() - 1 from wrapping to the largest size_t; positions run up
    // to size - 1, so a piece always lands before the last byte.
    for (int i = 0; i < inserts && !page.empty(); ++i) {
      page.insert(input.ConsumeIntegralInRange<size_t>(0, page.size() - 1), Piece(input));
    }
  }

  std::string rule;
  // Draws 5 and 6 both fall to the default short slice of 1 to 12 bytes, so that kind comes twice
  // as often as each other kind.
  int parts = input.ConsumeIntegralInRange<int>(1, 7);
  for (int i = 0; i < parts; ++i) {
    switch (input.ConsumeIntegralInRange<int>(0, 6)) {
      case 0:
        rule += "<%var%>";
        break;
      case 1:
        rule += "<%content%>";
        break;
      case 2:
        rule += Piece(input);
        break;
      case 3:
        rule += input.ConsumeRandomLengthString(6);
        break;
      case 4:
        // A long piece: literals past the 64 bytes one vector compares.
        if (!page.empty()) {
          size_t from = input.ConsumeIntegralInRange<size_t>(0, page.size() - 1);
          rule += page.substr(from, input.ConsumeIntegralInRange<size_t>(40, 160));
        }
        break;
      default:
        if (!page.empty()) {
          size_t from = input.ConsumeIntegralInRange<size_t>(0, page.size() - 1);
          rule += page.substr(from, input.ConsumeIntegralInRange<size_t>(1, 12));
        }
    }
  }
  std::string pattern = CompileRule(rule, {"<%content%>"});
  // Half the patterns go through AnchorPattern, so anchored and unanchored forms are both
  // compared.
  if (input.ConsumeBool()) pattern = AnchorPattern(pattern);
  // Each flag is true for three inputs in four; the second draw is taken only when the first is
  // false, which shifts every later draw.
  const bool caseless = input.ConsumeBool() || input.ConsumeBool();
  const bool global = input.ConsumeBool() || input.ConsumeBool();
  // Any of the chain's literal searches (the lower ones run on every machine).
  const auto level = static_cast<SearchLevel>(input.ConsumeIntegralInRange<int>(0, 3));

  // Every vectorised UTF-8 check must agree with the portable one on validity and, for a valid
  // page, on the variants flag; any difference aborts so the fuzzer keeps the input.
  bool portable_variants = false;
  const bool portable_valid = Utf8ValidWith(Utf8Check::kPortable, page, &portable_variants);
  for (Utf8Check version : {Utf8Check::kSsse3, Utf8Check::kAvx2, Utf8Check::kAvx512}) {
    bool variants = false;
    if (Utf8ValidWith(version, page, &variants) != portable_valid ||
        (portable_valid && variants != portable_variants)) {
      std::fprintf(stderr, "UTF-8 check %d differs on a page of %zu bytes\n",
                   static_cast<int>(version), page.size());
      std::abort();
    }
  }
  auto regex = Regex::Get(pattern, caseless);
  Subject subject(page);
  CaptureList chain, engine;
  SetLiteralChainEnabled(true);
  SetSearchLevel(level);
  bool chain_done = AllMatches(*regex, subject, global, chain);
  // The switches are process-wide: the engine runs with the chain off, then the chain is switched
  // back on for the next input.
  SetSearchLevel(SearchLevel::kAvx512);
  SetLiteralChainEnabled(false);
  bool engine_done = AllMatches(*regex, subject, global, engine);
  SetLiteralChainEnabled(true);
  if (!engine_done) return 0;  // PCRE2 gave up; the chain has no limit to compare with
  // A chain run stopped by a limit while the engine finished counts as a difference too.
  if (!chain_done || !Same(chain, engine)) {
    std::fprintf(stderr, "chain and engine differ\npattern: %s\ncaseless: %d global: %d level: %d\n",
                 pattern.c_str(), caseless, global, static_cast<int>(level));
    std::fprintf(stderr, "chain: %zu matches, engine: %zu matches\n", chain.size(), engine.size());
    // For each match both lists have, prints the first group whose offsets differ, then aborts.
    for (size_t i = 0; i < chain.size() && i < engine.size(); ++i) {
      for (size_t k = 0; k < chain[i].size() && k < engine[i].size(); ++k) {
        if (chain[i][k].begin != engine[i][k].begin || chain[i][k].end != engine[i][k].end) {
          std::fprintf(stderr, "match %zu group %zu: chain %zu-%zu engine %zu-%zu\n", i, k,
                       chain[i][k].begin, chain[i][k].end, engine[i][k].begin, engine[i][k].end);
          break;
        }
      }
    }
    std::abort();
  }
  return 0;
}
