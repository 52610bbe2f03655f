/*
 * Builds the console's HTML pages from storage queries, the Prometheus metrics text and the script
 * that draws the charts. Each page assembles its body, then Layout wraps it with navigation, a
 * logout form carrying the session's CSRF token, and the notice. Database and user text passes
 * through Escape before it enters the HTML; Cell and Layout insert whatever they are given
 * unchanged. Chart stores its data as escaped JSON in a canvas attribute, which kConsoleScript
 * parses and draws. Action buttons post forms that carry the CSRF token in a hidden field named
 * csrf.
 */
#include "console/console_pages.h"

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <limits>
#include <set>
#include <tuple>
#include <sstream>
#include <vector>

#include "storage/article_queries.h"
#include "storage/console_store.h"
#include "storage/counters.h"
#include "storage/database.h"
#include "storage/errflag.h"
#include "storage/local_time.h"
#include "storage/worker_list.h"

namespace kestrin::console {
namespace {

// The articles query asks for one row more than the pages up to the current one hold; that extra
// row is how it knows a next page exists.
constexpr int kPageSize = 50;
// The deepest page of the articles: 5,000,000 rows in.
constexpr int64_t kLastPage = 100000;
// The log page: each machine's last lines on a server, the day's file's on KS.db.
constexpr int kLogLinesPerMachine = 200;
// Lines kept from the tail of the day's log file when the database is KS.db.
constexpr size_t kLogLinesOnFile = 500;

std::string Num(int64_t n) { return std::to_string(n); }

// Zero or a negative time shows as "-".
std::string Time(int64_t t) {
  return t > 0 ? storage::FormatLocalTime(static_cast<std::time_t>(t), "%Y-%m-%d %H:%M:%S") : "-";
}

// The title is escaped in both the head and the heading; body is inserted unchanged, so every
// caller must escape what it puts there.
std::string Layout(const std::string& title, const std::string& active, const PageContext& ctx, const std::string& body) {
  static const std::pair<const char*, const char*> kNav[] = {
      {"/", "总览"}, {"/plans", "方案"}, {"/doubt", "发布结果未知"}, {"/articles", "文章"}, {"/log", "日志"}};
  std::string html =
      "<!DOCTYPE html><html lang=\"zh-CN\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width\"><title>" + Escape(title) +
      " - Kestrin 控制台</title><link rel=\"stylesheet\" href=\"/static/console.css\"></head><body><nav><b>Kestrin</b>";
  for (const auto& [href, name] : kNav)
    html += std::string("<a href=\"") + href + "\"" + (active == href ? " class=\"on\"" : "") + ">" + name + "</a>";
  // The logout form is left out when no password is set.
  if (ctx.password_set)
    html += "<form method=\"post\" action=\"/logout\" class=\"out\"><input type=\"hidden\" name=\"csrf\" value=\"" +
            Escape(ctx.csrf) + "\"><button>退出</button></form>";
  html += "</nav><main><h1>" + Escape(title) + "</h1>";
  if (!ctx.notice.empty())
    html += std::string("<p class=\"") + (ctx.notice_error ? "bad" : "good") + "\" id=\"notice\">" +
            Escape(ctx.notice) + "</p>";
  html += body;
  html += "</main><script src=\"/static/chart.js\"></script><script src=\"/static/console.js\"></script></body></html>";
  return html;
}

// A chart drawn by the script: kind "line" or "bar", labels and series as JSON.
std::string Chart(const std::string& id, const std::string& title, const std::vector<std::string>& labels,
                  const std::vector<std::pair<std::string, std::vector<int64_t>>>& series) {
  std::string json = "{\"labels\":[";
  for (size_t i = 0; i < labels.size(); ++i) json += (i ? ",\"" : "\"") + labels[i] + "\"";
  json += "],\"series\":[";
  for (size_t s = 0; s < series.size(); ++s) {
    json += (s ? ",{" : "{") + std::string("\"name\":\"") + series[s].first + "\",\"data\":[";
    for (size_t i = 0; i < series[s].second.size(); ++i) json += (i ? "," : "") + Num(series[s].second[i]);
    json += "]}";
  }
  json += "]}";
  // Names and labels here are the program's own (digits, dates, fixed
  // words); the JSON sits in an attribute, escaped as any text.
  return "<figure class=\"chart\"><figcaption>" + Escape(title) + "</figcaption><canvas id=\"" + id +
         "\" data-chart=\"" + Escape(json) + "\"></canvas></figure>";
}

struct Totals {
  int64_t queued = 0, posted = 0, failed = 0, doubt = 0;
};

// The in-doubt state is tested before the general state > 0 branch, so in-doubt rows are not also
// counted as failed. States that are not positive, other than queued and posted, are not counted
// at all.
Totals Sum(const storage::StateCounts& counts) {
  Totals t;
  for (const auto& [plan, states] : counts)
    for (const auto& [state, n] : states) {
      if (state == storage::kStateQueued) t.queued += n;
      else if (state == storage::kStatePosted) t.posted += n;
      else if (state == storage::kErrPostInDoubt) t.doubt += n;
      else if (state > 0) t.failed += n;
    }
  return t;
}

// Text goes in unescaped; callers escape it first.
std::string Cell(const std::string& text, const char* cls = nullptr) {
  return cls ? std::string("<td class=\"") + cls + "\">" + text + "</td>" : "<td>" + text + "</td>";
}

std::string HiddenCsrf(const PageContext& ctx) {
  return "<input type=\"hidden\" name=\"csrf\" value=\"" + Escape(ctx.csrf) + "\">";
}

std::string Get(const Query& q, const std::string& name) {
  auto it = q.find(name);
  return it == q.end() ? std::string() : it->second;
}

// A number from a query or a stored list: digits only (nullopt otherwise);
// one past `most` reads as `most`, so what is computed from it (an id cast
// to int, a page's row count) stays in range.
std::optional<int64_t> ToNumber(const std::string& text, int64_t most = std::numeric_limits<int>::max()) {
  // Signs, spaces and empty text give nullopt: "-3" and "12a" are refused, while "00042" gives 42.
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  // More than 18 digits could overflow stoll, so such text goes straight to most. Eighteen nines
  // still fit in int64_t and are then cut to most.
  if (text.size() > 18) return most;
  return std::min<int64_t>(std::stoll(text), most);
}

std::map<int, std::string> PlanNames(storage::Database& db) {
  std::map<int, std::string> names;
  // Plan ids are narrowed to int to key the map.
  for (const auto& p : storage::ListPlanNames(db)) names[static_cast<int>(p.id)] = p.name;
  return names;
}

std::string PlanLabel(const std::map<int, std::string>& names, int id) {
  auto it = names.find(id);
  // A plan with no stored name shows as "#7" for id 7.
  return it == names.end() ? "#" + Num(id) : it->second;
}

// Local day text of a time.
std::string Day(std::time_t t) { return storage::FormatLocalTime(t, storage::kDateFormat); }

std::string ErrorLine(storage::Database& db) {
  return "<p class=\"bad\">无法读取数据库：" + Escape(db.error()) + "</p>";
}

}  // namespace

// Covers the five characters that matter in text and in attribute values quoted with either quote
// mark.
std::string Escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string OverviewPage(storage::Database& db, const PageContext& ctx) {
  std::string body;
  storage::StateCounts counts;
  // On a read error the message is shown and the page goes on, with totals of zero.
  if (!storage::ReadStateCounts(db, counts)) body += ErrorLine(db);
  const Totals t = Sum(counts);
  body += "<section class=\"totals\">"
          "<div><span>排队</span><b id=\"total-queued\">" + Num(t.queued) + "</b></div>"
          "<div><span>已发布</span><b id=\"total-posted\">" + Num(t.posted) + "</b></div>"
          "<div><span>失败</span><b id=\"total-failed\">" + Num(t.failed) + "</b></div>"
          "<div><span>发布结果未知</span><b id=\"total-doubt\">" + Num(t.doubt) + "</b></div></section>";

  // The database's clock, not this machine's, sets the time window.
  const int64_t now = storage::DatabaseNow(db);
  std::map<int64_t, int64_t> minutes;
  storage::ReadPostsPerMinute(db, now / 60 - 59, minutes);
  std::vector<std::string> labels;
  std::vector<int64_t> posts;
  // Sixty one-minute slots ending with the current minute: at now = 36030 the current minute is
  // 600 and the slots run from 541 to 600. Minutes with no posts show as 0.
  for (int64_t m = now / 60 - 59; m <= now / 60; ++m) {
    labels.push_back(storage::FormatLocalTime(static_cast<std::time_t>(m * 60), "%H:%M"));
    auto it = minutes.find(m);
    posts.push_back(it == minutes.end() ? 0 : it->second);
  }
  body += Chart("perMinute", "最近一小时每分钟发布的文章", labels, {{"发布", posts}});

  std::vector<storage::WorkerInHand> workers;
  const std::map<int, std::string> names = PlanNames(db);
  body += "<h2>正在工作的机器和线程</h2>";
  if (!storage::ListWorkersInHand(db, workers)) {
    body += ErrorLine(db);
  } else if (workers.empty()) {
    body += "<p id=\"no-workers\">没有正在工作的线程</p>";
  } else {
    body += "<table id=\"workers\"><tr><th>主机</th><th>进程</th><th>实例</th><th>线程</th><th>工作</th><th>方案</th><th>租约剩余</th></tr>";
    for (const auto& w : workers) {
      // A lease of 0 means none and shows "-"; a lease already past shows 0 seconds.
      const int64_t left = w.lease > 0 ? w.lease - now : 0;
      body += "<tr>" + Cell(Escape(w.host)) + Cell(Escape(w.pid)) + Cell(w.instance.empty() ? "-" : Escape(w.instance)) +
              Cell(Escape(w.worker)) +
              Cell(w.article ? "文章 " + Num(w.article) : "读取列表") + Cell(Escape(PlanLabel(names, w.planid))) +
              Cell(w.lease > 0 ? Num(std::max<int64_t>(left, 0)) + " 秒" : "-", "n") + "</tr>";
    }
    body += "</table>";
  }
  return Layout("总览", "/", ctx, body);
}

std::string PlansPage(storage::Database& db, const PageContext& ctx, const Query& query) {
  std::string body;
  storage::StateCounts counts;
  if (!storage::ReadStateCounts(db, counts)) body += ErrorLine(db);
  const std::map<int, std::string> names = PlanNames(db);
  std::map<int, storage::PlanRunState> runs;
  storage::ReadPlanRunStates(db, runs);
  std::set<int> ticked;
  {
    // The ticked plans are stored as a comma-separated list; words that are not plain digits are
    // skipped.
    std::stringstream in(storage::StoredTickedPlans(db));
    std::string word;
    while (std::getline(in, word, ','))
      if (auto n = ToNumber(word)) ticked.insert(static_cast<int>(*n));
  }
  const int64_t now = storage::DatabaseNow(db);
  const std::time_t now_t = static_cast<std::time_t>(now);
  const std::string today = Day(now_t);
  // Six days back plus today makes the 7-day window; 29 days back plus today makes the 30-day one.
  const std::string week_from = Day(now_t - 6 * 86400);
  const std::string month_from = Day(now_t - 29 * 86400);
  std::map<int, std::pair<int64_t, int64_t>> posts;
  storage::ReadPostsPerPlan(db, week_from, today, posts);
  const std::optional<int64_t> chosen = ToNumber(Get(query, "id"));

  body += "<p class=\"hint\">勾选保存在数据库中：各机器正在运行的 kestrin-cli run 一秒内跟随（勾选的方案先经检查），之后启动的也按它运行；"
          "“立即读取列表”让下一台领取列表的机器马上读取该方案的列表。</p>";
  body += "<table id=\"plans\"><tr><th>方案</th><th>勾选</th><th>排队</th><th>今日发布</th><th>7天发布</th>"
          "<th>失败（原因）</th><th>发布结果未知</th><th>上次读取列表</th><th>休息至</th><th>操作</th></tr>";
  for (const auto& [id, name] : names) {
    // operator[] adds an empty state map for a plan with no queue rows, so its counts read 0.
    const auto& states = counts[id];
    auto count = [&](int s) {
      auto it = states.find(s);
      return it == states.end() ? int64_t{0} : it->second;
    };
    std::string failed;
    for (const auto& [state, n] : states)
      if (state > 0 && state != storage::kErrPostInDoubt && n > 0)
        failed += "<div>" + Escape(storage::ErrflagLabel(state)) + "：" + Num(n) + "</div>";
    const auto run = runs.find(id);
    const bool is_ticked = ticked.count(id) > 0;
    const std::string sid = Num(id);
    // The tick form sends on=1 for a plan that is not ticked and on=0 for one that is, so the
    // button always flips the current state.
    body += "<tr id=\"plan-" + sid + "\"><td><a href=\"/plans?id=" + sid + "\">" + Escape(name) + "</a></td>" +
            Cell(is_ticked ? "✔" : "", "tick") + Cell(Num(count(storage::kStateQueued)), "n") +
            Cell(Num(posts[id].second), "n") + Cell(Num(posts[id].first), "n") + Cell(failed.empty() ? "0" : failed) +
            Cell(Num(count(storage::kErrPostInDoubt)), "n") +
            Cell(run == runs.end() ? "-" : Time(run->second.listlast)) +
            Cell(run == runs.end() || run->second.restuntil <= now ? "-" : Time(run->second.restuntil)) +
            "<td class=\"act\"><form method=\"post\" action=\"/plans/tick\">" + HiddenCsrf(ctx) +
            "<input type=\"hidden\" name=\"id\" value=\"" + sid + "\"><input type=\"hidden\" name=\"on\" value=\"" +
            (is_ticked ? "0" : "1") + "\"><button name=\"tick\">" + (is_ticked ? "取消勾选" : "勾选") +
            "</button></form><form method=\"post\" action=\"/plans/read\">" + HiddenCsrf(ctx) +
            "<input type=\"hidden\" name=\"id\" value=\"" + sid + "\"><button name=\"read\">立即读取列表</button></form></td></tr>";
  }
  body += "</table>";

  // Charts: the chosen plan, or every plan together.
  const std::string who = chosen ? "方案“" + PlanLabel(names, static_cast<int>(*chosen)) + "”" : "全部方案";
  // When no plan is chosen, 0 goes to the sum queries, matching the "全部方案" heading.
  const int chosen_plan = chosen ? static_cast<int>(*chosen) : 0;
  std::vector<storage::HourCount> hours;
  const int64_t hour_now = now / 3600;
  storage::ReadHourSums(db, hour_now - 23, chosen_plan, hours);
  std::vector<storage::DayCount> days;
  storage::ReadDaySums(db, month_from, chosen_plan, days);
  std::vector<std::string> hour_labels;
  std::vector<int64_t> hour_posted(24), hour_failed(24);
  for (int64_t h = hour_now - 23; h <= hour_now; ++h)
    hour_labels.push_back(storage::FormatLocalTime(static_cast<std::time_t>(h * 3600), "%H:00"));
  for (const auto& h : hours) {
    // Hour h lands in slot h - (hour_now - 23). An hour before the window wraps the size_t
    // subtraction to a huge value, so the i >= 24 test drops it as well.
    const size_t i = static_cast<size_t>(h.hour - (hour_now - 23));
    if (i >= 24) continue;
    if (h.what == storage::kStatePosted) hour_posted[i] += h.n;
    else if (h.what > 0 && h.what != storage::kErrPostInDoubt) hour_failed[i] += h.n;
  }
  std::vector<std::string> day_labels;
  std::vector<int64_t> day_posted(30), day_failed(30);
  std::map<std::string, size_t> day_index;
  // Slots run oldest first. day_index maps each full day text to its slot, so rows from outside
  // these 30 days are skipped below.
  for (int i = 29; i >= 0; --i) {
    const std::string d = Day(now_t - static_cast<std::time_t>(i) * 86400);
    day_index[d] = day_labels.size();
    day_labels.push_back(d.substr(5));
  }
  for (const auto& d : days) {
    auto it = day_index.find(d.day);
    if (it == day_index.end()) continue;
    if (d.what == storage::kStatePosted) day_posted[it->second] += d.n;
    else if (d.what > 0 && d.what != storage::kErrPostInDoubt) day_failed[it->second] += d.n;
  }
  body += "<h2>" + Escape(who) + "</h2><div class=\"charts\">" +
          Chart("perHour", "24 小时内每小时发布和失败", hour_labels, {{"发布", hour_posted}, {"失败", hour_failed}}) +
          Chart("perDay", "30 天内每天发布和失败", day_labels, {{"发布", day_posted}, {"失败", day_failed}}) + "</div>";
  return Layout("方案", "/plans", ctx, body);
}

std::string DoubtPage(storage::Database& db, const PageContext& ctx) {
  std::string body = "<p class=\"hint\">这些文章发送后没有得到结果，目标网站上可能已有，也可能没有。"
                     "请先到目标网站核对，再确认已发布或重新发送。</p>";
  std::vector<storage::DoubtRow> rows;
  // On a read error rows stays empty, so the error line is followed by the "none" message.
  if (!storage::ListPostsInDoubt(db, rows)) body += ErrorLine(db);
  const std::map<int, std::string> names = PlanNames(db);
  if (rows.empty()) {
    body += "<p id=\"no-doubt\">没有发布结果未知的文章</p>";
    return Layout("发布结果未知", "/doubt", ctx, body);
  }
  body += "<table id=\"doubt\"><tr><th>编号</th><th>方案</th><th>标题</th><th>链接</th><th>操作</th></tr>";
  for (const auto& r : rows) {
    const std::string sid = Num(r.id);
    auto form = [&](const char* how, const char* label) {
      return "<form method=\"post\" action=\"/doubt/settle\">" + HiddenCsrf(ctx) +
             "<input type=\"hidden\" name=\"id\" value=\"" + sid + "\"><input type=\"hidden\" name=\"how\" value=\"" +
             how + "\"><button name=\"" + how + "\">" + label + "</button></form>";
    };
    body += "<tr id=\"doubt-" + sid + "\">" + Cell(sid, "n") + Cell(Escape(PlanLabel(names, r.planid))) +
            Cell(Escape(r.title)) + Cell(Escape(r.link)) + "<td class=\"act\">" + form("posted", "确认已发布") +
            form("resend", "重新发送") + "</td></tr>";
  }
  body += "</table>";
  return Layout("发布结果未知", "/doubt", ctx, body);
}

std::string ConfirmSettlePage(const PageContext& ctx, int64_t id, bool posted) {
  const std::string question =
      posted ? "选中的 1 篇文章发布结果未知。\n请确认它们已在目标网站上。确定标记为已发布？"
             : "选中的 1 篇文章发布结果未知，可能已在目标网站上，重新发送可能使文章重复出现。\n"
               "请先到目标网站核对。确定放回队列重新发送？";
  // The text is escaped before the newlines become <br>, so those tags survive while the rest of
  // the text stays escaped.
  std::string text = Escape(question);
  for (size_t at; (at = text.find('\n')) != std::string::npos;) text.replace(at, 1, "<br>");
  // Unlike the buttons on the doubt list, this form also carries confirm=1.
  const std::string body = "<p id=\"question\">" + text + "</p><form method=\"post\" action=\"/doubt/settle\">" +
                           HiddenCsrf(ctx) + "<input type=\"hidden\" name=\"id\" value=\"" + Num(id) +
                           "\"><input type=\"hidden\" name=\"how\" value=\"" + (posted ? "posted" : "resend") +
                           "\"><input type=\"hidden\" name=\"confirm\" value=\"1\"><button id=\"yes\">确定</button> "
                           "<a href=\"/doubt\" id=\"no\">取消</a></form>";
  return Layout("发布结果未知", "/doubt", ctx, body);
}

std::string ArticlesPage(storage::Database& db, const PageContext& ctx, const Query& query) {
  const std::map<int, std::string> names = PlanNames(db);
  const std::string title = Get(query, "title");
  const std::string plan = Get(query, "plan");
  const std::string mark = Get(query, "mark");
  // A missing or invalid page reads as 1, page 0 is raised to 1, and anything past kLastPage reads
  // as kLastPage.
  const int64_t page = std::max<int64_t>(1, ToNumber(Get(query, "page"), kLastPage).value_or(1));
  std::string body = "<form method=\"get\" action=\"/articles\" class=\"filter\"><label>标题 <input name=\"title\" value=\"" +
                     Escape(title) + "\"></label> <label>方案 <select name=\"plan\"><option value=\"\">全部</option>";
  for (const auto& [id, name] : names)
    body += "<option value=\"" + Num(id) + "\"" + (plan == Num(id) ? " selected" : "") + ">" + Escape(name) + "</option>";
  body += "</select></label> <label>标记 <select name=\"mark\">";
  static const std::pair<const char*, const char*> kMarks[] = {
      {"", "全部"}, {"queued", "排队"}, {"posted", "已发布"}};
  for (const auto& [value, label] : kMarks)
    body += std::string("<option value=\"") + value + "\"" + (mark == value ? " selected" : "") + ">" + label + "</option>";
  // One option for each errflag code from 1 to kLastErrflag, with values like "err3".
  for (int e = 1; e <= storage::kLastErrflag; ++e)
    body += "<option value=\"err" + Num(e) + "\"" + (mark == "err" + Num(e) ? " selected" : "") + ">" +
            Escape(storage::ErrflagLabel(e)) + "</option>";
  body += "</select></label> <button>搜索</button></form>";

  storage::ArticleFilter filter;
  if (!title.empty()) filter.title_contains = title;
  if (auto id = ToNumber(plan)) filter.planid = *id;
  if (mark == "queued") filter.actionflag = false;
  if (mark == "posted") filter.postflag = true;
  if (mark.starts_with("err"))
    if (auto e = ToNumber(mark.substr(3))) filter.errflag = static_cast<int>(*e);
  filter.order = storage::ArticleOrder::kId;
  filter.descending = true;
  // The limit counts from the first row: page 3 asks for up to 151 ids, shows positions 100 to
  // 149, and offers a next page only when more than 150 ids came back.
  filter.limit = page * kPageSize + 1;
  std::vector<int64_t> ids;
  std::string error;
  bool read = false;
  // A positive errflag with no title filter takes FailedArticleIds, with the plan filter when one
  // is set; every other filter goes through ListArticleIds.
  if (filter.errflag && *filter.errflag > 0 && !filter.title_contains) {
    std::optional<int> planid;
    if (filter.planid) planid = static_cast<int>(*filter.planid);
    read = storage::FailedArticleIds(db, planid, *filter.errflag, filter.limit, ids);
    if (!read) error = db.error();
  } else {
    read = storage::ListArticleIds(db, filter, ids, &error);
  }
  if (!read) {
    body += "<p class=\"bad\">无法读取文章：" + Escape(error) + "</p>";
    return Layout("文章", "/articles", ctx, body);
  }
  const bool more = static_cast<int64_t>(ids.size()) > page * kPageSize;
  // from is clamped to the ids found, so a page past the end shows an empty table instead of
  // running past the vector.
  const size_t from = static_cast<size_t>(std::min<int64_t>((page - 1) * kPageSize, static_cast<int64_t>(ids.size())));
  const size_t to = std::min(ids.size(), static_cast<size_t>(page * kPageSize));
  std::vector<int64_t> shown(ids.begin() + static_cast<std::ptrdiff_t>(from), ids.begin() + static_cast<std::ptrdiff_t>(to));
  body += "<table id=\"articles\"><tr><th>编号</th><th>方案</th><th>标题</th><th>采集</th><th>处理</th><th>发布</th>"
          "<th>结果</th><th>入队时间</th><th>发布时间</th></tr>";
  for (const auto& row : storage::ReadArticles(db, shown)) {
    // Rows that ReadArticles returns empty are skipped.
    if (!row) continue;
    body += "<tr>" + Cell(Num(row->id), "n") + Cell(Escape(PlanLabel(names, static_cast<int>(row->planid)))) +
            "<td><a href=\"" + Escape(row->link) + "\" rel=\"noreferrer\">" + Escape(row->title) + "</a></td>" +
            Cell(row->chkflag ? "✔" : "") + Cell(row->actionflag ? "✔" : "") + Cell(row->postflag ? "✔" : "") +
            Cell(Escape(storage::ErrflagLabel(row->errflag))) + Cell(Escape(row->posttime)) +
            Cell(Escape(row->postedtime)) + "</tr>";
  }
  body += "</table>";
  auto link = [&](int64_t p, const char* label) {
    // Each page link carries the current filters, escaped, with &amp; between the fields.
    return "<a href=\"/articles?title=" + Escape(title) + "&amp;plan=" + Escape(plan) + "&amp;mark=" + Escape(mark) +
           "&amp;page=" + Num(p) + "\">" + label + "</a>";
  };
  body += "<p class=\"pages\">第 " + Num(page) + " 页 ";
  if (page > 1) body += link(page - 1, "上一页") + " ";
  if (more && page < kLastPage) body += link(page + 1, "下一页");
  body += "</p>";
  return Layout("文章", "/articles", ctx, body);
}

std::string LogPage(storage::Database& db, const PageContext& ctx) {
  std::string body;
  // Each machine's last lines, in a section of its own.
  std::vector<std::pair<std::string, std::vector<std::string>>> machines;
  if (db.is_server()) {
    std::vector<storage::WorkLogLine> rows;
    if (!storage::ReadWorkLog(db, kLogLinesPerMachine, rows)) body += ErrorLine(db);
    for (const auto& r : rows) {
      // Rows are grouped only while consecutive rows share a host, so a host whose rows come back
      // in two separate runs gets two sections.
      if (machines.empty() || machines.back().first != r.host) machines.push_back({r.host, {}});
      machines.back().second.push_back(r.at + " " + r.text);
    }
  } else {
    // On KS.db the day's file is this machine's alone.
    const std::string path = (std::filesystem::path(ctx.data_dir) / "logs" /
                              ("kestrin-" + storage::FormatLocalTime(std::time(nullptr), storage::kDateFormat) + ".log"))
                                 .string();
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      body += "<p>今天还没有工作日志：" + Escape(path) + "</p>";
    } else {
      // The last lines, read from the last 256 KiB of the file.
      std::vector<std::string> lines;
      in.seekg(0, std::ios::end);
      const std::streamoff size = in.tellg();
      // With a 300 KiB file, reading starts 44 KiB in. The first line read there usually begins
      // mid-line, so it is dropped whenever the file exceeds 256 KiB.
      in.seekg(std::max<std::streamoff>(0, size - 256 * 1024));
      std::string line;
      if (size > 256 * 1024) std::getline(in, line);
      while (std::getline(in, line)) lines.push_back(line);
      // Only the last 500 lines are kept.
      if (lines.size() > kLogLinesOnFile) lines.erase(lines.begin(), lines.end() - kLogLinesOnFile);
      // The empty host name means no heading is written for this section.
      machines.push_back({"", std::move(lines)});
    }
  }
  // The jump list appears only when there is more than one section.
  if (machines.size() > 1) {
    body += "<p class=\"hint\" id=\"machines\">每台机器（主机/进程）最近的 " + Num(kLogLinesPerMachine) +
            " 行，最近写日志的机器在前：";
    for (size_t i = 0; i < machines.size(); ++i)
      body += " <a href=\"#log-" + Num(static_cast<int64_t>(i + 1)) + "\">" + Escape(machines[i].first) + "</a>";
    body += "</p>";
  }
  for (size_t i = 0; i < machines.size(); ++i) {
    const auto& [host, lines] = machines[i];
    const std::string id = "log-" + Num(static_cast<int64_t>(i + 1));
    if (!host.empty()) body += "<h2 id=\"" + id + "-host\">" + Escape(host) + "</h2>";
    body += "<pre class=\"log\" id=\"" + id + "\" data-host=\"" + Escape(host) + "\">";
    for (const auto& l : lines) body += Escape(l) + "\n";
    body += "</pre>";
  }
  return Layout("日志", "/log", ctx, body);
}

std::string LoginPage(const std::string& message) {
  std::string html =
      "<!DOCTYPE html><html lang=\"zh-CN\"><head><meta charset=\"utf-8\"><title>登录 - Kestrin 控制台</title>"
      "<link rel=\"stylesheet\" href=\"/static/console.css\"></head><body><main class=\"login\"><h1>Kestrin 控制台</h1>";
  if (!message.empty()) html += "<p class=\"bad\" id=\"notice\">" + Escape(message) + "</p>";
  html += "<form method=\"post\" action=\"/login\"><label>密码 <input type=\"password\" name=\"password\" "
          "autofocus></label> <button id=\"login\">登录</button></form></main></body></html>";
  return html;
}

std::string ErrorPage(const std::string& message) {
  return "<!DOCTYPE html><html lang=\"zh-CN\"><head><meta charset=\"utf-8\"><title>错误</title></head><body><p>" +
         Escape(message) + "</p><p><a href=\"/\">返回总览</a></p></body></html>";
}

namespace {

// Escapes backslash, double quote and newline, as the Prometheus text format requires inside label
// values.
std::string Label(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

// Causes that come from a request to a site, the in-doubt post among them, all summed into one
// counter per plan.
bool IsRequestCause(int code) {
  return code == storage::kErrPages || code == storage::kErrCheck || code == storage::kErrContentPages ||
         code == storage::kErrDownload || code == storage::kErrUpload || code == storage::kErrPost ||
         code == storage::kErrReply || code == storage::kErrPostInDoubt;
}

}  // namespace

std::string MetricsText(storage::Database& db) {
  std::ostringstream out;
  const std::map<int, std::string> names = PlanNames(db);
  auto plan = [&](int id) { return "plan=\"" + Num(id) + "\",plan_name=\"" + Label(PlanLabel(names, id)) + "\""; };
  storage::StateCounts counts;
  const bool counts_ok = storage::ReadStateCounts(db, counts);
  std::map<int, std::map<int, int64_t>> totals;
  const bool totals_ok = storage::ReadEventTotals(db, totals);
  std::vector<storage::WorkerInHand> workers;
  const bool workers_ok = storage::ListWorkersInHand(db, workers);
  out << "# HELP kestrin_up Whether the console could read every figure from the database.\n"
         "# TYPE kestrin_up gauge\nkestrin_up " << (counts_ok && totals_ok && workers_ok ? 1 : 0) << "\n";
  out << "# HELP kestrin_queued_articles Articles waiting in the queue.\n# TYPE kestrin_queued_articles gauge\n";
  for (const auto& [id, states] : counts)
    if (auto it = states.find(storage::kStateQueued); it != states.end()) out << "kestrin_queued_articles{" << plan(id) << "} " << it->second << "\n";
  out << "# HELP kestrin_posted_articles Articles in the queue marked posted.\n# TYPE kestrin_posted_articles gauge\n";
  for (const auto& [id, states] : counts)
    if (auto it = states.find(storage::kStatePosted); it != states.end()) out << "kestrin_posted_articles{" << plan(id) << "} " << it->second << "\n";
  out << "# HELP kestrin_failed_articles Articles in the queue marked failed, by cause.\n# TYPE kestrin_failed_articles gauge\n";
  for (const auto& [id, states] : counts)
    for (const auto& [state, n] : states)
      if (state > 0 && state != storage::kErrPostInDoubt)
        out << "kestrin_failed_articles{" << plan(id) << ",cause=\"" << state << "\",cause_text=\""
            << Label(storage::ErrflagText(state)) << "\"} " << n << "\n";
  out << "# HELP kestrin_in_doubt_articles Posts whose outcome is unknown (errflag 11).\n# TYPE kestrin_in_doubt_articles gauge\n";
  for (const auto& [id, states] : counts)
    if (auto it = states.find(storage::kErrPostInDoubt); it != states.end()) out << "kestrin_in_doubt_articles{" << plan(id) << "} " << it->second << "\n";
  out << "# HELP kestrin_posts_total Posts made since the counters began.\n# TYPE kestrin_posts_total counter\n";
  for (const auto& [id, whats] : totals)
    if (auto it = whats.find(storage::kStatePosted); it != whats.end()) out << "kestrin_posts_total{" << plan(id) << "} " << it->second << "\n";
  out << "# HELP kestrin_failures_total Articles failed since the counters began, by cause.\n# TYPE kestrin_failures_total counter\n";
  for (const auto& [id, whats] : totals)
    for (const auto& [what, n] : whats)
      if (what > 0) out << "kestrin_failures_total{" << plan(id) << ",cause=\"" << what << "\"} " << n << "\n";
  out << "# HELP kestrin_request_errors_total Failures of a request to a site (pages, checks, files, posts).\n"
         "# TYPE kestrin_request_errors_total counter\n";
  for (const auto& [id, whats] : totals) {
    int64_t n = 0;
    for (const auto& [what, k] : whats)
      if (IsRequestCause(what)) n += k;
    // A line is written for every plan with event totals, even when its sum is 0.
    out << "kestrin_request_errors_total{" << plan(id) << "} " << n << "\n";
  }
  out << "# HELP kestrin_list_reads_total List steps taken.\n# TYPE kestrin_list_reads_total counter\n";
  for (const auto& [id, whats] : totals)
    if (auto it = whats.find(storage::kEventListRead); it != whats.end()) out << "kestrin_list_reads_total{" << plan(id) << "} " << it->second << "\n";
  out << "# HELP kestrin_rests_total Rests a site asked for (429/503).\n# TYPE kestrin_rests_total counter\n";
  for (const auto& [id, whats] : totals)
    if (auto it = whats.find(storage::kEventRest); it != whats.end()) out << "kestrin_rests_total{" << plan(id) << "} " << it->second << "\n";
  // Per running program: two containers may share a host name and a pid,
  // never the instance id drawn at each start. ("instance" itself is the
  // label Prometheus gives the scraped target.)
  std::map<std::tuple<std::string, std::string, std::string>, int> busy;
  // Keyed by host, pid and instance together, so programs that differ in any one of them are
  // counted apart.
  for (const auto& w : workers) ++busy[{w.host, w.pid, w.instance}];
  out << "# HELP kestrin_busy_workers Workers holding an article or a list step, per running program.\n"
         "# TYPE kestrin_busy_workers gauge\n";
  for (const auto& [who, n] : busy)
    out << "kestrin_busy_workers{host=\"" << Label(std::get<0>(who)) << "\",pid=\"" << Label(std::get<1>(who))
        << "\",instance_id=\"" << Label(std::get<2>(who)) << "\"} " << n << "\n";
  return out.str();
}

// Does nothing when the Chart library failed to load. The browser has already unescaped the
// attribute, so JSON.parse sees the raw JSON. Series colours repeat every three series.
const char kConsoleScript[] = R"js(
(function () {
  if (typeof Chart === 'undefined') return;
  var colours = ['#2e7d32', '#c62828', '#1565c0'];
  document.querySelectorAll('canvas[data-chart]').forEach(function (canvas) {
    var data = JSON.parse(canvas.getAttribute('data-chart'));
    new Chart(canvas, {
      type: 'bar',
      data: {
        labels: data.labels,
        datasets: data.series.map(function (s, i) {
          return { label: s.name, data: s.data, backgroundColor: colours[i % colours.length] };
        })
      },
      options: { animation: false, responsive: true, maintainAspectRatio: false,
                 scales: { y: { beginAtZero: true, ticks: { precision: 0 } } } }
    });
  });
})();
)js";

}  // namespace kestrin::console
