// Rendered pages from loopback sites through the real page renderer
// (kestrin-render driving Chromium; pictures blocked):
//  - one worker on one site: pages a second, the peak memory of the
//    renderer's process tree and its growth after page 100 (never recycled);
//  - 16 sites that answer after 100 ms, rendered by one worker and by four
//    (a pool of four renderers): the speedup of the four.
//   bench_render [pages]   (default 300)
#ifdef KESTRIN_RENDER_UNAVAILABLE
#include <cstdio>
int main() {
  std::printf("render_skipped: 1 count\n");  // no kestrin-render or no test servers in this build
  return 0;
}
#else
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/renderer.h"
#include "run/log_sink.h"
#include "support/http_server.h"

namespace {

using namespace kestrin;

net::RenderRequest Page(std::string url) {
  net::RenderRequest request;
  request.url = std::move(url);
  request.wait = "#done";
  request.boundSeconds = 20;
  request.encoding = "utf-8";
  request.proxy = "direct://";
  return request;
}

test::Reply JsonReply(std::string body) {
  test::Reply reply;
  reply.body = std::move(body);
  reply.contentType = "application/json";
  return reply;
}

double Mb(std::uint64_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

// An article page whose body is made by script from JSON, with pictures
// that the renderer must not load.
void AddArticle(test::HttpServer& server, int i) {
  const std::string n = std::to_string(i);
  server.Route("/a/" + n + ".json", JsonReply("{\"body\":\"正文第" + n + "篇" + std::string(2000, 'x') + "\"}"));
  server.Route("/a/" + n + ".htm",
               test::Reply::Html("<html><head><title>文章" + n + "</title></head><body><img src=\"/p/" + n +
                                 ".jpg\"><img src=\"/p/b.png\"><div id=\"root\"></div><script>fetch('" + n +
                                 ".json').then(function(r){return r.json();}).then(function(d){var t=document."
                                 "createElement('div');t.id='done';t.textContent=d.body;document.getElementById("
                                 "'root').appendChild(t);});</script></body></html>"));
}

struct OneWorker {
  double pagesPerSecond = 0;
  std::uint64_t peak = 0;
  std::int64_t growthAfter100 = 0;
  int failed = 0;
  int starts = 0;
  std::uint64_t bound = 0;
};

OneWorker RunOneWorker(const test::HttpServer& server, int pages) {
  net::RendererOptions options;
  options.program = KESTRIN_RENDER_PROGRAM;
  options.recycleAfter = 0;  // never: growth shows what a renderer keeps
  options.poolSize = 1;
  net::Renderer renderer(options);
  run::LogSink log;
  OneWorker f;
  f.bound = options.memoryBoundBytes;
  std::string cause;
  net::RenderAnswer answer;
  // The start of the browser is not a page.
  renderer.Render(Page(server.Url("/a/0.htm")), answer, log, {}, cause);
  renderer.ResetPeak();

  std::uint64_t at100 = 0, highest_after = 0;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 1; i <= pages; ++i) {
    if (renderer.Render(Page(server.Url("/a/" + std::to_string(i) + ".htm")), answer, log, {}, cause) !=
            net::RenderOutcome::kOk ||
        answer.html.find("正文第" + std::to_string(i) + "篇") == std::string::npos) {
      ++f.failed;
      if (f.failed <= 3) std::fprintf(stderr, "page %d failed: %s\n", i, cause.c_str());
    }
    // Every tenth page: reading the tree's memory costs it about 10 ms of
    // processor time, which would count against the pages a second.
    if (i >= 100 && i % 10 == 0) {
      const std::uint64_t now = renderer.TreeBytes();
      if (i == 100) at100 = now;
      else highest_after = std::max(highest_after, now);
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  f.pagesPerSecond = pages / seconds;
  f.peak = renderer.PeakTreeBytes();
  f.growthAfter100 = pages > 100 ? static_cast<std::int64_t>(highest_after) - static_cast<std::int64_t>(at100) : 0;
  f.starts = renderer.Starts();
  return f;
}

// Renders every page of `urls` with `workers` threads sharing one renderer
// pool of that size; pages a second (the browsers' starts not counted).
double RunWorkers(const std::vector<std::string>& urls, int workers, int& failed, std::uint64_t& peak) {
  net::RendererOptions options;
  options.program = KESTRIN_RENDER_PROGRAM;
  options.poolSize = workers;
  net::Renderer renderer(options);
  {
    // Every renderer up first.
    std::vector<std::thread> warm;
    for (int w = 0; w < workers; ++w)
      warm.emplace_back([&] {
        run::LogSink log;
        net::RenderAnswer answer;
        std::string cause;
        renderer.Render(Page(urls[0]), answer, log, {}, cause);
      });
    for (auto& t : warm) t.join();
  }
  renderer.ResetPeak();
  std::atomic<std::size_t> next{0};
  std::atomic<int> bad{0};
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int w = 0; w < workers; ++w)
    threads.emplace_back([&] {
      run::LogSink log;
      net::RenderAnswer answer;
      std::string cause;
      for (std::size_t i = next++; i < urls.size(); i = next++) {
        if (renderer.Render(Page(urls[i]), answer, log, {}, cause) != net::RenderOutcome::kOk ||
            answer.html.find("id=\"done\"") == std::string::npos) {
          if (++bad <= 3) std::fprintf(stderr, "%s failed: %s\n", urls[i].c_str(), cause.c_str());
        }
      }
    });
  for (auto& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  failed = bad;
  peak = renderer.PeakTreeBytes();
  return static_cast<double>(urls.size()) / seconds;
}

}  // namespace

int main(int argc, char** argv) {
  const int pages = argc > 1 ? std::max(1, std::atoi(argv[1])) : 300;
  test::HttpServer server;
  for (int i = 0; i <= pages; ++i) AddArticle(server, i);
  std::printf("render_pages: %d pages\n", pages);
  const OneWorker one = RunOneWorker(server, pages);
  std::printf("render_one_worker_pages_per_second: %.1f pages/s\n", one.pagesPerSecond);
  std::printf("render_peak_tree_memory: %.0f MB\n", Mb(one.peak));
  std::printf("render_memory_bound: %.0f MB\n", Mb(one.bound));
  std::printf("render_growth_after_page_100: %.0f MB\n", static_cast<double>(one.growthAfter100) / (1024.0 * 1024.0));
  std::printf("render_one_worker_failed_pages: %d count\n", one.failed);
  const auto requests = server.Requests();
  const auto pictures = std::count_if(requests.begin(), requests.end(),
                                      [](const test::RecordedRequest& r) { return r.path.rfind("/p/", 0) == 0; });
  std::printf("render_pictures_requested: %ld count\n", static_cast<long>(pictures));

  // 16 sites on their own loopback addresses, each answering after 100 ms.
  std::vector<std::unique_ptr<test::HttpServer>> sites;
  std::vector<std::string> urls;
  for (int s = 0; s < 16; ++s) {
    sites.push_back(std::make_unique<test::HttpServer>("127.0.0." + std::to_string(s + 1)));
    test::Reply reply = test::Reply::Html("<html><body><h1>站点" + std::to_string(s) +
                                          "</h1><div id=\"done\">" + std::string(3000, 'x') + "</div></body></html>");
    reply.delay = std::chrono::milliseconds(100);
    sites.back()->Route("/page.htm", reply);
  }
  for (int round = 0; round < 4; ++round)
    for (auto& site : sites) urls.push_back(site->Url("/page.htm"));
  int failed1 = 0, failed4 = 0;
  std::uint64_t peak1 = 0, peak4 = 0;
  const double rate1 = RunWorkers(urls, 1, failed1, peak1);
  const double rate4 = RunWorkers(urls, 4, failed4, peak4);
  std::printf("render_sites_one_worker_pages_per_second: %.1f pages/s\n", rate1);
  std::printf("render_sites_four_workers_pages_per_second: %.1f pages/s\n", rate4);
  std::printf("render workers speedup: %.2f\n", rate4 / rate1);
  std::printf("render_four_workers_peak_tree_memory: %.0f MB\n", Mb(peak4));
  std::printf("render_sites_failed_pages: %d count\n", failed1 + failed4);
  return 0;
}
#endif
