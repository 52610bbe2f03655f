// Synonym rewriting: a 10,000-entry list over a Chinese article of about
// 100 KB in the working code page (50,000 characters), the worker's rewriter
// against the plain algorithm (one case-insensitive replace-all pass per
// entry). Exits non-zero when the two results differ.
#include <string.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "collect/synonyms.h"

namespace {

using kestrin::collect::ApplySynonyms;
using kestrin::collect::FoldSynonymCase;
using kestrin::collect::ParseSynonymList;
using kestrin::collect::SynonymEntry;

std::string Utf8(char32_t cp) {
  std::string s;
  s += static_cast<char>(0xE0 | (cp >> 12));
  s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  s += static_cast<char>(0x80 | (cp & 0x3F));
  return s;
}

struct Corpus {
  std::string text;
  std::string words;
  int entries = 0;
  int occurring = 0;
};

Corpus MakeCorpus() {
  std::mt19937 rng(8);
  // 3,000 characters of the common CJK block; words of 2 to 4 of them.
  std::vector<std::string> chars;
  for (int k = 0; k < 3000; ++k) chars.push_back(Utf8(0x4E00 + std::uniform_int_distribution<int>(0, 0x51A5)(rng)));
  auto make_word = [&] {
    std::string w;
    const int len = std::uniform_int_distribution<int>(2, 4)(rng);
    for (int k = 0; k < len; ++k) w += chars[std::uniform_int_distribution<std::size_t>(0, chars.size() - 1)(rng)];
    return w;
  };
  std::vector<std::string> vocabulary(20000);
  for (auto& w : vocabulary) w = make_word();

  // The article: words drawn with a Zipf-like bias, a few Latin words, and
  // punctuation, up to 50,000 characters.
  Corpus corpus;
  std::vector<double> weights(vocabulary.size());
  for (std::size_t k = 0; k < weights.size(); ++k) weights[k] = 1.0 / static_cast<double>(k + 1);
  std::discrete_distribution<std::size_t> pick(weights.begin(), weights.end());
  const std::vector<std::string> latin = {"Apple", "iPhone", "WiFi", "CPU", "ＡＩ"};
  std::size_t chars_written = 0;
  while (chars_written < 50000) {
    const int roll = std::uniform_int_distribution<int>(0, 99)(rng);
    if (roll < 2) {
      corpus.text += latin[roll % latin.size()];
      chars_written += 4;
    } else {
      const std::string& w = vocabulary[pick(rng)];
      corpus.text += w;
      chars_written += w.size() / 3;
    }
    if (roll % 9 == 0) {
      corpus.text += roll % 2 == 0 ? "，" : "。";
      ++chars_written;
    }
    if (roll == 50) corpus.text += "\r\n";
  }

  // 10,000 entries: about a fifth name words of the article, the rest words
  // it does not hold; new words are other vocabulary words, so some entries
  // feed later ones.
  for (int e = 0; e < 10000; ++e) {
    const bool present = std::uniform_int_distribution<int>(0, 4)(rng) == 0;
    const std::string old_word =
        present ? vocabulary[std::uniform_int_distribution<std::size_t>(0, 3000)(rng)] : make_word();
    const std::string new_word = vocabulary[std::uniform_int_distribution<std::size_t>(0, vocabulary.size() - 1)(rng)];
    corpus.words += old_word + "=" + new_word + "\r\n";
  }
  corpus.words += "apple = Pear\r\nwifi=无线网络\r\nａｉ=人工智能\r\n";
  const auto entries = ParseSynonymList(corpus.words);
  corpus.entries = static_cast<int>(entries.size());
  const std::string folded = FoldSynonymCase(corpus.text);
  for (const auto& e : entries)
    if (folded.find(FoldSynonymCase(e.old_word)) != std::string::npos) ++corpus.occurring;
  return corpus;
}

// The plain algorithm: for every entry in order, one pass of case-insensitive
// replace-all over the whole text (a folded copy is kept beside the text so
// that each pass is one search over bytes).
std::string Sequential(const std::string& text, const std::vector<SynonymEntry>& entries) {
  std::string current = text;
  std::string folded = FoldSynonymCase(text);
  std::string next;
  std::string next_folded;
  for (const SynonymEntry& entry : entries) {
    const std::string word = FoldSynonymCase(entry.old_word);
    const std::string replacement_folded = FoldSynonymCase(entry.new_word);
    next.clear();
    next_folded.clear();
    std::size_t last = 0;
    bool changed = false;
    for (;;) {
      const void* hit = memmem(folded.data() + last, folded.size() - last, word.data(), word.size());
      if (hit == nullptr) break;
      const std::size_t at = static_cast<const char*>(hit) - folded.data();
      next.append(current, last, at - last);
      next_folded.append(folded, last, at - last);
      next += entry.new_word;
      next_folded += replacement_folded;
      last = at + word.size();
      changed = true;
    }
    if (!changed) continue;
    next.append(current, last, std::string::npos);
    next_folded.append(folded, last, std::string::npos);
    current.swap(next);
    folded.swap(next_folded);
  }
  return current;
}

double Millis(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

}  // namespace

int main() {
  const Corpus corpus = MakeCorpus();
  std::printf("synonyms text: %zu bytes\n", corpus.text.size());
  std::printf("synonyms entries: %d entries\n", corpus.entries);
  std::printf("synonyms entries occurring: %d entries\n", corpus.occurring);

  // The rewriter, list parsing included; best of five runs.
  std::string fast;
  double fast_ms = 1e18;
  for (int run = 0; run < 5; ++run) {
    const auto t0 = std::chrono::steady_clock::now();
    fast = ApplySynonyms(corpus.text, ParseSynonymList(corpus.words)).value_or("");
    fast_ms = std::min(fast_ms, Millis(std::chrono::steady_clock::now() - t0));
  }

  const auto t0 = std::chrono::steady_clock::now();
  const std::string plain = Sequential(corpus.text, ParseSynonymList(corpus.words));
  const double plain_ms = Millis(std::chrono::steady_clock::now() - t0);

  std::printf("synonyms fast: %.1f ms\n", fast_ms);
  std::printf("synonyms sequential: %.1f ms\n", plain_ms);
  std::printf("synonyms speedup: %.2f\n", plain_ms / std::max(fast_ms, 0.001));
  if (fast != plain || fast == corpus.text) {
    std::printf("synonyms outputs equal: no\n");
    return 1;
  }
  std::printf("synonyms outputs equal: yes\n");
  return 0;
}
