/*
 * Carries out a batchUpdate body on an in-memory spreadsheet in three passes. ReadChange first
 * turns each JSON request into a GridChange, so malformed input is refused before sizes are looked
 * at. CheckChange then plays the changes in order on a list of Shape copies, so that each one is
 * judged by the sizes its predecessors leave. Only when none is refused does ApplyBatchUpdate
 * repeat them on the real tabs. The passes must stay apart, because nothing undoes a change once a
 * tab has been touched.
 */
#include "fake_google/batch_update.h"

#include <simdjson.h>

#include <charconv>
#include <optional>
#include <system_error>
#include <vector>

#include "fake_google/grid_dimensions.h"

namespace fake_google {
namespace {

// One request of the batch, read.
struct GridChange {
  enum class Kind { kSetSize, kAppend, kInsert };
  Kind kind = Kind::kSetSize;
  std::string name;  // the request's member name, for messages
  int64_t sheet_id = 0;
  // An unset count leaves that side of the grid alone. A set count of 0 or less is still stored
  // here, and CheckChange refuses it.
  std::optional<int64_t> rows, columns;  // kSetSize
  Dimension dimension = Dimension::kRows;
  // `at` is a zero-based index. ReadChange lets only a positive `count` through for both kinds.
  int64_t at = 0, count = 0;  // kAppend (count only) and kInsert
};

// A tab's size while the batch is checked, before anything is changed.
struct Shape {
  int64_t sheet_id, rows, columns;
};

using Object = simdjson::dom::object;

// Gives `fallback` for a member that is absent, of another type, or a string that is not wholly a
// decimal integer.
int64_t IntegerOr(Object object, std::string_view member, int64_t fallback) {
  int64_t value = 0;
  // simdjson's get() returns an error code that is zero on success, so `!` means the value was
  // read. The same idiom is used for the other members.
  if (!object[member].get_int64().get(value)) return value;
  // JSON writers may send 64-bit integers as strings, as the service itself does.
  std::string_view text;
  if (!object[member].get_string().get(text)) {
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole string has to be consumed: "12" gives 12, but "12x" stops one character early and
    // falls through to the fallback.
    if (error == std::errc() && end == text.data() + text.size()) return value;
  }
  return fallback;
}

std::expected<Dimension, std::string> ReadDimension(Object object, const std::string& where) {
  std::string_view text;
  // The comparison is case-sensitive, and a missing or non-string member gets the same message as
  // a wrong word.
  if (object["dimension"].get_string().get(text) || (text != "ROWS" && text != "COLUMNS")) {
    return std::unexpected(where + "dimension must be ROWS or COLUMNS.");
  }
  return text == "ROWS" ? Dimension::kRows : Dimension::kColumns;
}

// The single member's name selects the kind of change, and its value holds the parameters. `index`
// is the zero-based place in the batch and serves only the messages. Sheet ids and upper bounds
// are not checked here, since that takes the sizes known to CheckChange.
std::expected<GridChange, std::string> ReadChange(simdjson::dom::element element, size_t index) {
  Object request;
  if (element.get(request) || request.size() != 1) {
    return std::unexpected("Invalid requests[" + std::to_string(index) +
                           "]: exactly one kind of request must be set.");
  }
  // Taking the first member relies on the size check above, which has ruled out an empty object.
  auto [name_view, body] = *request.begin();
  GridChange change;
  change.name = std::string(name_view);
  const std::string where = "Invalid requests[" + std::to_string(index) + "]." + change.name + ": ";
  Object object;
  if (body.get(object)) return std::unexpected(where + "the request must be an object.");
  if (change.name == "updateSheetProperties") {
    change.kind = GridChange::Kind::kSetSize;
    Object properties, grid;
    const bool has_properties = !object["properties"].get(properties);
    change.sheet_id = has_properties ? IntegerOr(properties, "sheetId", 0) : 0;
    const bool has_grid = has_properties && !properties["gridProperties"].get(grid);
    std::string_view fields;
    if (object["fields"].get_string().get(fields) || fields.empty()) {
      return std::unexpected(where + "fields must name the properties to change.");
    }
    size_t start = 0;
    // The loop runs on when `start` equals the size, so a trailing comma yields one last empty
    // field. "gridProperties," is therefore refused, with "" as the unknown name.
    while (start <= fields.size()) {
      size_t comma = fields.find(',', start);
      std::string_view field =
          fields.substr(start, comma == std::string_view::npos ? comma : comma - start);
      while (!field.empty() && field.front() == ' ') field.remove_prefix(1);
      while (!field.empty() && field.back() == ' ') field.remove_suffix(1);
      const bool both = field == "gridProperties";
      if (both || field == "gridProperties.rowCount") {
        // A field that is named but has no value counts as 0, which CheckChange then refuses as
        // deleting all the rows. A value whose field is not named is ignored.
        change.rows = has_grid ? IntegerOr(grid, "rowCount", 0) : 0;
      }
      if (both || field == "gridProperties.columnCount") {
        change.columns = has_grid ? IntegerOr(grid, "columnCount", 0) : 0;
      }
      if (!both && field != "gridProperties.rowCount" && field != "gridProperties.columnCount") {
        return std::unexpected(where + "this service changes only gridProperties.rowCount and "
                                       "gridProperties.columnCount, not \"" +
                               std::string(field) + "\".");
      }
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
    return change;
  }
  if (change.name == "appendDimension") {
    change.kind = GridChange::Kind::kAppend;
    change.sheet_id = IntegerOr(object, "sheetId", 0);
    auto dimension = ReadDimension(object, where);
    if (!dimension) return std::unexpected(dimension.error());
    change.dimension = *dimension;
    change.count = IntegerOr(object, "length", 0);
    if (change.count <= 0) return std::unexpected(where + "length must be greater than 0.");
    return change;
  }
  if (change.name == "insertDimension") {
    change.kind = GridChange::Kind::kInsert;
    Object range;
    if (object["range"].get(range)) return std::unexpected(where + "range must be set.");
    change.sheet_id = IntegerOr(range, "sheetId", 0);
    auto dimension = ReadDimension(range, where + "range.");
    if (!dimension) return std::unexpected(dimension.error());
    change.dimension = *dimension;
    change.at = IntegerOr(range, "startIndex", 0);
    int64_t end = IntegerOr(range, "endIndex", 0);
    // The range is half-open, so startIndex 1 and endIndex 3 insert two rows. An endIndex left out
    // reads as 0 and is refused here.
    if (change.at < 0 || end <= change.at) {
      return std::unexpected(where + "range.endIndex must be greater than range.startIndex.");
    }
    change.count = end - change.at;
    bool inherit_before = false;
    if (!object["inheritFromBefore"].get_bool().get(inherit_before) && inherit_before &&
        change.at == 0) {
      return std::unexpected(where + "Cannot inherit properties from before the first " +
                             (change.dimension == Dimension::kRows ? "row." : "column."));
    }
    return change;
  }
  return std::unexpected("Invalid JSON payload received. Unknown name \"" + change.name +
                         "\" at 'requests[" + std::to_string(index) +
                         "]': this service does not carry out such a request.");
}

int64_t Cells(const std::vector<Shape>& shapes) {
  int64_t cells = 0;
  for (const Shape& shape : shapes) cells += shape.rows * shape.columns;
  return cells;
}

// Applies `change` to the size in `shapes`, or says why the service refuses it.
std::optional<std::string> CheckChange(const GridChange& change, size_t index,
                                       std::vector<Shape>& shapes, int64_t max_workbook_cells) {
  const std::string where = "Invalid requests[" + std::to_string(index) + "]." + change.name + ": ";
  Shape* shape = nullptr;
  for (Shape& each : shapes) {
    // Matches by sheet id rather than by position, as the changes carry only ids.
    if (each.sheet_id == change.sheet_id) shape = &each;
  }
  if (shape == nullptr) return where + "No grid with id: " + std::to_string(change.sheet_id);
  // Taken before the size is touched, to tell a growing change from a shrinking one below.
  const int64_t before = Cells(shapes);
  switch (change.kind) {
    case GridChange::Kind::kSetSize:
      if (change.rows && *change.rows <= 0) {
        return where + "You can't delete all the rows on the sheet.";
      }
      if (change.columns && *change.columns <= 0) {
        return where + "You can't delete all the columns on the sheet.";
      }
      // `shapes` may already be altered when the cell limit refuses the change further down. That
      // does no harm, because the caller drops the whole list at the first refusal.
      shape->rows = change.rows.value_or(shape->rows);
      shape->columns = change.columns.value_or(shape->columns);
      break;
    case GridChange::Kind::kInsert:
      // An index equal to the size is allowed: on a tab of 1000 rows, 1000 inserts after the last
      // row and 1001 is refused.
      if (change.at > (change.dimension == Dimension::kRows ? shape->rows : shape->columns)) {
        return where + "range.startIndex must be within the grid.";
      }
      // For the size alone, an insertion counts like an append of as many rows or columns.
      [[fallthrough]];
    case GridChange::Kind::kAppend:
      (change.dimension == Dimension::kRows ? shape->rows : shape->columns) += change.count;
      break;
  }
  const int64_t after = Cells(shapes);
  // Only a change that adds cells can be refused, so a workbook already above the limit may still
  // shrink. With two tabs of 1000 x 26, setting one to 400000 rows gives 10400000 + 26000 =
  // 10426000 cells, which is past a limit of 10000000.
  if (max_workbook_cells > 0 && after > before && after > max_workbook_cells) {
    return where +
           "This action would increase the number of cells in the workbook above the limit of " +
           std::to_string(max_workbook_cells) + " cells.";
  }
  return std::nullopt;
}

}  // namespace

std::expected<size_t, std::string> ApplyBatchUpdate(Spreadsheet& sheet, std::string_view body,
                                                    int64_t max_workbook_cells) {
  // The parser owns the parsed document and must outlive the walk over `requests`. Each GridChange
  // keeps its own copy of the request's name.
  simdjson::dom::parser parser;
  simdjson::dom::element document;
  if (auto error = parser.parse(body.data(), body.size()).get(document)) {
    return std::unexpected(std::string("Invalid JSON payload received. ") +
                           simdjson::error_message(error));
  }
  simdjson::dom::array requests;
  if (document["requests"].get(requests) || requests.size() == 0) {
    return std::unexpected("Must specify at least one request.");
  }
  std::vector<GridChange> changes;
  for (simdjson::dom::element element : requests) {
    // Each successful read adds one entry, so the current size is the index of this request.
    auto change = ReadChange(element, changes.size());
    if (!change) return std::unexpected(change.error());
    changes.push_back(std::move(*change));
  }
  // Every request is checked against the sizes the ones before it leave, before any is applied.
  std::vector<Shape> shapes;
  for (const Tab& tab : sheet.tabs) {
    shapes.push_back({tab.sheet_id, tab.row_count, tab.column_count});
  }
  for (size_t i = 0; i < changes.size(); ++i) {
    if (auto refusal = CheckChange(changes[i], i, shapes, max_workbook_cells)) {
      return std::unexpected(*refusal);
    }
  }
  for (const GridChange& change : changes) {
    // The lookup needs no test, because CheckChange found this id in a list made from these same
    // tabs.
    Tab& tab = *sheet.FindTabById(change.sheet_id);
    switch (change.kind) {
      case GridChange::Kind::kSetSize:
        // An unset count is replaced by the tab's size at this moment, which includes the effect
        // of earlier changes in the batch.
        ResizeGrid(tab, change.rows.value_or(tab.row_count),
                   change.columns.value_or(tab.column_count));
        break;
      case GridChange::Kind::kAppend:
        if (change.dimension == Dimension::kRows) {
          tab.row_count += change.count;
        } else {
          tab.column_count += change.count;
        }
        break;
      case GridChange::Kind::kInsert:
        InsertDimension(tab, change.dimension, change.at, change.count);
        break;
    }
  }
  return changes.size();
}

}  // namespace fake_google
