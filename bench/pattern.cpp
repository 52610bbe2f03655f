// Rule matching speed against Python's re on the identical compiled pattern
// and text. Prints "name: value unit" lines and "name speedup: N.NN"
// (Python's time / ours).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "pattern/literal_chain.h"
#include "pattern/regex.h"
#include "pattern/rule_pattern.h"

using namespace kestrin::pattern;

namespace {

constexpr double kPythonCapSeconds = 20;
constexpr std::size_t kMegabyte = 1024 * 1024;

std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

void WriteWhole(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary);
  out << data;
}

std::string ListPage() {
  std::string page = "<html><head><title>列表</title></head><body><ul class=\"list\">\r\n";
  for (int i = 0; i < 10000; ++i) {
    std::string id = std::to_string(100000 + i);
    page += "<li><a href=\"/news/2024/" + id + ".html\" title=\"新闻标题第" + id +
            "条\"><img src=\"/pic/" + id + ".jpg\" alt=\"\">新闻标题第" + id +
            "条，这里是摘要文字用于填充</a><span class=\"date\">2024-05-" +
            std::to_string(10 + i % 20) + "</span><span>来源：本站 作者：编辑部</span></li>\r\n";
  }
  page += "</ul></body></html>\r\n";
  return page;
}

std::string PaddedArticle(std::size_t size) {
  const std::string path = std::string(KESTRIN_FIXTURES_DIR) + "/real-pages/article-youth.html";
  std::string page = ReadWhole(path);
  if (page.empty()) {
    std::fprintf(stderr, "fixture page missing or empty: %s\n", path.c_str());
    std::exit(1);
  }
  std::string original = page;
  while (page.size() < size) page += original.substr(0, size - page.size());
  return page;
}

// CPU time of this thread: the machine is shared, so wall time would mostly
// measure the neighbours. Python's side is measured the same way.
double CpuNow() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Best of several rounds: each round repeats the work until a twentieth of a
// second of CPU time has gone by; the fastest round's time per run counts
// (the least disturbed by the neighbours). Python's side is measured the
// same way.
constexpr int kRounds = 7;
constexpr double kRoundSeconds = 0.05;

double Seconds(const std::function<void()>& run) {
  double best = 1e30;
  for (int round = 0; round < kRounds; ++round) {
    int runs = 0;
    const double start = CpuNow();
    double elapsed = 0;
    do {
      run();
      ++runs;
      elapsed = CpuNow() - start;
    } while (elapsed < kRoundSeconds);
    best = std::min(best, elapsed / runs);
  }
  return best;
}

// Python's time for the same pattern and text doing the same work as ours:
// kMatches keeps every match object (offsets into the text, as RegexFindAll
// keeps spans), kGroups copies every match and its groups out (as
// RegexExecute does), kFirstGroups joins the first group of every match with
// the separator (as RegexMatchAll does). Negative when it ran past the cap.
enum class Work { kMatches, kGroups, kFirstGroups };

double PythonSeconds(const std::string& pattern, const std::string& text, Work work) {
  char dir_template[] = "/tmp/kestrin-bench-XXXXXX";
  const char* dir = mkdtemp(dir_template);
  if (!dir) return 0;
  std::string pattern_file = std::string(dir) + "/pattern";
  std::string text_file = std::string(dir) + "/text";
  std::string out_file = std::string(dir) + "/out";
  WriteWhole(pattern_file, pattern);
  WriteWhole(text_file, text);
  const std::string body =
      work == Work::kMatches  ? "    x=list(r.finditer(t))\n"
      : work == Work::kGroups ? "    x=[(m.group(0),m.groups()) for m in r.finditer(t)]\n"
                              : "    x=sep.join(m.group(1) or '' for m in r.finditer(t))\n";
  std::string script =
      "import re,sys,time\n"
      "p=open(sys.argv[1],encoding='utf-8').read()\n"
      "t=open(sys.argv[2],encoding='utf-8',errors='replace').read()\n"
      "sep='" + std::string(kContentSeparator) + "'\n"
      "r=re.compile(p,re.IGNORECASE)\n"
      "best=1e30;total=time.process_time()\n"
      "for k in range(" + std::to_string(kRounds) + "):\n"
      "  n=0;s=time.process_time()\n"
      "  while True:\n"
      + body +
      "    n+=1;e=time.process_time()-s\n"
      "    if e>" + std::to_string(kRoundSeconds) + ": break\n"
      "  best=min(best,e/n)\n"
      "  if time.process_time()-total>" + std::to_string(kPythonCapSeconds / 2) + ": break\n"
      "print(best)\n";
  std::string script_file = std::string(dir) + "/run.py";
  WriteWhole(script_file, script);
  std::string command = "timeout " + std::to_string(static_cast<int>(kPythonCapSeconds)) +
                        " python3 " + script_file + " " + pattern_file + " " + text_file + " > " +
                        out_file + " 2>/dev/null";
  int rc = std::system(command.c_str());
  std::string out = ReadWhole(out_file);
  std::remove(pattern_file.c_str());
  std::remove(text_file.c_str());
  std::remove(out_file.c_str());
  std::remove(script_file.c_str());
  rmdir(dir);
  if (rc != 0 || out.empty()) return -1;
  return std::atof(out.c_str());
}

// One line a figure. `run` is timed against Python; `run_with_check` (when
// given) is the same work on a text not yet checked as UTF-8, printed beside
// it: Python's text is decoded once before its timing starts, and `run`
// likewise gets a text checked once.
void Report(const std::string& name, const std::string& pattern, const std::string& text,
            Work work, const std::function<std::string()>& run,
            const std::function<std::string()>& run_with_check = nullptr) {
  std::string result = run();
  bool limit = LastMatchHitLimit();
  double ours = Seconds([&] { run(); });
  double ours_with_check = run_with_check ? Seconds([&] { run_with_check(); }) : 0;
  double python = PythonSeconds(pattern, text, work);
  double mb = static_cast<double>(text.size()) / kMegabyte;
  std::printf("%s result: %s\n", name.c_str(), result.c_str());
  std::printf("%s limit hit: %d\n", name.c_str(), limit ? 1 : 0);
  std::printf("%s chain matcher: %d\n", name.c_str(), Regex::Get(pattern)->is_literal_chain() ? 1 : 0);
  std::printf("%s ours: %.1f MB/s\n", name.c_str(), mb / ours);
  if (run_with_check) {
    std::printf("%s ours with utf-8 check: %.1f MB/s\n", name.c_str(), mb / ours_with_check);
  }
  if (python < 0) {
    std::printf("%s python re: <= %.3f MB/s (stopped after %.0f s)\n", name.c_str(),
                mb / kPythonCapSeconds, kPythonCapSeconds);
    std::printf("%s speedup: >= %.2f\n", name.c_str(), kPythonCapSeconds / ours);
  } else {
    std::printf("%s python re: %.1f MB/s\n", name.c_str(), mb / python);
    std::printf("%s speedup: %.2f\n", name.c_str(), python / ours);
    if (run_with_check) {
      std::printf("%s speedup with utf-8 check: %.2f\n", name.c_str(), python / ours_with_check);
    }
  }
  std::fflush(stdout);
}

// Our UTF-8 check of a page against Python decoding the same bytes.
void ReportCheck(const std::string& name, const std::string& text) {
  double ours = Seconds([&] { Subject subject(text); });
  char dir_template[] = "/tmp/kestrin-bench-XXXXXX";
  const char* dir = mkdtemp(dir_template);
  if (!dir) return;
  const std::string text_file = std::string(dir) + "/text";
  const std::string out_file = std::string(dir) + "/out";
  WriteWhole(text_file, text);
  const std::string command =
      "python3 -c \"import sys,time\nb=open(sys.argv[1],'rb').read()\nbest=1e30\n"
      "for k in range(" + std::to_string(kRounds) + "):\n  n=0;s=time.process_time()\n"
      "  while True:\n    t=b.decode('utf-8');n+=1;e=time.process_time()-s\n"
      "    if e>" + std::to_string(kRoundSeconds) + ": break\n  best=min(best,e/n)\nprint(best)\" " +
      text_file + " > " + out_file + " 2>/dev/null";
  const int rc = std::system(command.c_str());
  const std::string out = ReadWhole(out_file);
  std::remove(text_file.c_str());
  std::remove(out_file.c_str());
  rmdir(dir);
  const double mb = static_cast<double>(text.size()) / kMegabyte;
  std::printf("%s utf-8 check ours: %.1f MB/s\n", name.c_str(), mb / ours);
  if (rc == 0 && !out.empty()) {
    const double python = std::atof(out.c_str());
    std::printf("%s utf-8 check python decode: %.1f MB/s\n", name.c_str(), mb / python);
    std::printf("%s utf-8 check speedup: %.2f\n", name.c_str(), python / ours);
  }
  std::fflush(stdout);
}

// A rule cut out of the page: a unique literal, a capture of about `span`
// bytes, and the next literal after it (pieces without line breaks or
// characters outside ASCII and CJK, so the rule stays a plain chain).
std::string LongCaptureRule(const std::string& page, std::size_t span) {
  auto plain = [&](std::size_t at, std::size_t length) {
    if (at + length > page.size()) return false;
    for (std::size_t i = at; i < at + length; ++i) {
      unsigned char c = static_cast<unsigned char>(page[i]);
      if (c < 0x20 || c >= 0x80 || c == '%') return false;
    }
    return true;
  };
  const std::size_t length = 24;
  for (std::size_t at = page.size() / 4; at + span + length < page.size(); at += 97) {
    if (!plain(at, length) || page.find(page.substr(at, length)) != at) continue;
    for (std::size_t end = at + span; end < at + span + 4000; ++end) {
      if (plain(end, length) && page.find(page.substr(end, length), at + length) == end) {
        return page.substr(at, length) + "<%content%>" + page.substr(end, length);
      }
    }
  }
  return "<html<%content%></html>";
}

std::string Count(std::size_t n) { return std::to_string(n) + " matches"; }
std::string Size(const std::string& s) { return std::to_string(s.size()) + " bytes"; }

}  // namespace

int main() {
  const std::string list = ListPage();
  const std::string article = PaddedArticle(500 * 1024);
  std::printf("list page: %.2f MB\n", static_cast<double>(list.size()) / kMegabyte);
  std::printf("article page: %.2f MB\n", static_cast<double>(article.size()) / kMegabyte);

  // The forms that copy the pieces out, against Python doing the same copies.
  const std::string list_rule =
      "<li><a href=\"<%fileid%>\" title=\"<%var%>\"><img src=\"<%litpic%>\" alt=\"\"><%title%></a>";
  const std::string list_pattern =
      AnchorPattern(CompileRule(list_rule, {"<%fileid%>", "<%title%>", "<%litpic%>"}));
  Report("copies list analysis 2MB", list_pattern, list, Work::kGroups,
         [&] { return Count(RegexExecute(list_pattern, list, true).size()); });

  const std::string item_pattern =
      AnchorPattern(CompileRule("<div class=\"TRS_Editor\"><%content%></div>", {"<%content%>"}));
  Report("copies data item 500KB", item_pattern, article, Work::kFirstGroups,
         [&] { return Size(RegexMatchAll(item_pattern, article, kContentSeparator, true)); });

  // The table of rule shapes: every match found and kept as pieces of the
  // page (what list analysis reads) on a page checked as UTF-8 once (as a
  // page's data items share one check), against Python keeping its match
  // objects on a page decoded once.
  struct Shape {
    const char* name;
    std::string rule;
  };
  struct Page {
    const char* name;
    const std::string* text;
    std::vector<Shape> shapes;
  };
  const Page pages[] = {
      {"article",
       &article,
       {{"one gap", "<p><%content%></p>"},
        {"three gaps", "<a <%var%>href=\"<%content%>\"<%var%>>"},
        {"three gaps last missing", "<a <%var%>href=\"<%content%>\"<%var%>zzzqqq"},
        {"capture 60KB", LongCaptureRule(article, 60 * 1024)},
        {"list rule three markers", "<a href=\"<%fileid%>\"<%var%>><%title%></a><%litpic%><"}}},
      {"list",
       &list,
       {{"one gap", "<span><%content%></span>"},
        {"three gaps", "<li><%var%>href=\"<%content%>\"<%var%>>"},
        {"three gaps last missing", "<li><%var%>href=\"<%content%>\"<%var%>zzzqqq"},
        {"capture 60KB", LongCaptureRule(list, 60 * 1024)},
        {"list rule three markers", list_rule}}},
  };
  for (const Page& page : pages) {
    const std::string& text = *page.text;
    ReportCheck(std::string(page.name) + " page", text);
    const Subject subject(text);
    for (const Shape& shape : page.shapes) {
      std::string pattern =
          AnchorPattern(CompileRule(shape.rule, {"<%content%>", "<%fileid%>", "<%title%>", "<%litpic%>"}));
      std::string name = std::string("shape ") + page.name + " " + shape.name;
      Report(name, pattern, text, Work::kMatches,
             [&] { return Count(RegexFindAll(pattern, subject, true).size()); },
             [&] { return Count(RegexFindAll(pattern, text, true).size()); });
    }
  }

  // Linear time: the same rules over the list page and over four copies of
  // it; the time should grow four times, not sixteen.
  std::string big;
  for (int i = 0; i < 4; ++i) big += list;
  for (const char* rule : {"<li><%var%>href=\"<%content%>\"<%var%>zzzqqq", "<span><%content%></span>"}) {
    const std::string pattern = AnchorPattern(CompileRule(rule, {"<%content%>"}));
    const Subject one(list);
    const Subject four(big);
    const double small = Seconds([&] { RegexFindAll(pattern, one, true); });
    const double large = Seconds([&] { RegexFindAll(pattern, four, true); });
    std::printf("linear time %s 4x page time ratio: %.2f\n", rule, large / small);
  }

  // A runaway pattern (not a chain: "\s+?" sends it to PCRE2) on a 5 MB page.
  big.clear();
  while (big.size() < 5 * kMegabyte) big += list;
  const std::string runaway = "(<li>)[\\s\\S]*?<a\\s+?[\\s\\S]*?href[\\s\\S]*?zzzqqq";
  auto start = std::chrono::steady_clock::now();
  std::string result = RegexMatchAll(runaway, big, "", false);
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("runaway 5MB time: %.1f ms\n", took * 1000);
  std::printf("runaway 5MB limit hit: %d\n", LastMatchHitLimit() ? 1 : 0);
  return 0;
}
