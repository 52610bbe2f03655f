#include "storage/worker_list.h"

namespace kestrin::storage {
namespace {

WorkerInHand Split(std::string holder) {
  WorkerInHand w;
  w.holder = holder;
  const size_t last = holder.rfind('/');
  const size_t middle = last == std::string::npos || last == 0 ? std::string::npos : holder.rfind('/', last - 1);
  if (middle == std::string::npos) {
    w.host = holder;
    return w;
  }
  w.host = holder.substr(0, middle);
  w.pid = holder.substr(middle + 1, last - middle - 1);
  w.worker = holder.substr(last + 1);
  return w;
}

}  // namespace

bool ListWorkersInHand(Database& db, std::vector<WorkerInHand>& out) {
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
  if (!articles.error().empty()) return false;
  if (!db.TableExists("planrun")) return true;  // a file older than the workers
  Statement lists = db.Prepare("select listby, planid, listlease from planrun where listby<>'' order by listby, planid");
  while (lists.Step()) {
    WorkerInHand w = Split(lists.Text("listby"));
    w.planid = static_cast<int>(lists.Int("planid"));
    w.lease = lists.Int("listlease");
    out.push_back(std::move(w));
  }
  return lists.error().empty();
}

}  // namespace kestrin::storage
