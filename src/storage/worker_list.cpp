/*
 * Collects every held claim into one flat list. Article claims come first, from queue rows with a
 * holder and a zero actionflag, sorted by holder and then id. List-step claims follow, from the
 * plan-run table when that table exists. Each holder string is split into its parts by the shared
 * holder-name helpers. A failed query makes the call return false, and `out` keeps the rows read
 * before it.
 */
#include "storage/worker_list.h"

#include "storage/holder_name.h"

namespace kestrin::storage {
namespace {

// The holder is moved into the result last, because both helpers read it first. A process state
// that cannot be told (an empty optional) counts as not gone.
WorkerInHand Split(std::string holder) {
  WorkerInHand w;
  HolderParts parts = SplitHolderName(holder);
  w.host = std::move(parts.host);
  w.pid = std::move(parts.pid);
  w.instance = std::move(parts.instance);
  w.worker = std::move(parts.worker);
  w.process_gone = HolderProcessGone(holder).value_or(false);
  w.holder = std::move(holder);
  return w;
}

}  // namespace

bool ListWorkersInHand(Database& db, std::vector<WorkerInHand>& out) {
  // Cleared first, so a reused vector holds only this call's rows.
  out.clear();
  Statement articles = db.Prepare(
      "select claimedby, id, planid, leaseuntil from list where claimedby<>'' and actionflag=0 "
      "order by claimedby, id");
  while (articles.Step()) {
    WorkerInHand w = Split(articles.Text("claimedby"));
    w.article = static_cast<int>(articles.Int("id"));
    w.planid = static_cast<int>(articles.Int("planid"));
    w.lease = articles.Int("leaseuntil");
    out.push_back(std::move(w));
  }
  // Step() returning false means either the end or a failure, so the error is checked only after
  // the loop.
  if (!articles.error().empty()) return false;
  // Without that table the article claims are the whole answer, and the call still succeeds.
  if (!db.TableExists("planrun")) return true;  // a file older than the workers
  Statement lists = db.Prepare("select listby, planid, listlease from planrun where listby<>'' order by listby, planid");
  while (lists.Step()) {
    WorkerInHand w = Split(lists.Text("listby"));
    // List-step rows leave `article` at 0, which is how callers tell them apart.
    w.planid = static_cast<int>(lists.Int("planid"));
    w.lease = lists.Int("listlease");
    out.push_back(std::move(w));
  }
  return lists.error().empty();
}

}  // namespace kestrin::storage
