#include "store/queryplan.h"

#include <cctype>
#include <memory>
#include <string_view>

#include "store/trackquery.h"

namespace {

std::string Upper(std::string_view text) {
  std::string upper(text);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return upper;
}

bool SameName(std::string_view a, std::string_view b) { return Upper(a) == Upper(b); }

// The column affinity SQLite gives a declared type.
enum class Affinity { kText, kNone, kOther };
Affinity AffinityOf(std::string_view declared) {
  const std::string type = Upper(declared);
  const auto has = [&](const char* word) { return type.find(word) != std::string::npos; };
  if (has("INT")) return Affinity::kOther;
  if (has("CHAR") || has("CLOB") || has("TEXT")) return Affinity::kText;
  if (has("BLOB") || type.empty()) return Affinity::kNone;
  return Affinity::kOther;
}

}  // namespace

// Runs a query with text parameters and collects the text of its first
// `columns` columns; false when it cannot run.
bool QueryTexts(SQLiteDb& db, const char* sql, const std::vector<std::string>& params, int columns,
                std::vector<std::vector<std::string>>* rows) {
  std::unique_ptr<SQLiteStatement> statement = db.ExecQuery(sql);
  if (!statement || !statement->IsPrepared()) return false;
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (!statement->BindText(static_cast<int>(i) + 1, params[i])) return false;
  }
  while (statement->Step()) {
    std::vector<std::string>& row = rows->emplace_back();
    for (int c = 0; c < columns; ++c) row.push_back(statement->GetColumnText(c));
  }
  return !statement->Failed();
}

DayPlan ExaminePlan(SQLiteDb& db, const std::string& probeDevice, const std::string& windowStart,
                    const std::string& windowEnd) {
  DayPlan plan;
  std::vector<std::vector<std::string>> rows;
  if (!QueryTexts(db,
                  "select name, type, sql from sqlite_master where name = 'drivingroute' "
                  "collate nocase",
                  {}, 3, &rows) ||
      rows.size() != 1 || rows[0][1] != "table") {
    return plan;
  }
  const std::string table = rows[0][0];
  const std::string createSql = Upper(rows[0][2]);
  for (const char* word : {"COLLATE", "WITHOUT", "VIRTUAL"}) {
    if (createSql.find(word) != std::string::npos) return plan;
  }

  rows.clear();
  if (!QueryTexts(db, "pragma encoding", {}, 1, &rows) || rows.size() != 1 ||
      rows[0][0] != "UTF-8") {
    return plan;
  }
  rows.clear();
  if (!QueryTexts(db,
                  "select type from pragma_table_info('drivingroute') "
                  "where name = 'devIDNO' collate nocase",
                  {}, 1, &rows) ||
      rows.size() != 1 || AffinityOf(rows[0][0]) == Affinity::kOther) {
    return plan;
  }

  rows.clear();
  const std::string explain = std::string("explain query plan ") + kTrackQuery;
  if (!QueryTexts(db, explain.c_str(), {probeDevice, windowStart, windowEnd}, 4, &rows) ||
      rows.size() != 1) {
    return plan;
  }
  const std::string& detail = rows[0][3];
  if (SameName(detail, "SCAN " + table)) {
    plan.scanMatches = true;
    return plan;
  }
  std::string index;
  for (const char* using_ : {" USING INDEX ", " USING COVERING INDEX "}) {
    const std::string prefix = "SEARCH " + table + using_;
    if (detail.size() > prefix.size() && SameName(detail.substr(0, prefix.size()), prefix)) {
      const std::string rest = detail.substr(prefix.size());
      const std::size_t open = rest.rfind(" (");
      index = rest.substr(0, open);
    }
  }
  if (index.empty()) return plan;

  // The index must exist by that name (the plan text does not quote it).
  rows.clear();
  if (!QueryTexts(db, "select name from pragma_index_list('drivingroute') where name = ?1", {index},
                  1, &rows) ||
      rows.size() != 1) {
    return plan;
  }
  // Its key columns decide the order: rows of one device come ordered by
  // them, then by rowid, which is table order.
  rows.clear();
  if (!QueryTexts(db, "select name, desc, coll, key from pragma_index_xinfo(?1)", {index}, 4,
                  &rows)) {
    return plan;
  }
  bool first = true;
  for (const std::vector<std::string>& column : rows) {
    if (column[3] != "1") continue;
    if (column[2] != "BINARY") return plan;
    if (SameName(column[0], "devIDNO")) {
      // One device's rows share its bytes: no effect on their order.
      if (first) plan.deviceIndex = true;
    } else if (SameName(column[0], "gpstime")) {
      if (!plan.byTime) {
        plan.byTime = true;
        plan.descending = column[1] == "1";
      }
    } else {
      return plan;  // another column or an expression
    }
    first = false;
  }
  plan.scanMatches = true;
  plan.index = index;
  return plan;
}
