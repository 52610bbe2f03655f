// The workers that hold work now, read from the claims on the queue and on
// the plans' list steps: on a server, those of every machine.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "storage/database.h"

namespace kestrin::storage {

struct WorkerInHand {
  std::string holder;  // "host/pid~instance@space/n" as the claim wrote it
  std::string host, pid, instance, worker;
  // The holder's process is known to be gone (it named this machine): its
  // hold stands only until the next claim frees it.
  bool process_gone = false;
  int article = 0;      // the article in hand; 0 for a list step
  int planid = 0;       // the plan (of the article, or of the list step)
  int64_t lease = 0;    // lease expiry, seconds since the epoch
};

// Every held claim, article claims first, by holder. False when the tables
// cannot be read (db.error() says why).
bool ListWorkersInHand(Database& db, std::vector<WorkerInHand>& out);

}  // namespace kestrin::storage
