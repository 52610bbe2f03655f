// The synonym rewriter against the plain per-entry replace-all: the input is
// a word list, a 0 byte, then the text (hostile bytes welcome). Both must give
// the same result, at every piece size.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "collect/synonyms.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 4096) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t split = input.find('\0');
  if (split == std::string_view::npos) return 0;
  const std::string_view words = input.substr(0, split);
  const std::string_view text = input.substr(split + 1);
  auto entries = kestrin::collect::ParseSynonymList(words);
  // Entries that lengthen the text could let it grow without bound.
  int growing = 0;
  for (const auto& e : entries) growing += e.new_word.size() > e.old_word.size();
  if (growing > 6) return 0;

  const std::string expected = kestrin::collect::ApplySynonymsSequential(text, entries);
  for (const std::size_t chunk : {std::size_t{0}, std::size_t{1}, std::size_t{3}}) {
    const auto got = kestrin::collect::ApplySynonyms(text, entries, nullptr, chunk);
    if (!got || *got != expected) std::abort();
  }
  return 0;
}
