// Claims on a queue of a million articles: four workers, each a thread with
// its own connection, claim and mark as fast as they can, as the run's
// workers do after an article (claim, one lease renewal, the mark with the
// holder, the plan's slot given back), on a PostgreSQL server of the
// program's own (the tests' harness: initdb and pg_ctl in a temporary
// folder) and on a KS.db file. Beside them the plain SKIP LOCKED claim loop
// of public PostgreSQL job queues, written in Python with psycopg2
// (claim_loop.py), on the same server and an equal queue, four processes.
//
//   bench_claim [ARTICLES] [PLANS] [CLAIMS] [FOLDER]
//   (defaults: 1,000,000 articles in 1,000 plans with plandelay 0, 20,000
//   claims a side, the KS.db in a new folder under /tmp)
//
// The plans let four workers claim at once: a plan has one article in
// flight. Afterwards every side's rows are counted: an article claimed or
// marked twice, or retaken (a death counted on it), is a double claim. The
// load average at the start and at the end says how busy the machine was
// with other work.
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "storage/database.h"
#include "storage/list_store.h"
#include "storage/schema.h"
#include "storage/work_claims.h"
#include "support/pg_server.h"
#include "support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
using kestrin::storage::Database;

constexpr int kWorkers = 4;
constexpr int kLeaseSeconds = 600;

struct Options {
  int articles = 1'000'000;
  int plans = 1'000;
  int claims = 20'000;
  std::string folder;
};

struct Outcome {
  bool ok = false;
  double seconds = 0;
  int64_t claims = 0;
  int64_t doubles = 0;
  // Processor seconds of the workers and of their server processes.
  double cpu = 0;
  std::string error;
};

double Rate(const Outcome& o) { return o.ok && o.seconds > 0 ? o.claims / o.seconds : 0; }
double CpuPerClaim(const Outcome& o) { return o.ok && o.claims > 0 ? o.cpu / o.claims : 0; }

// Processor seconds (user and system) of a process, from /proc; 0 when it
// cannot be read.
double ProcessCpu(int64_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  const size_t name_end = line.rfind(')');
  if (name_end == std::string::npos) return 0;
  std::istringstream fields(line.substr(name_end + 1));
  std::string field;
  long long ticks = 0;
  for (int k = 3; k <= 15 && fields >> field; ++k)  // utime and stime are fields 14 and 15
    if (k >= 14) ticks += std::atoll(field.c_str());
  return static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double ThreadCpu() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The plans (plandelay 0) and the queue, articles of a plan in a run of ids
// as a list page brings them, and each plan's run row (made by its first
// claim and kept, as in a database that has been worked on); made on the
// server or in one SQLite transaction, then analysed, as the server's
// autovacuum soon does with a table that grew.
bool FillQueue(Database& db, const Options& options, std::string* error) {
  const int per_plan = (options.articles + options.plans - 1) / options.plans;
  const std::string plans = std::to_string(options.plans), articles = std::to_string(options.articles),
                    per = std::to_string(per_plan);
  bool ok;
  if (db.is_server()) {
    ok = db.Execute("insert into plan (name, plandelay) select 'p' || i, 0 from generate_series(1, " + plans +
                    ") i") &&
         db.Execute("insert into list (planid, title, link) select 1 + (i - 1) / " + per +
                    ", 't' || i, 'http://127.0.0.1/a/' || i from generate_series(1, " + articles + ") i") &&
         db.Execute("insert into planrun (planid) select id from plan") && db.Execute("vacuum analyze");
  } else {
    kestrin::storage::Transaction tx(db, true);
    ok = tx.active() &&
         db.Execute("insert into plan (name, plandelay) with recursive s(i) as (select 1 union all select i + 1 "
                    "from s where i < " + plans + ") select 'p' || i, 0 from s") &&
         db.Execute("insert into list (planid, title, link) with recursive s(i) as (select 1 union all "
                    "select i + 1 from s where i < " + articles + ") select 1 + (i - 1) / " + per +
                    ", 't' || i, 'http://127.0.0.1/a/' || i from s") &&
         db.Execute("insert into planrun (planid) select id from plan") && tx.Commit() && db.Execute("analyze");
  }
  if (!ok) *error = db.error();
  return ok;
}

// Rows marked, and rows a claim took from a holder it thought dead: a retake
// counts a death on the row, which no claim here should ever do.
Outcome CountRows(Database& db, Outcome o, const std::vector<int>& ids) {
  std::set<int> distinct(ids.begin(), ids.end());
  o.doubles += static_cast<int64_t>(ids.size() - distinct.size());
  const int64_t marked = db.QueryInt("select count(*) from list where actionflag<>0").value_or(-1);
  const int64_t deaths = db.QueryInt("select count(*) from list where claimdeaths<>0").value_or(-1);
  if (marked < 0 || deaths < 0) {
    o.ok = false;
    o.error = db.error();
    return o;
  }
  o.doubles += deaths;
  if (marked != o.claims) {
    o.ok = false;
    o.error = std::to_string(marked) + " rows marked for " + std::to_string(o.claims) + " claims";
  }
  return o;
}

// Four workers, each claiming claims/4 articles: ClaimNextArticle over every
// plan (each claim starting at the next plan, as the worker pool rotates
// them), RenewArticleLease once, MarkArticle as a posted article's mark with
// the holder, ReleasePlanSlot.
Outcome RunOurs(const std::string& name, const Options& options) {
  std::vector<int> plans(options.plans);
  for (int p = 0; p < options.plans; ++p) plans[p] = p + 1;
  std::atomic<int64_t> rotation{0};
  std::atomic<int64_t> failures{0};
  std::barrier ready(kWorkers + 1);
  std::vector<std::vector<int>> claimed(kWorkers);
  std::vector<std::string> errors(kWorkers);
  std::vector<double> cpu(kWorkers, 0.0);
  auto worker = [&](int n) {
    Database db;
    const bool open = db.Open(name);
    if (open) db.SetBusyTimeout(30'000);
    else errors[n] = db.error();
    // The connection's server process, whose processor time counts too.
    const int64_t backend = open && db.is_server() ? db.QueryInt("select pg_backend_pid()").value_or(0) : 0;
    ready.arrive_and_wait();
    if (!open) return;
    const double cpu_start = ThreadCpu() + (backend ? ProcessCpu(backend) : 0);
    struct CpuNote {
      std::function<void()> note;
      ~CpuNote() { note(); }
    } cpu_note{[&] { cpu[n] = ThreadCpu() + (backend ? ProcessCpu(backend) : 0) - cpu_start; }};
    const int count = options.claims / kWorkers + (n < options.claims % kWorkers ? 1 : 0);
    kestrin::storage::ClaimRequest request;
    request.holder = "bench/1/" + std::to_string(n);
    request.lease_seconds = kLeaseSeconds;
    // Every worker of the bench is alive: a slot or row it holds is held.
    request.alive = [](const std::string& holder, int64_t) { return !holder.empty(); };
    int idle = 0;
    while (static_cast<int>(claimed[n].size()) < count) {
      request.planids = plans;
      std::rotate(request.planids.begin(),
                  request.planids.begin() + rotation++ % static_cast<int64_t>(plans.size()),
                  request.planids.end());
      const auto clock_now = std::chrono::system_clock::now();
      request.now = std::chrono::system_clock::to_time_t(clock_now);
      request.now_ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(clock_now.time_since_epoch()).count();
      kestrin::storage::ArticleClaim c = kestrin::storage::ClaimNextArticle(db, request, 1);
      if (!c.error.empty()) {
        // SQLite's wait for the write lock is not fair: a worker that waited
        // out its timeout tries again, as the pool's workers do.
        if (!db.is_server() && kestrin::storage::IsLockError(db.error_code()) && ++idle < 100) continue;
        errors[n] = "claim: " + c.error;
        ++failures;
        return;
      }
      if (!c.ok) {
        if (++idle > 1000) {
          errors[n] = "nothing left to claim";
          ++failures;
          return;
        }
        std::this_thread::yield();
        continue;
      }
      idle = 0;
      claimed[n].push_back(c.id);
      bool lost = false;
      std::string error;
      if (!kestrin::storage::RenewArticleLease(db, c.id, c.planid, request.holder, request.now + kLeaseSeconds, 2,
                                               &lost)) {
        errors[n] = lost ? "renewal: claim lost" : "renewal: " + db.error();
        ++failures;
        return;
      }
      if (!kestrin::storage::MarkArticle(db, c.id, 0, false, true, &error, request.holder) ||
          !kestrin::storage::ReleasePlanSlot(db, c.planid, request.holder)) {
        errors[n] = "mark: " + (error.empty() ? db.error() : error);
        ++failures;
        return;
      }
    }
  };
  std::vector<std::thread> threads;
  for (int n = 0; n < kWorkers; ++n) threads.emplace_back(worker, n);
  ready.arrive_and_wait();
  const auto start = Clock::now();
  for (auto& t : threads) t.join();
  Outcome o;
  o.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<int> ids;
  for (int n = 0; n < kWorkers; ++n) {
    ids.insert(ids.end(), claimed[n].begin(), claimed[n].end());
    if (!errors[n].empty() && o.error.empty()) o.error = "worker " + std::to_string(n) + ": " + errors[n];
  }
  o.claims = static_cast<int64_t>(ids.size());
  for (double c : cpu) o.cpu += c;
  o.ok = failures.load() == 0 && o.error.empty();
  Database db;
  if (!db.Open(name)) {
    o.ok = false;
    o.error = db.error();
    return o;
  }
  const bool ok = o.ok;
  const std::string error = o.error;
  o = CountRows(db, o, ids);
  if (!ok) {
    o.ok = false;
    o.error = error;
  }
  return o;
}

// The Python loop on its own database of the server: its lines "claims N",
// "seconds S", "doubles D", then the rows counted here.
Outcome RunPython(const std::string& uri, const Options& options) {
  Outcome o;
  const std::string command = "/usr/bin/python3 '" KESTRIN_BENCH_DIR "/claim_loop.py' '" + uri + "' " +
                              std::to_string(options.claims) + " " + std::to_string(kWorkers) + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) {
    o.error = "cannot start python3";
    return o;
  }
  std::map<std::string, std::string> values;
  std::string output;
  char line[4096];
  while (fgets(line, sizeof line, pipe)) {
    output += line;
    std::istringstream words(line);
    std::string key, value;
    if (words >> key >> value) values[key] = value;
  }
  const int status = pclose(pipe);
  if (status != 0 || !values.count("claims") || !values.count("seconds")) {
    o.error = "claim_loop.py failed: " + output;
    return o;
  }
  o.claims = std::stoll(values["claims"]);
  o.seconds = std::stod(values["seconds"]);
  o.doubles = values.count("doubles") ? std::stoll(values["doubles"]) : 0;
  o.cpu = values.count("cpu") ? std::stod(values["cpu"]) : 0;
  o.ok = true;
  Database db;
  if (!db.Open(uri)) {
    o.ok = false;
    o.error = db.error();
    return o;
  }
  return CountRows(db, o, {});
}

bool NewQueue(const std::string& name, const Options& options, double* seconds, std::string* error) {
  Database db;
  if (!db.Open(name)) {
    *error = db.error();
    return false;
  }
  const bool schema = db.is_server() ? kestrin::storage::PrepareServerSchema(db).ok
                                     : kestrin::storage::CreateSchema(db);
  if (!schema) {
    *error = "schema: " + db.error();
    return false;
  }
  const auto start = Clock::now();
  if (!FillQueue(db, options, error)) return false;
  *seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return true;
}

void Report(const char* name, const Outcome& o) {
  if (!o.ok) std::fprintf(stderr, "%s failed: %s\n", name, o.error.c_str());
  std::printf("%s: %.0f claims/s\n", name, Rate(o));
  std::fflush(stdout);
}

// The machine's load over the last minute (other programs share it).
std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one;
  in >> one;
  return one;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (argc > 1) options.articles = std::max(1, std::atoi(argv[1]));
  if (argc > 2) options.plans = std::clamp(std::atoi(argv[2]), 1, options.articles);
  if (argc > 3) options.claims = std::clamp(std::atoi(argv[3]), kWorkers, options.articles);
  if (argc > 4) options.folder = argv[4];
  std::printf("claim queue: %d articles\nclaim plans: %d plans\nclaim claims a side: %d claims\n"
              "claim load average at start: %s\n",
              options.articles, options.plans, options.claims, LoadAverage().c_str());

  kestrin::test::PgServer& server = kestrin::test::PgServer::Shared();
  Outcome pg, python;
  double fill = 0;
  std::string error;
  if (!server.running()) {
    std::fprintf(stderr, "no PostgreSQL server: %s\n", server.error().c_str());
  } else {
    const std::string ours = server.NewDatabase("bench_claim");
    if (!NewQueue(ours, options, &fill, &error)) {
      pg.error = error;
    } else {
      std::printf("claim queue fill on postgresql: %.1f s\n", fill);
      pg = RunOurs(ours, options);
    }
    const std::string theirs = server.NewDatabase("bench_claim_python");
    if (!NewQueue(theirs, options, &fill, &error)) python.error = error;
    else python = RunPython(theirs, options);
  }

  kestrin::test::TempDir dir;
  const std::string file = (options.folder.empty() ? dir.path() : options.folder) + "/bench_claim.db";
  std::remove(file.c_str());
  Outcome lite;
  if (!NewQueue(file, options, &fill, &error)) {
    lite.error = error;
  } else {
    std::printf("claim queue fill on sqlite: %.1f s\n", fill);
    lite = RunOurs(file, options);
  }
  for (const char* suffix : {"", "-wal", "-shm"}) std::remove((file + suffix).c_str());

  Report("claim on postgresql", pg);
  Report("claim on sqlite", lite);
  Report("claim python psycopg2 loop", python);
  std::printf("claim double claims: %lld claims\n", static_cast<long long>(pg.doubles + lite.doubles + python.doubles));
  std::printf("claim speedup: %.2f\n", Rate(python) > 0 ? Rate(pg) / Rate(python) : 0.0);
  // Processor time a claim costs, the server's part included: less
  // dependent than the rates on what else the machine is running.
  std::printf("claim cpu on postgresql: %.0f us/claim\n", CpuPerClaim(pg) * 1e6);
  std::printf("claim cpu python psycopg2 loop: %.0f us/claim\n", CpuPerClaim(python) * 1e6);
  std::printf("claim cpu speedup: %.2f\n", CpuPerClaim(pg) > 0 ? CpuPerClaim(python) / CpuPerClaim(pg) : 0.0);
  std::printf("claim load average at end: %s\n", LoadAverage().c_str());
  return pg.ok && lite.ok && python.ok && pg.doubles + lite.doubles + python.doubles == 0 ? 0 : 1;
}
