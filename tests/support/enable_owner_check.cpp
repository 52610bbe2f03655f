// Linked into every test program: the database connections' owner check is
// on for the whole test run, and for the programs the tests start (they
// inherit the environment), so that any test that lets two threads use one
// connection stops at once, naming both.
#include <cstdlib>

#include "storage/database.h"

namespace {

const bool kOwnerCheckOn = [] {
  ::setenv("KESTRIN_CHECK_OWNER", "1", 1);
  kestrin::storage::Database::SetOwnerCheck(true);
  return true;
}();

}  // namespace
