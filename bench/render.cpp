// Rendered article pages from a loopback site through the real page renderer
// (pictures blocked): pages per second and the renderer's resident memory
// (the program and the engine's helper processes), with the renderer started
// afresh every 200 pages and without that.
//   bench_render [pages]   (default 1000)
#ifdef KESTRIN_RENDER_UNAVAILABLE
#include <cstdio>
int main() {
  std::printf("render_skipped: 1 count\n");  // no kestrin-render or no test servers in this build
  return 0;
}
#else
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "net/renderer.h"
#include "run/log_sink.h"
#include "support/http_server.h"

namespace {

using namespace kestrin;

struct Figures {
  double pagesPerSecond = 0;
  std::uint64_t peak = 0;
  std::int64_t growthAfter100 = 0;
  int failed = 0;
  int timedOut = 0;
  int starts = 0;
};

net::RenderRequest Page(std::string url) {
  net::RenderRequest request;
  request.url = std::move(url);
  request.wait = "#done";
  request.boundSeconds = 20;
  return request;
}

test::Reply JsonReply(std::string body) {
  test::Reply reply;
  reply.body = std::move(body);
  reply.contentType = "application/json";
  return reply;
}

double Mb(std::uint64_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

Figures Run(const test::HttpServer& server, int pages, int recycleAfter) {
  net::RendererOptions options;
  options.program = KESTRIN_RENDER_PROGRAM;
  options.recycleAfter = recycleAfter;
  net::Renderer renderer(options);
  run::LogSink log;
  Figures f;
  std::string cause;
  net::RenderAnswer answer;
  // The start of the engine is not a page.
  net::RenderRequest warm = Page(server.Url("/a/0.htm"));
  renderer.Render(warm, answer, log, {}, cause);

  std::uint64_t at100 = 0, highest_after = 0;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 1; i <= pages; ++i) {
    net::RenderRequest request = Page(server.Url("/a/" + std::to_string(i) + ".htm"));
    if (renderer.Render(request, answer, log, {}, cause) != net::RenderOutcome::kOk ||
        answer.html.find("正文第" + std::to_string(i) + "篇") == std::string::npos) {
      ++f.failed;
      if (f.failed <= 3) std::fprintf(stderr, "page %d failed: %s\n", i, cause.c_str());
    }
    if (answer.timedOut) ++f.timedOut;
    const std::uint64_t rss = net::ProcessTreeRss(renderer.Pid());
    if (i == 100) at100 = rss;
    if (i > 100) highest_after = std::max(highest_after, rss);
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  f.pagesPerSecond = pages / seconds;
  f.peak = renderer.PeakTreeBytes();
  f.growthAfter100 = pages > 100 ? static_cast<std::int64_t>(highest_after) - static_cast<std::int64_t>(at100) : 0;
  f.starts = renderer.Starts();
  return f;
}

void Print(const char* name, const Figures& f) {
  std::printf("render_%s_pages_per_second: %.1f pages/s\n", name, f.pagesPerSecond);
  std::printf("render_%s_peak_tree_rss: %.0f MB\n", name, Mb(f.peak));
  std::printf("render_%s_growth_after_page_100: %.0f MB\n", name, static_cast<double>(f.growthAfter100) / (1024.0 * 1024.0));
  std::printf("render_%s_renderer_starts: %d count\n", name, f.starts);
  std::printf("render_%s_failed_pages: %d count\n", name, f.failed);
  std::printf("render_%s_pages_at_bound: %d count\n", name, f.timedOut);
}

}  // namespace

int main(int argc, char** argv) {
  const int pages = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1000;
  test::HttpServer server;
  // An article page whose body is made by script from JSON, with pictures
  // that the renderer must not load.
  for (int i = 0; i <= pages; ++i) {
    const std::string n = std::to_string(i);
    server.Route("/a/" + n + ".json",
                 JsonReply("{\"body\":\"正文第" + n + "篇" + std::string(2000, 'x') + "\"}"));
    server.Route("/a/" + n + ".htm",
                 test::Reply::Html("<html><head><title>文章" + n + "</title></head><body><img src=\"/p/" + n +
                                   ".jpg\"><img src=\"/p/b.png\"><div id=\"root\"></div><script>fetch('" + n +
                                   ".json').then(function(r){return r.json();}).then(function(d){var t=document."
                                   "createElement('div');t.id='done';t.textContent=d.body;document.getElementById("
                                   "'root').appendChild(t);});</script></body></html>"));
  }
  std::printf("render_pages: %d pages\n", pages);
  const Figures recycled = Run(server, pages, 200);
  Print("recycled_every_200", recycled);
  const Figures kept = Run(server, pages, 0);
  Print("never_recycled", kept);
  const auto requests = server.Requests();
  const auto pictures = std::count_if(requests.begin(), requests.end(),
                                      [](const test::RecordedRequest& r) { return r.path.rfind("/p/", 0) == 0; });
  std::printf("render_pictures_requested: %ld count\n", static_cast<long>(pictures));
  return 0;
}
#endif
