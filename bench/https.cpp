// Connections an article costs against HTTPS sites: a loopback source and a
// loopback target, both real TLS servers with a certificate made for the run
// (trusted through SSL_CERT_FILE), and `run --drain` called in-process with
// one worker. Each article is a page fetched from the source, a duplicate
// check on the target and a post. The servers record each request's client
// port: one port is one TCP connection and one TLS handshake.
//
//   bench_https [ARTICLES]   (default 200)
//
// Prints `https_handshakes_per_article` (the goal is at most one: the
// fetches, the checks and the posts keep their connections; a post takes a
// kept one only when it was used a moment ago) and the connections each
// site saw.
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "bench_support.h"
#include "cli/cli.h"
#include "storage/database.h"
#include "storage/schema.h"
#include "support/http_server.h"
#include "support/temp_dir.h"

namespace {

using kestrin::test::HttpServer;
using kestrin::test::RecordedRequest;
using kestrin::test::Reply;

size_t Connections(const std::vector<RecordedRequest>& requests) {
  std::set<int> ports;
  for (const auto& r : requests) ports.insert(r.remotePort);
  return ports.size();
}

bool MakeFolder(const std::string& dir, const HttpServer& source, const HttpServer& target) {
  kestrin::storage::Database db;
  if (!db.Open(dir + "/KS.db") || !kestrin::storage::CreateSchema(db)) return false;
  auto cj = db.Prepare(
      "insert into rule_c (name, Urllist, RLlisttitle, Urlfile, pagesname, pagesitem, userpararule, len_t, lentl, "
      "sort, isurlencode) values ('源站', :list, '<a href=\"<%fileid%>\"><%title%></a>', :file, '正文页', "
      "'<@正文页@>标题\r\n正文<@/正文页@>', "
      "'<@标题@><h1><%content%></h1><@/标题@><@正文@><div class=\"c\"><%content%></div><@/正文@>', 0, 200, 1, 0)");
  cj.Bind("list", source.Url("/list.htm")).Bind("file", source.Url("") + "<%fileid%>");
  auto post = db.Prepare(
      "insert into rule_post (name, URLchk, URLpost, ptitle, pcontent, codepage, Len_t_s, Len_t_l, Len_c_s, "
      "len_c_l) values ('目标站', :check, :post, 'title', 'content', 1, 1, 200, 1, 100000)");
  post.Bind("check", target.Url("/check.php?t=<%title%>")).Bind("post", target.Url("/post.php"));
  const bool ok = db.Execute("update base set readtimeout=20, trymax=1, delaytime=0") &&
                  db.Execute("insert into Glist (G_name, g_type) values ('组', 'plan')") &&
                  db.Execute("insert into rule_key (name) values ('不处理')") && cj.Exec() && post.Exec() &&
                  db.Execute("insert into plan (name, g_id, rulecj, rulemg, rulepost, plandelay) "
                             "values ('方案一', 1, 1, 1, 1, 0)");
  if (!ok) std::fprintf(stderr, "bench_https: cannot make the database: %s\n", db.error().c_str());
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  const int articles = argc > 1 ? std::atoi(argv[1]) : 200;
  kestrin::test::TempDir dir;
  kestrin::test::TlsFiles tls;
  if (!kestrin::test::MakeSelfSignedCert(dir.path(), tls)) {
    std::fprintf(stderr, "bench_https: openssl could not make a certificate\n");
    return 1;
  }
  ::setenv("SSL_CERT_FILE", tls.certFile.c_str(), 1);
  HttpServer source(tls), target(tls);
  std::string list = "<html><body><ul>";
  for (int n = 1; n <= articles; ++n) {
    const std::string title = "第" + std::to_string(n) + "篇";
    list += "<li><a href=\"/a/" + std::to_string(n) + ".htm\">" + title + "</a></li>";
    source.Route("/a/" + std::to_string(n) + ".htm",
                 Reply::Html("<html><body><h1>" + title + "</h1><div class=\"c\">第" + std::to_string(n) +
                             "篇的正文。</div></body></html>"));
  }
  source.Route("/list.htm", Reply::Html(list + "</ul></body></html>"));
  target.Route("/check.php", Reply::Html("0"));
  target.Route("/post.php", Reply::Html("1"));
  const std::string folder = dir.File("data");
  std::filesystem::create_directories(folder);
  if (!MakeFolder(folder, source, target)) return 1;

  std::ostringstream out, err;
  const int rc = kestrin::cli::RunCli({"--data-dir", folder, "run", "--drain", "--plan", "方案一"}, out, err);
  const size_t posts = target.Requests("/post.php").size();
  if (rc != 0 || posts != static_cast<size_t>(articles)) {
    std::fprintf(stderr, "bench_https: the drain ended %d with %zu posts of %d\n%s%s\n", rc, posts, articles,
                 out.str().substr(0, 2000).c_str(), err.str().c_str());
    return 1;
  }
  const size_t from_source = Connections(source.Requests());
  const size_t to_target = Connections(target.Requests());
  std::printf("https_source_connections: %zu\n", from_source);
  std::printf("https_target_connections: %zu\n", to_target);
  std::printf("https_handshakes_per_article: %.2f\n", static_cast<double>(from_source + to_target) / articles);
  return 0;
}
