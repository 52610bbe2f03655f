// The rule text reader on hostile input: it must never crash, and whatever it
// accepts must store and come back out as a text that reads to the same
// values. Base64 must decode what it encodes, at every length.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdlib.h>
#include <string>
#include <string_view>

#include "pattern/base64.h"
#include "storage/database.h"
#include "storage/rule_text.h"
#include "storage/schema.h"

namespace {

kestrin::storage::Database& Db() {
  static kestrin::storage::Database* db = [] {
    // A scratch database in a folder of its own (the wrapper creates files).
    char folder[] = "/tmp/kestrin-fuzz-XXXXXX";
    auto* d = new kestrin::storage::Database;
    if (!mkdtemp(folder) || !d->Open(std::string(folder) + "/KS.db") || !kestrin::storage::CreateSchema(*d) ||
        !d->Execute("insert into Glist (G_name, g_type) values ('g', 'cj'), ('g', 'key'), ('g', 'post')"))
      std::abort();
    return d;
  }();
  return *db;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestrin::storage;
  if (size > 1 << 16) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  const std::string encoded = kestrin::pattern::Base64EncodeLines(input);
  if (kestrin::pattern::Base64Decode(encoded) != std::string(input)) std::abort();

  Database& db = Db();
  for (RuleKind kind : {RuleKind::kCj, RuleKind::kKey, RuleKind::kPost}) {
    const int64_t group = kind == RuleKind::kCj ? 1 : kind == RuleKind::kKey ? 2 : 3;
    RuleImportResult first = TextToRule(db, kind, group, input);
    if (!first.ok) continue;
    RuleTextResult text = RuleToText(db, kind, first.id, {true, "t"});
    if (!text.ok) continue;  // a value GBK cannot hold is refused, never altered
    RuleImportResult second = TextToRule(db, kind, group, text.text);
    if (!second.ok || second.name != first.name) std::abort();
    RuleTextResult again = RuleToText(db, kind, second.id, {true, "t"});
    if (!again.ok || again.text != text.text) std::abort();
    db.Execute(std::string("delete from ") + RuleTable(kind));
  }
  return 0;
}
