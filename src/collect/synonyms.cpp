#include "collect/synonyms.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <exception>
#include <unordered_map>
#include <utility>

#include "run/log_sink.h"
#include "run/run_state.h"

namespace kestrin::collect {
namespace {

// ---------------------------------------------------------------------------
// Case folding

// Lower-case partner of a two-byte UTF-8 code point (U+0080..U+07FF), or the
// code point itself.
char32_t LowerTwoByte(char32_t cp) {
  if (cp >= 0xC0 && cp <= 0xDE && cp != 0xD7) return cp + 0x20;  // Latin-1
  if (cp >= 0x100 && cp <= 0x17F) {                                // Latin Extended-A
    if ((cp <= 0x12F || (cp >= 0x132 && cp <= 0x137) || (cp >= 0x14A && cp <= 0x177)) && cp % 2 == 0)
      return cp + 1;
    if (((cp >= 0x139 && cp <= 0x148) || (cp >= 0x179 && cp <= 0x17E)) && cp % 2 == 1) return cp + 1;
    if (cp == 0x178) return 0xFF;
    return cp;
  }
  if (cp >= 0x391 && cp <= 0x3A9 && cp != 0x3A2) return cp + 0x20;  // Greek
  if (cp >= 0x400 && cp <= 0x40F) return cp + 0x50;                 // Cyrillic Ѐ..Џ
  if (cp >= 0x410 && cp <= 0x42F) return cp + 0x20;                 // Cyrillic А..Я
  return cp;
}

bool IsContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

void FoldInPlace(char* data, std::size_t size) {
  auto* s = reinterpret_cast<unsigned char*>(data);
  std::size_t i = 0;
  while (i < size) {
    const unsigned c = s[i];
    if (c < 0x80) {
      if (c - 'A' < 26u) s[i] = static_cast<unsigned char>(c + 32);
      ++i;
    } else if (c >= 0xC2 && c <= 0xDF) {
      if (i + 1 < size && IsContinuation(s[i + 1])) {
        if (c <= 0xD0) {
          const char32_t cp = ((c & 0x1Fu) << 6) | (s[i + 1] & 0x3Fu);
          const char32_t low = LowerTwoByte(cp);
          if (low != cp) {
            s[i] = static_cast<unsigned char>(0xC0 | (low >> 6));
            s[i + 1] = static_cast<unsigned char>(0x80 | (low & 0x3F));
          }
        }
        i += 2;
      } else {
        ++i;
      }
    } else if (c >= 0xE0 && c <= 0xEF) {
      if (i + 2 < size && IsContinuation(s[i + 1]) && IsContinuation(s[i + 2])) {
        if (c == 0xE2 && s[i + 1] == 0x85 && s[i + 2] >= 0xA0 && s[i + 2] <= 0xAF) {
          s[i + 2] = static_cast<unsigned char>(s[i + 2] + 0x10);  // Roman numerals Ⅰ..Ⅿ
        } else if (c == 0xEF && s[i + 1] == 0xBC && s[i + 2] >= 0xA1 && s[i + 2] <= 0xBA) {
          s[i + 1] = 0xBD;  // full-width Ａ..Ｚ → ａ..ｚ (U+FF21 → U+FF41)
          s[i + 2] = static_cast<unsigned char>(s[i + 2] - 0x20);
        }
        i += 3;
      } else {
        ++i;
      }
    } else {
      ++i;
    }
  }
}

// ---------------------------------------------------------------------------
// Word list

bool IsTrimmed(unsigned char c) { return c <= 0x20; }

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && IsTrimmed(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && IsTrimmed(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// ---------------------------------------------------------------------------
// Multi-pattern search (Aho–Corasick over bytes)

class PatternScanner {
 public:
  explicit PatternScanner(const std::vector<std::string>& patterns) : lengths_(patterns.size()) {
    std::size_t bytes = 0;
    for (const auto& p : patterns) bytes += p.size();
    std::size_t slots = 1024;
    while (slots < 2 * (bytes + 1)) slots *= 2;
    slots_.assign(slots, kEmpty);
    mask_ = slots - 1;

    // The trie; a node's parent and the byte leading to it are kept for the
    // failure links.
    nodes_.push_back({});
    std::vector<int> parent{0};
    std::vector<unsigned char> via{0};
    std::vector<int> depth{0};
    for (std::size_t p = 0; p < patterns.size(); ++p) {
      int node = 0;
      for (unsigned char b : patterns[p]) {
        int next = Child(node, b);
        if (next == 0) {
          next = static_cast<int>(nodes_.size());
          nodes_.push_back({});
          parent.push_back(node);
          via.push_back(b);
          depth.push_back(depth[node] + 1);
          max_depth_ = std::max<std::size_t>(max_depth_, depth.back());
          Insert(node, b, next);
        }
        node = next;
      }
      nodes_[node].out = static_cast<int>(p);
      lengths_[p] = patterns[p].size();
    }
    for (int b = 0; b < 256; ++b) root_[b] = Child(0, static_cast<unsigned char>(b));

    // Failure and dictionary links, shallow nodes first (nodes bucketed by
    // depth).
    std::vector<int> first_of_depth(max_depth_ + 2, 0);
    for (std::size_t n = 1; n < nodes_.size(); ++n) ++first_of_depth[depth[n] + 1];
    for (std::size_t d = 1; d < first_of_depth.size(); ++d) first_of_depth[d] += first_of_depth[d - 1];
    std::vector<int> order(nodes_.size() - 1);
    for (std::size_t n = 1; n < nodes_.size(); ++n) order[first_of_depth[depth[n]]++] = static_cast<int>(n);
    for (const int node : order) {
      if (depth[node] == 1) continue;  // fail and dict stay at the root
      int f = nodes_[parent[node]].fail;
      int target = 0;
      for (;;) {
        const int next = Step(f, via[node]);
        if (next > 0) {
          target = next;
          break;
        }
        if (f == 0) break;
        f = nodes_[f].fail;
      }
      nodes_[node].fail = target;
      nodes_[node].dict = nodes_[target].out >= 0 ? target : nodes_[target].dict;
    }
  }

  std::size_t Length(int pattern) const { return lengths_[pattern]; }

  // Feeds `size` bytes starting in `state`; calls report(pattern, end) with
  // the offset just past each match (relative to `data`). Returns the state.
  template <typename Report>
  int Scan(int state, const char* data, std::size_t size, Report&& report) const {
    const auto* s = reinterpret_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < size; ++i) {
      const unsigned char b = s[i];
      for (;;) {
        const int next = Step(state, b);
        if (next > 0) {
          state = next;
          break;
        }
        if (state == 0) break;
        state = nodes_[state].fail;
      }
      if (state == 0) continue;
      int n = nodes_[state].out >= 0 ? state : nodes_[state].dict;
      while (n > 0) {
        report(nodes_[n].out, i + 1);
        n = nodes_[n].dict;
      }
    }
    return state;
  }

 private:
  struct Node {
    int fail = 0;
    int out = -1;
    int dict = 0;
  };
  // A slot holds (parent node << 8 | byte) in its high half and the child in
  // its low half.
  static constexpr std::uint64_t kEmpty = ~std::uint64_t{0};

  static std::uint64_t Key(int node, unsigned char b) {
    return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(node)) << 8) | b;
  }
  std::size_t Slot(std::uint64_t key) const {
    return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> 24) & mask_;
  }

  // The child of `node` by byte `b`, 0 when there is none.
  int Child(int node, unsigned char b) const {
    const std::uint64_t key = Key(node, b);
    for (std::size_t i = Slot(key);; i = (i + 1) & mask_) {
      const std::uint64_t slot = slots_[i];
      if (slot == kEmpty) return 0;
      if ((slot >> 32) == key) return static_cast<int>(slot & 0xFFFFFFFFu);
    }
  }
  int Step(int node, unsigned char b) const { return node == 0 ? root_[b] : Child(node, b); }

  void Insert(int node, unsigned char b, int child) {
    const std::uint64_t key = Key(node, b);
    std::size_t i = Slot(key);
    while (slots_[i] != kEmpty) i = (i + 1) & mask_;
    slots_[i] = (key << 32) | static_cast<std::uint32_t>(child);
  }

  std::vector<Node> nodes_;
  std::vector<std::uint64_t> slots_;
  std::size_t max_depth_ = 0;
  std::size_t mask_ = 0;
  std::array<int, 256> root_{};
  std::vector<std::size_t> lengths_;
};

// ---------------------------------------------------------------------------
// The fast rewriter: the text is kept in chunks, every entry remembers the
// chunks where it may start, and only those are searched when it is applied.

class ChunkedRewriter {
 public:
  ChunkedRewriter(std::string_view text, const std::vector<SynonymEntry>& entries, std::size_t chunk_bytes)
      : entries_(entries) {
    // Distinct folded old words become the scanner's patterns.
    std::unordered_map<std::string, int> ids;
    std::vector<std::string> patterns;
    entry_pattern_.assign(entries.size(), -1);
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (entries[i].old_word.empty()) continue;
      std::string folded = FoldSynonymCase(entries[i].old_word);
      auto [it, added] = ids.emplace(folded, static_cast<int>(patterns.size()));
      if (added) {
        patterns.push_back(folded);
        last_user_.push_back(-1);
      }
      entry_pattern_[i] = it->second;
      last_user_[it->second] = static_cast<int>(i);
    }
    candidates_.resize(patterns.size());
    for (const auto& p : patterns) max_length_ = std::max(max_length_, p.size());
    folded_old_ = patterns;
    scanner_.emplace(patterns);

    // Chunks of about kChunk bytes, cut at character starts.
    const std::string folded = FoldSynonymCase(text);
    const std::size_t target = chunk_bytes > 0 ? chunk_bytes : std::max<std::size_t>(kChunk, 2 * max_length_);
    std::size_t pos = 0;
    while (pos < text.size()) {
      std::size_t end = std::min(text.size(), pos + target);
      while (end < text.size() && end > pos + 1 && IsContinuation(static_cast<unsigned char>(text[end]))) --end;
      chunk_.emplace_back(text.substr(pos, end - pos));
      fold_.emplace_back(std::string_view(folded).substr(pos, end - pos));
      pos = end;
    }
    ComputeStarts();

    // Every entry present in the text gets the chunks where its word starts.
    scanner_->Scan(0, folded.data(), folded.size(),
                   [&](int pattern, std::size_t end) { Mark(pattern, end - scanner_->Length(pattern), -1); });
  }

  bool Run(const std::atomic<bool>* cancel) {
    if (!scanner_) return true;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      if (cancel != nullptr && (i % 256 == 0) && cancel->load(std::memory_order_relaxed)) return false;
      if (entry_pattern_[i] < 0 || candidates_[entry_pattern_[i]].empty()) continue;
      if (cancel != nullptr && cancel->load(std::memory_order_relaxed)) return false;
      Apply(static_cast<int>(i));
    }
    return true;
  }

  std::string Result() const {
    std::string out;
    out.reserve(start_.back());
    for (const auto& c : chunk_) out += c;
    return out;
  }

 private:
  static constexpr std::size_t kChunk = 2048;

  void ComputeStarts() {
    start_.resize(chunk_.size() + 1);
    std::size_t pos = 0;
    for (std::size_t c = 0; c < chunk_.size(); ++c) {
      start_[c] = pos;
      pos += chunk_[c].size();
    }
    start_[chunk_.size()] = pos;
  }

  std::size_t Total() const { return start_.back(); }

  // The chunk holding byte `pos` (pos < Total()).
  std::size_t ChunkOf(std::size_t pos) const {
    auto it = std::upper_bound(start_.begin(), start_.end() - 1, pos);
    return static_cast<std::size_t>(it - start_.begin()) - 1;
  }

  // Records that `pattern` starts at byte `start`, for the entries after
  // `after` that use it.
  void Mark(int pattern, std::size_t start, int after) {
    if (last_user_[pattern] <= after) return;
    const auto chunk = static_cast<std::uint32_t>(ChunkOf(start));
    auto& list = candidates_[pattern];
    if (list.empty() || list.back() != chunk) list.push_back(chunk);
  }

  // Appends bytes of the folded text from global position `pos` to `out`
  // until it holds `want` bytes or the text ends.
  void AppendFolded(std::size_t pos, std::size_t want, std::string& out) const {
    if (pos >= Total()) return;
    std::size_t c = ChunkOf(pos);
    std::size_t off = pos - start_[c];
    while (out.size() < want && c < chunk_.size()) {
      const std::string& f = fold_[c];
      const std::size_t take = std::min(want - out.size(), f.size() - off);
      out.append(f, off, take);
      ++c;
      off = 0;
    }
  }

  struct Edit {
    std::size_t start;
    std::size_t end;
  };

  // Finds the occurrences of entry i's word (leftmost first, not
  // overlapping) in its candidate chunks.
  std::vector<Edit> FindOccurrences(int i) {
    auto& chunks = candidates_[entry_pattern_[i]];
    std::sort(chunks.begin(), chunks.end());
    chunks.erase(std::unique(chunks.begin(), chunks.end()), chunks.end());
    const std::string& word = folded_old_[entry_pattern_[i]];
    const std::size_t len = word.size();
    std::vector<Edit> found;
    std::size_t next_free = 0;  // an occurrence may start here or later
    std::string window;
    for (const std::uint32_t c : chunks) {
      const std::size_t cs = start_[c];
      const std::string& f = fold_[c];
      if (f.empty() || next_free >= cs + f.size()) continue;
      std::size_t off = next_free > cs ? next_free - cs : 0;
      // Occurrences inside the chunk.
      while (off + len <= f.size()) {
        const void* hit = memmem(f.data() + off, f.size() - off, word.data(), len);
        if (hit == nullptr) break;
        const std::size_t at = static_cast<const char*>(hit) - f.data();
        found.push_back({cs + at, cs + at + len});
        off = at + len;
      }
      // One occurrence may start near the end and run into the next chunks.
      if (len > 1 && cs + f.size() < Total()) {
        const std::size_t from = std::max(off, f.size() >= len - 1 ? f.size() - (len - 1) : std::size_t{0});
        if (from < f.size()) {
          window.assign(f, from, std::string::npos);
          const std::size_t own = window.size();
          AppendFolded(cs + f.size(), own + len - 1, window);
          const std::size_t at = window.find(word);
          if (at != std::string::npos && at < own) {
            found.push_back({cs + from + at, cs + from + at + len});
            off = f.size();
          }
        }
      }
      next_free = found.empty() ? cs + off : std::max(cs + off, found.back().end);
    }
    return found;
  }

  void Apply(int i) {
    const std::vector<Edit> edits = FindOccurrences(i);
    // Whatever occurrences the word has from here on are marked anew by the
    // scans after this and later entries.
    std::vector<std::uint32_t>().swap(candidates_[entry_pattern_[i]]);
    if (edits.empty()) return;
    const std::string& new_word = entries_[i].new_word;
    const std::string new_folded = FoldSynonymCase(new_word);

    // Chunks that lose bytes, ascending.
    std::vector<std::size_t> touched;
    for (const Edit& e : edits) {
      const std::size_t first = ChunkOf(e.start);
      const std::size_t last = ChunkOf(e.end - 1);
      for (std::size_t c = touched.empty() ? first : std::max(first, touched.back() + 1); c <= last; ++c)
        touched.push_back(c);
    }
    // Rebuild them: bytes outside the edits stay in their chunk, a new word
    // goes into the chunk where the old one started.
    std::size_t k = 0;
    std::string text_out;
    std::string fold_out;
    for (const std::size_t c : touched) {
      const std::size_t cs = start_[c];
      const std::size_t ce = start_[c + 1];
      while (k < edits.size() && edits[k].end <= cs) ++k;
      text_out.clear();
      fold_out.clear();
      std::size_t p = cs;
      for (std::size_t e = k; e < edits.size() && edits[e].start < ce; ++e) {
        if (edits[e].start >= cs) {
          text_out.append(chunk_[c], p - cs, edits[e].start - p);
          fold_out.append(fold_[c], p - cs, edits[e].start - p);
          text_out += new_word;
          fold_out += new_folded;
        }
        p = std::min(edits[e].end, ce);
      }
      text_out.append(chunk_[c], p - cs, ce - p);
      fold_out.append(fold_[c], p - cs, ce - p);
      chunk_[c].swap(text_out);
      fold_[c].swap(fold_out);
    }
    ComputeStarts();

    // Words of later entries can now occur across the new words (or across
    // the seam where an old word was removed): scan around each edit.
    const std::size_t reach = max_length_ - 1;
    const std::size_t len = edits[0].end - edits[0].start;
    std::size_t window_start = 0;
    std::size_t window_end = 0;
    bool open = false;
    std::string& bytes = scan_buffer_;
    auto flush = [&]() {
      if (!open || window_end <= window_start) return;
      bytes.clear();
      AppendFolded(window_start, window_end - window_start, bytes);
      scanner_->Scan(0, bytes.data(), bytes.size(), [&](int pattern, std::size_t end) {
        Mark(pattern, window_start + end - scanner_->Length(pattern), i);
      });
    };
    for (std::size_t e = 0; e < edits.size(); ++e) {
      // Position of the new word in the rewritten text.
      const std::size_t at = edits[e].start + e * new_word.size() - e * len;
      const std::size_t a = at > reach ? at - reach : 0;
      const std::size_t b = std::min(Total(), at + new_word.size() + reach);
      if (open && a <= window_end) {
        window_end = std::max(window_end, b);
      } else {
        flush();
        window_start = a;
        window_end = b;
        open = true;
      }
    }
    flush();
  }

  const std::vector<SynonymEntry>& entries_;
  std::vector<int> entry_pattern_;
  std::vector<int> last_user_;  // the last entry that uses each pattern
  std::string scan_buffer_;
  std::vector<std::string> folded_old_;
  std::optional<PatternScanner> scanner_;
  std::size_t max_length_ = 0;
  std::vector<std::string> chunk_;
  std::vector<std::string> fold_;
  std::vector<std::size_t> start_;
  // For each pattern, the chunks where it may start (a superset): filled by
  // the first scan and by the scans after each replacement, emptied when an
  // entry with the pattern has been applied.
  std::vector<std::vector<std::uint32_t>> candidates_;
};

}  // namespace

std::vector<SynonymEntry> ParseSynonymList(std::string_view words) {
  std::string cleaned;
  cleaned.reserve(words.size());
  for (char ch : words)
    if (ch != '\t' && ch != '\v' && ch != '\f') cleaned += ch;

  std::vector<SynonymEntry> entries;
  std::string_view rest(cleaned);
  while (!rest.empty()) {
    const std::size_t br = rest.find_first_of("\r\n");
    std::string_view line = rest.substr(0, br);
    if (br == std::string_view::npos) {
      rest = {};
    } else {
      const std::size_t skip = (rest[br] == '\r' && br + 1 < rest.size() && rest[br + 1] == '\n') ? 2 : 1;
      rest.remove_prefix(br + skip);
    }
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view old_word = TrimBlanks(line.substr(0, eq));
    if (old_word.empty()) continue;
    entries.push_back({std::string(old_word), std::string(TrimBlanks(line.substr(eq + 1)))});
  }
  return entries;
}

std::string FoldSynonymCase(std::string_view text) {
  std::string out(text);
  FoldInPlace(out.data(), out.size());
  return out;
}

namespace {

std::optional<std::string> Sequential(std::string_view text, const std::vector<SynonymEntry>& entries,
                                      const std::atomic<bool>* cancel) {
  std::string current(text);
  std::string folded = FoldSynonymCase(text);
  std::string next;
  std::string next_folded;
  for (const SynonymEntry& entry : entries) {
    if (cancel != nullptr && cancel->load(std::memory_order_relaxed)) return std::nullopt;
    if (entry.old_word.empty()) continue;
    const std::string word = FoldSynonymCase(entry.old_word);
    std::size_t pos = folded.find(word);
    if (pos == std::string::npos) continue;
    const std::string new_folded = FoldSynonymCase(entry.new_word);
    next.clear();
    next_folded.clear();
    std::size_t last = 0;
    while (pos != std::string::npos) {
      next.append(current, last, pos - last);
      next_folded.append(folded, last, pos - last);
      next += entry.new_word;
      next_folded += new_folded;
      last = pos + word.size();
      pos = folded.find(word, last);
    }
    next.append(current, last, std::string::npos);
    next_folded.append(folded, last, std::string::npos);
    current.swap(next);
    folded.swap(next_folded);
  }
  return current;
}

}  // namespace

std::string ApplySynonymsSequential(std::string_view text, const std::vector<SynonymEntry>& entries) {
  return *Sequential(text, entries, nullptr);
}

std::optional<std::string> ApplySynonyms(std::string_view text, const std::vector<SynonymEntry>& entries,
                                         const std::atomic<bool>* cancel, std::size_t chunk_bytes) {
  if (text.empty() || entries.empty()) return std::string(text);
  // The scanner numbers its nodes in 24 bits; a list beyond that (megabytes
  // of words) is worked the plain way.
  std::size_t word_bytes = 0;
  for (const auto& e : entries) word_bytes += e.old_word.size();
  if (word_bytes >= (std::size_t{1} << 24) - 1) return Sequential(text, entries, cancel);
  ChunkedRewriter rewriter(text, entries, chunk_bytes);
  if (!rewriter.Run(cancel)) return std::nullopt;
  return rewriter.Result();
}

// ---------------------------------------------------------------------------
// Worker

SynonymWorker::SynonymWorker(JobHook hook) : hook_(std::move(hook)), thread_([this] { Run(); }) {}

SynonymWorker::~SynonymWorker() {
  {
    std::lock_guard lock(mutex_);
    quit_ = true;
    pending_.reset();
    cancel_running_.store(true);
  }
  wake_worker_.notify_all();
  thread_.join();
}

std::uint64_t SynonymWorker::Start(std::string text, std::string words) {
  std::uint64_t id;
  {
    std::lock_guard lock(mutex_);
    id = ++last_id_;
    pending_ = Job{id, std::move(text), std::move(words)};
  }
  wake_worker_.notify_all();
  return id;
}

bool SynonymWorker::WaitFor(std::uint64_t id, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return job_done_.wait_for(lock, timeout, [&] { return done_id_ == id; });
}

std::optional<std::string> SynonymWorker::Take(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  if (done_id_ != id) return std::nullopt;
  done_id_ = 0;
  return std::move(done_text_);
}

void SynonymWorker::Abandon(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  if (pending_ && pending_->id == id) pending_.reset();
  if (running_id_ == id) cancel_running_.store(true);
  if (done_id_ == id) {
    done_id_ = 0;
    done_text_.clear();
  }
}

void SynonymWorker::Run() {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mutex_);
      wake_worker_.wait(lock, [&] { return quit_ || pending_.has_value(); });
      if (quit_) return;
      job = std::move(*pending_);
      pending_.reset();
      running_id_ = job.id;
      cancel_running_.store(false);
    }
    std::optional<std::string> result;
    try {
      if (hook_) hook_(job.id);
      result = ApplySynonyms(job.text, ParseSynonymList(job.words), &cancel_running_);
    } catch (const std::exception&) {
      result = job.text;  // a failed job leaves the text as it was
    }
    {
      std::lock_guard lock(mutex_);
      running_id_ = 0;
      // A cancelled job, or one whose caller has given up on it, reports
      // nothing: its id no longer matches anyone waiting.
      if (result && !cancel_running_.load()) {
        done_id_ = job.id;
        done_text_ = std::move(*result);
      }
    }
    job_done_.notify_all();
  }
}

std::string ReplaceSynonyms(SynonymWorker& worker, std::string_view text, std::string_view words,
                            run::RunState& state, run::LogSink& log, int readtimeout) {
  if (text.empty() || words.empty()) return std::string(text);
  using Clock = std::chrono::steady_clock;
  constexpr auto kSlice = std::chrono::milliseconds(10);
  // Seconds that end the wait: the ResponseTimer when the tick runs, the wall
  // clock otherwise (a run without a tick must not wait for ever).
  const int limit = std::max(readtimeout, 1);
  const auto started = Clock::now();
  auto elapsed_seconds = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count() / 1000.0;
  };

  state.StartResponseTimer();
  const std::uint64_t job = worker.Start(std::string(text), std::string(words));
  bool done = false;
  for (;;) {
    if (worker.WaitFor(job, kSlice)) {
      done = true;
      break;
    }
    const bool timed_out = state.ResponseTimer() > readtimeout || elapsed_seconds() > limit;
    if (!timed_out && !state.StopRequested()) continue;
    // Give the job the rest of its time (none after a time-out).
    while (state.ResponseTimer() < readtimeout && elapsed_seconds() < limit) {
      if (worker.WaitFor(job, kSlice)) {
        done = true;
        break;
      }
    }
    if (state.StopRequested())
      log.Write(run::Pane::kWork, "状态：中止运行", run::Colour::kRed);
    else
      log.Write(run::Pane::kWork, "状态：同义词替换超时", run::Colour::kBlue);
    break;
  }
  std::string result(text);
  if (done) {
    if (auto taken = worker.Take(job)) result = std::move(*taken);
  } else {
    worker.Abandon(job);
  }
  state.StopResponseTimer();
  return result;
}

}  // namespace kestrin::collect
