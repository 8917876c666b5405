/*
 * Builds the whole workbook answer as a tree of nodes, then writes out the parts a field mask
 * keeps. SpreadsheetJson parses the mask with ReadMask into nested FieldMask levels, Document
 * makes the tree from the sheet, and Write walks tree and mask side by side. Filtering happens
 * during writing, so Document needs no knowledge of the mask.
 */
#include "fake_google/spreadsheet_get.h"

#include <map>
#include <utility>
#include <vector>

#include "fake_google/json_text.h"

namespace fake_google {
namespace {

// The members a field mask keeps at one level; `all` keeps everything below.
struct FieldMask {
  // Wins over `members`: with "sheets,sheets.properties" the whole of sheets is kept.
  bool all = false;
  std::map<std::string, FieldMask, std::less<>> members;
};

// A JSON value whose object members a mask may leave out.
struct Node {
  std::string scalar;  // JSON text, for a value that is neither object nor array
  // A vector rather than a map, so members are written in the order Document lists them.
  std::vector<std::pair<std::string, Node>> members;
  std::vector<Node> items;
  bool is_object = false, is_array = false;
};

// The argument must already be JSON text; strings go through JsonQuote first.
Node Scalar(std::string json) { return Node{std::move(json), {}, {}, false, false}; }
Node Object(std::vector<std::pair<std::string, Node>> members) {
  return Node{{}, std::move(members), {}, true, false};
}

// Reads `text` from `at`: items separated by commas, each a dotted path with an optional
// parenthesized list below it, up to a closing parenthesis or the end.
bool ReadMask(std::string_view text, size_t& at, FieldMask& into) {
  for (;;) {
    // Each comma-separated item starts again from the level this call was given.
    FieldMask* node = &into;
    size_t start = at;
    for (;;) {
      while (at < text.size() && text[at] != '.' && text[at] != ',' && text[at] != '(' &&
             text[at] != ')') {
        ++at;
      }
      std::string_view name = text.substr(start, at - start);
      while (!name.empty() && name.front() == ' ') name.remove_prefix(1);
      while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
      // Rejects an empty mask, a trailing comma and doubled dots, as in "a,", "a..b" or "a()".
      if (name.empty()) return false;
      if (name == "*") {
        node->all = true;
      } else {
        // Reuses an entry that is already there, so "a.b,a.c" gathers b and c under one a.
        node = &node->members[std::string(name)];
      }
      if (at < text.size() && text[at] == '.') {
        start = ++at;
        continue;
      }
      break;
    }
    if (at < text.size() && text[at] == '(') {
      ++at;
      // The nested call stops at the closing parenthesis without consuming it, so a missing one is
      // noticed here.
      if (!ReadMask(text, at, *node) || at >= text.size() || text[at] != ')') return false;
      ++at;
    } else {
      // A path that ends without a list keeps everything below its last name.
      node->all = true;
    }
    if (at < text.size() && text[at] == ',') {
      ++at;
      continue;
    }
    return true;
  }
}

std::string Write(const Node& node, const FieldMask& mask) {
  if (node.is_array) {
    std::string out = "[";
    for (size_t i = 0; i < node.items.size(); ++i) {
      if (i > 0) out.push_back(',');
      // An array uses up no level of the mask: "sheets.properties" applies to each tab alike.
      out += Write(node.items[i], mask);
    }
    return out + "]";
  }
  if (!node.is_object) return node.scalar;
  std::string out = "{";
  for (const auto& [name, value] : node.members) {
    // Under `all` the same mask is passed down, so everything deeper is kept too.
    const FieldMask* below = &mask;
    if (!mask.all) {
      auto found = mask.members.find(name);
      if (found == mask.members.end()) continue;
      below = &found->second;
    }
    // Looks at the text written so far, not the member's position, because earlier members may
    // have been left out.
    if (out.size() > 1) out.push_back(',');
    out += JsonQuote(name) + ":" + Write(value, *below);
  }
  return out + "}";
}

Node Document(const Spreadsheet& sheet) {
  Node tabs;
  tabs.is_array = true;
  for (size_t i = 0; i < sheet.tabs.size(); ++i) {
    const Tab& tab = sheet.tabs[i];
    Node grid = Object({{"rowCount", Scalar(std::to_string(tab.row_count))},
                        {"columnCount", Scalar(std::to_string(tab.column_count))}});
    Node properties = Object({{"sheetId", Scalar(std::to_string(tab.sheet_id))},
                              {"title", Scalar(JsonQuote(tab.name))},
                              {"index", Scalar(std::to_string(i))},
                              {"sheetType", Scalar("\"GRID\"")},
                              {"gridProperties", std::move(grid)}});
    tabs.items.push_back(Object({{"properties", std::move(properties)}}));
  }
  return Object({{"spreadsheetId", Scalar(JsonQuote(sheet.id))},
                 {"sheets", std::move(tabs)},
                 {"spreadsheetUrl", Scalar(JsonQuote("https://docs.google.com/spreadsheets/d/" +
                                                     sheet.id + "/edit"))}});
}

}  // namespace

std::expected<std::string, std::string> SpreadsheetJson(const Spreadsheet& sheet,
                                                        std::optional<std::string_view> fields) {
  FieldMask mask;
  if (!fields) {
    mask.all = true;
  } else {
    size_t at = 0;
    // ReadMask also returns true at a stray character, as in "a)" or "a(b)c", so the whole text
    // must have been consumed.
    if (!ReadMask(*fields, at, mask) || at != fields->size()) {
      return std::unexpected("Invalid field selection " + std::string(*fields));
    }
  }
  return Write(Document(sheet), mask);
}

}  // namespace fake_google
