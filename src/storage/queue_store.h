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
//
// All or nothing: the first error inside the transaction (a full disk, a
// lock, a read-only file, an I/O error) ends the batch. Its rows are rolled
// back, failed() turns true, error() names the cause, and from then on every
// link reads as already queued, Insert does nothing and Commit answers false;
// nothing is written outside the transaction.
class QueueBatch {
 public:
  // `selfchk`: the duplicate test looks only at the plan's own rows.
  QueueBatch(Database& db, int planid, int chkmode, bool selfchk);
  ~QueueBatch();
  QueueBatch(const QueueBatch&) = delete;
  QueueBatch& operator=(const QueueBatch&) = delete;

  // False when the transaction or a statement could not be set up, or the
  // batch has failed (error()).
  bool ok() const;
  // True once an error has ended the batch.
  bool failed() const;
  DuplicateTest test() const { return test_; }

  // Whether the queue already holds a row like this one under the plan's
  // test (links and titles compared without regard to ASCII letter case).
  // Always false for kNone; true once the batch has failed.
  std::optional<bool> Exists(std::string_view link, std::string_view title);
  // Inserts an unprocessed row. False when the insert failed (which ends the
  // batch) or the batch had failed before.
  bool Insert(std::string_view listlink, std::string_view title, std::string_view link,
              std::string_view litpic);
  // False when the batch failed before or the commit fails; nothing of the
  // batch stays then.
  bool Commit();
  void Rollback();

  // The cause in the user's words, then SQLite's message.
  const std::string& error() const { return error_; }

 private:
  struct Impl;
  void Fail(int error_code, const std::string& message);
  std::unique_ptr<Impl> impl_;
  DuplicateTest test_;
  std::string error_;
};

}  // namespace kestrin::storage
