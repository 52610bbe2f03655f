// What a list step writes: the collection rule's list position (the rotated
// address list, the next number of an automatic list, the automatic list
// switched off at its end) and new rows of the article queue, each tested
// against the queue first.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kestrin::storage {

class Database;

// The rule's address list as it stands after a rotation. False when the row
// could not be written.
bool SaveUrllist(Database& db, int rule_id, std::string_view urllist);
// The number text the rule's automatic list takes next.
bool SaveAutoListStart(Database& db, int rule_id, std::string_view start);
// Switches the rule's automatic list off (its last number was taken).
bool SwitchAutoListOff(Database& db, int rule_id);

// How a plan tests a new link against the queue (its chkmode).
enum class DuplicateTest {
  kLink = 0,   // same address
  kTitle = 1,  // same title
  kBoth = 2,   // same address and title
  kNone = 3,   // no test: every link is queued
};
DuplicateTest DuplicateTestOf(int chkmode);

// One list step's queueing: a transaction with the duplicate query and the
// insert prepared once. Rows inserted stay only when Commit() is called; a
// batch destroyed before that rolls them back.
class QueueBatch {
 public:
  // `selfchk`: the duplicate test looks only at the plan's own rows.
  QueueBatch(Database& db, int planid, int chkmode, bool selfchk);
  ~QueueBatch();
  QueueBatch(const QueueBatch&) = delete;
  QueueBatch& operator=(const QueueBatch&) = delete;

  // False when the transaction or a statement could not be set up (error()).
  bool ok() const;
  DuplicateTest test() const { return test_; }

  // Whether the queue already holds a row like this one under the plan's
  // test; nullopt when the query failed. Always false for kNone.
  std::optional<bool> Exists(std::string_view link, std::string_view title);
  // Inserts an unprocessed row. False when the insert failed.
  bool Insert(std::string_view listlink, std::string_view title, std::string_view link,
              std::string_view litpic);
  bool Commit();
  void Rollback();

  const std::string& error() const { return error_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  DuplicateTest test_;
  std::string error_;
};

}  // namespace kestrin::storage
