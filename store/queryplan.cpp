#include "store/queryplan.h"

#include <cctype>
#include <memory>
#include <string_view>

#include "log/xfilelog.h"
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

PlanStep RecognisePlanText(std::string_view detail, std::string_view table) {
  PlanStep step;
  const std::string scan = "SCAN " + std::string(table);
  if (SameName(detail, scan)) {
    step.kind = PlanStep::Kind::kScan;
    return step;
  }
  for (const char* using_ : {" USING INDEX ", " USING COVERING INDEX "}) {
    const std::string prefix = "SEARCH " + std::string(table) + using_;
    if (detail.size() <= prefix.size() || !SameName(detail.substr(0, prefix.size()), prefix)) {
      continue;
    }
    // The name is not quoted: it runs to the last " (", which opens the
    // terms the search uses.
    const std::string_view rest = detail.substr(prefix.size());
    const std::size_t open = rest.rfind(" (");
    if (open == std::string_view::npos || open == 0 || rest.back() != ')') break;
    step.kind = PlanStep::Kind::kIndex;
    step.index = std::string(rest.substr(0, open));
    return step;
  }
  return step;
}

namespace {

// The table's name when it is of the one shape a scan can mimic: a plain
// rowid table in UTF-8 whose device column compares text as text, with no
// collating sequence but the bytewise one.
bool PlainTable(SQLiteDb& db, std::string* table) {
  std::vector<std::vector<std::string>> rows;
  if (!QueryTexts(db,
                  "select name, type, sql from sqlite_master where name = 'drivingroute' "
                  "collate nocase",
                  {}, 3, &rows) ||
      rows.size() != 1 || rows[0][1] != "table") {
    return false;
  }
  *table = rows[0][0];
  const std::string createSql = Upper(rows[0][2]);
  for (const char* word : {"COLLATE", "WITHOUT", "VIRTUAL"}) {
    if (createSql.find(word) != std::string::npos) return false;
  }
  rows.clear();
  if (!QueryTexts(db, "pragma encoding", {}, 1, &rows) || rows.size() != 1 ||
      rows[0][0] != "UTF-8") {
    return false;
  }
  rows.clear();
  return QueryTexts(db,
                    "select type from pragma_table_info('drivingroute') "
                    "where name = 'devIDNO' collate nocase",
                    {}, 1, &rows) &&
         rows.size() == 1 && AffinityOf(rows[0][0]) != Affinity::kOther;
}

// Fills the plan from the index the query walks, when its key columns give
// an order the scan can put rows in: rows of one device come ordered by
// them, then by rowid, which is table order.
void FollowIndex(SQLiteDb& db, const std::string& index, DayPlan* plan) {
  // The name comes from the file: it must be one of the table's indexes
  // (bound here, never pasted), so that the reader may quote it into SQL.
  std::vector<std::vector<std::string>> rows;
  if (!QueryTexts(db, "select name from pragma_index_list('drivingroute') where name = ?1", {index},
                  1, &rows) ||
      rows.size() != 1) {
    return;
  }
  rows.clear();
  if (!QueryTexts(db, "select name, desc, coll, key from pragma_index_xinfo(?1)", {index}, 4,
                  &rows)) {
    return;
  }
  DayPlan found;
  bool first = true;
  for (const std::vector<std::string>& column : rows) {
    if (column[3] != "1") continue;
    if (column[2] != "BINARY") return;
    if (SameName(column[0], "devIDNO")) {
      // One device's rows share its bytes: no effect on their order.
      if (first) found.deviceIndex = true;
    } else if (SameName(column[0], "gpstime")) {
      if (!found.byTime) {
        found.byTime = true;
        found.descending = column[1] == "1";
      }
    } else {
      return;  // another column or an expression
    }
    first = false;
  }
  found.scanMatches = true;
  found.index = index;
  *plan = found;
}

}  // namespace

DayPlan ExaminePlan(SQLiteDb& db, const std::string& probeDevice, const std::string& windowStart,
                    const std::string& windowEnd) {
  DayPlan plan;
  std::string table;
  if (!PlainTable(db, &table)) return plan;
  std::vector<std::vector<std::string>> rows;
  const std::string explain = std::string("explain query plan ") + kTrackQuery;
  if (!QueryTexts(db, explain.c_str(), {probeDevice, windowStart, windowEnd}, 4, &rows)) {
    return plan;
  }
  const PlanStep step = rows.size() == 1 ? RecognisePlanText(rows[0][3], table) : PlanStep{};
  switch (step.kind) {
    case PlanStep::Kind::kScan:
      plan.scanMatches = true;
      break;
    case PlanStep::Kind::kIndex:
      FollowIndex(db, step.index, &plan);
      break;
    case PlanStep::Kind::kOther: {
      // The plan's wording is the library's, not a stable interface: a
      // plan not recognised is read with the query itself, which is always
      // right, only slower.
      std::string text;
      for (const std::vector<std::string>& row : rows) text += (text.empty() ? "" : "; ") + row[3];
      xFileLog::Instance().WriteLog("ExaminePlan: plan not recognised, read by the query: %s",
                                    text.c_str());
      break;
    }
  }
  return plan;
}
