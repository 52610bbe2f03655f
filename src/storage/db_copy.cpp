#include "storage/db_copy.h"

#include <optional>

#include "storage/counters.h"
#include "storage/schema.h"

namespace kestrin::storage {
namespace {

// Tables and their automatic id column (empty: none).
struct CopiedTable {
  const char* name;
  const char* id;
};
// planrun (the plans' shared run state: leases, last list read, rest) has no
// id sequence of its own.
constexpr CopiedTable kTables[] = {{"base", ""},      {"Glist", "G_id"}, {"rule_c", "id"}, {"rule_key", "id"},
                                   {"rule_post", "id"}, {"plan", "id"},   {"list", "id"},  {"planrun", ""}};

std::string Quoted(const std::string& name) { return "\"" + name + "\""; }

bool PrepareTarget(Database& to, std::string* message) {
  if (to.is_server()) {
    UpgradeResult r = PrepareServerSchema(to);
    if (!r.ok) *message = r.message;
    return r.ok;
  }
  if (IsEmptyDatabase(to) && !CreateSchema(to)) {
    *message = "无法创建数据表：" + to.error();
    return false;
  }
  UpgradeResult r = SchemaUpgrade(to);
  if (!r.ok) *message = r.message;
  return r.ok;
}

// Rows of the user's own (the settings row is always there).
std::optional<int64_t> UserRows(Database& db) {
  int64_t total = 0;
  for (const CopiedTable& t : kTables) {
    if (std::string_view(t.name) == "base") continue;
    std::optional<int64_t> n = db.QueryInt(std::string("select count(*) from ") + t.name);
    if (!n) return std::nullopt;
    total += *n;
  }
  return total;
}

}  // namespace

const std::vector<std::string>& CopiedTables() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> v;
    for (const CopiedTable& t : kTables) v.push_back(t.name);
    return v;
  }();
  return names;
}

CopyResult CopyDatabase(Database& from, Database& to, bool replace) {
  CopyResult result;
  if (!PrepareTarget(to, &result.message)) return result;
  std::optional<int64_t> existing = UserRows(to);
  if (!existing) {
    result.message = "无法读取目标数据库：" + to.error();
    return result;
  }
  if (*existing > 0 && !replace) {
    result.message = "目标数据库不是空的（已有" + std::to_string(*existing) +
                     "行规则、分组、方案或文章），未复制；要覆盖它请加 --replace";
    return result;
  }
  // The source is read in one transaction too, so that a run writing to it
  // meanwhile cannot make the copy half old, half new.
  Transaction read(from, false);
  // On a server, READ COMMITTED would give each table its own snapshot:
  // the copy could hold articles of a plan deleted between two reads.
  if (read.active() && from.is_server() &&
      !from.Execute("set transaction isolation level repeatable read, read only")) {
    result.message = "无法开始读取源数据库的事务：" + from.error();
    return result;
  }
  // Copying a large database takes longer than a statement's usual bound.
  from.SetStatementBound(0);
  to.SetStatementBound(0);
  Transaction tx(to, true);
  if (!tx.active()) {
    result.message = "无法开始事务：" + DescribeFailure(to.error_code(), to.error());
    return result;
  }
  // The copied queue is counted once at the end, not row by row.
  if (!PauseCounting(to)) {
    result.message = "无法开始复制：" + to.error();
    return result;
  }
  for (const CopiedTable& t : kTables) {
    if (!to.Execute(std::string("delete from ") + t.name)) {
      result.message = std::string("无法清空目标表") + t.name + "：" + to.error();
      return result;
    }
  }
  for (const CopiedTable& t : kTables) {
    // Columns both sides have; the target's schema is current, so only a
    // column of a newer source would be left out, and that is said.
    const std::vector<std::string> target_columns = to.Columns(t.name);
    std::vector<std::string> columns;
    for (const std::string& c : from.Columns(t.name)) {
      bool present = false;
      for (const std::string& d : target_columns) present = present || EqualsNoCase(c, d);
      if (present) {
        columns.push_back(c);
      } else {
        result.message = std::string("目标数据库的表") + t.name + "没有字段" + c + "，未复制";
        return result;
      }
    }
    if (columns.empty()) {
      result.message = std::string("无法读取来源表") + t.name + "：" + from.error();
      return result;
    }
    std::string names, params;
    for (size_t i = 0; i < columns.size(); ++i) {
      names += (i ? "," : "") + Quoted(columns[i]);
      params += (i ? ",:c" : ":c") + std::to_string(i);
    }
    Statement read_rows = from.Prepare(std::string("select ") + names + " from " + t.name +
                                       (*t.id ? std::string(" order by ") + t.id : std::string()));
    Statement insert = to.Prepare(std::string("insert into ") + t.name + " (" + names + ") values (" + params + ")");
    if (!insert.ok()) {
      result.message = std::string("无法写入目标表") + t.name + "：" + to.error();
      return result;
    }
    int64_t copied = 0;
    while (read_rows.Step()) {
      // A row is named by its id (its place in the table where it has none).
      const std::string row = *t.id ? "编号" + read_rows.Text(t.id) + "的行" : "第" + std::to_string(copied + 1) + "行";
      insert.Reset();
      for (size_t i = 0; i < columns.size(); ++i) {
        const std::string p = "c" + std::to_string(i);
        // Values travel as text: the server converts them to its column
        // types, SQLite's column affinity stores numbers as numbers.
        if (read_rows.IsNull(columns[i])) {
          insert.BindNull(p);
          continue;
        }
        const std::string value = read_rows.Text(static_cast<int>(i));
        if (to.is_server() && value.find('\0') != std::string::npos) {
          // A server's text cannot hold one: refused, never cut short.
          result.message = std::string("表") + t.name + row + "的字段" + columns[i] +
                           "含有NUL字符（\\0），数据库服务器无法保存，未复制";
          return result;
        }
        insert.Bind(p, value);
      }
      if (!insert.Exec()) {
        result.message = std::string("复制表") + t.name + row + "失败：" +
                         DescribeFailure(insert.error_code(), insert.error());
        return result;
      }
      ++copied;
    }
    if (!read_rows.error().empty()) {
      result.message = std::string("读取来源表") + t.name + "失败：" + read_rows.error();
      return result;
    }
    // New rows on the server continue after the copied ids.
    // (pg_get_serial_sequence keeps the column name's case: the server's
    // names are lower-case.)
    std::string id_lower = t.id;
    for (char& c : id_lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (to.is_server() && *t.id &&
        !to.Execute(std::string("select setval(pg_get_serial_sequence('") + t.name + "', '" + id_lower +
                    "'), coalesce((select max(" + t.id + ") from " + t.name + "), 0) + 1, false)")) {
      result.message = std::string("无法设置表") + t.name + "的编号：" + to.error();
      return result;
    }
    result.rows.emplace_back(t.name, copied);
  }
  if (!RecountStates(to)) {
    result.message = "无法统计复制的文章：" + to.error();
    return result;
  }
  if (!tx.Commit()) {
    result.message = "提交失败，目标数据库未改变：" + DescribeFailure(to.error_code(), to.error());
    result.rows.clear();
    return result;
  }
  result.ok = true;
  return result;
}

}  // namespace kestrin::storage
