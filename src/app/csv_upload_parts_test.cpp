/*
 * Checks that planning a CSV upload window by window, and then reading its parts again, gives the
 * requests that parsing the whole document at once gives. UploadOfWhole takes the whole-document
 * path and supplies the expected plan, fault text and bodies. PlanCsvUpload gets the same bytes
 * through PiecesOf, and CsvFileParts then loads the planned parts through RangesOf. Further tests
 * cover refused records, a failing source, and bytes that differ between the planning and the
 * loading. The documents are strings in memory, so no file is opened here.
 */
#include "app/csv_upload_parts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/sheet_client.h"
#include "platform/text.h"
#include "testing/testing.h"

namespace quillmark::app {
namespace {

using google::RowSlice;
using google::WritePlan;
using testing::PiecesOf;

// The UTF-8 form of the byte-order mark is three bytes long, so windows of one and two bytes cut
// it apart.
const std::string kBom = "\xEF\xBB\xBF";

std::string Repeat(std::string_view text, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += text;
  return out;
}

// Ranges of `document`, as the file would give them.
CsvRangeReader RangesOf(const std::string& document) {
  // The reader holds a reference to the document, so the string must outlive both the reader and
  // the CsvFileParts it is handed to.
  return [&document](uint64_t begin, uint64_t size) -> Result<std::string> {
    // A range past the end is an error, not a shorter string. The case of the shortened file
    // relies on this: it has 8 bytes, and the second part asks for bytes 8 to 16.
    if (begin + size > document.size()) return Fail("read data.csv: short");
    return document.substr(begin, size);
  };
}

// Puts the totals and the parts into one string, so that a single comparison covers them and a
// failure prints both plans. A part shown as "[2+2 56]" starts at row 2, counted from 0, and holds
// two rows in a body of 56 bytes.
std::string ShowPlan(const WritePlan& plan) {
  std::string shown = StrCat(plan.row_count, " rows, ", plan.body_bytes, " bytes, ",
                             plan.widest_row, " wide:");
  for (const auto& part : plan.parts) {
    shown += StrCat(" [", part.first_row, "+", part.row_count, " ", part.body_bytes, "]");
  }
  return shown;
}

// What the upload made of a whole document read at once: its plan, or the text of the first
// fault, and the body of each part.
struct WholeUpload {
  // Starts with "parse: " or "plan: " when the document is refused; the bodies are empty then.
  std::string plan;
  std::vector<std::string> bodies;
};
WholeUpload UploadOfWhole(const std::string& document, const CsvReadOptions& options,
                          size_t budget) {
  auto table = ReadCsv(document, options);
  if (!table) return {"parse: " + table.error().message, {}};
  CsvRows rows(*table);
  auto plan = google::PlanWrites(rows, budget);
  if (!plan) {
    // Rows and lines drift apart at blank lines and at line breaks inside quotes, so the fault
    // text gets its line from the table rather than from the row's number.
    auto where = [&](size_t row) { return StrCat("line ", table->RecordLine(row)); };
    return {"plan: " + WriteFaultText(plan.error(), budget, where), {}};
  }
  WholeUpload whole{ShowPlan(*plan), {}};
  for (const auto& part : plan->parts) {
    RowSlice slice(rows, part.first_row, part.row_count);
    // A single part is written from the whole table's rows, several from slices of it. The cast
    // gives both branches of the conditional the common base type, without which it would not
    // compile.
    whole.bodies.push_back(
        google::AppendBody(plan->parts.size() == 1 ? static_cast<const google::RowSource&>(rows)
                                                   : slice));
  }
  return whole;
}

// The body as the HTTP client reads it, in pieces of `piece` bytes.
std::string ReadInPieces(const google::RowSource& rows, size_t piece) {
  // The reader is called until it returns 0, and the buffer's size sets how much it may give per
  // call. Small pieces make it stop and resume inside cells and escapes.
  auto reader = google::AppendBodyReader(rows);
  std::string body;
  std::vector<char> buffer(piece);
  while (size_t n = reader(buffer.data(), buffer.size())) body.append(buffer.data(), n);
  return body;
}

TEST(PlanCsvUpload, PlansAndSendsAsTheWholeDocumentWould) {
  struct Case {
    std::string name;
    std::string input;
    char delimiter = ',';
  };
  std::string mixed;
  // Round 0 adds a row of values, a row of empty cells and a record with a line break and doubled
  // quotes; round 1 adds blank lines, and round 2 multi-byte characters. Round 9 adds both the
  // quoted record and the blank lines.
  for (int i = 0; i < 12; ++i) {
    mixed += StrCat("r", i, ",v", i, "\n,\n");
    if (i % 3 == 0) mixed += "\"multi\nline\",\"<tag> & \"\"quote\"\"\"\r\n";
    if (i % 4 == 1) mixed += "\n\r\n";
    if (i % 5 == 2) mixed += "é€,\xF0\x9F\x98\x80\n";
  }
  // Some of these are refused on purpose, as faults must agree too. The last case holds half the
  // cell limit plus one doubled quotes: above the limit as written in the file, well below it once
  // each pair is read as one quote.
  const std::vector<Case> kCases = {
      {"empty document", ""},
      {"one record", "a,b\n"},
      {"values and empty rows", mixed},
      {"with a byte-order mark", kBom + mixed},
      {"an invalid byte in one record", "a,b\n\xff,c\n" + mixed},
      {"a continuation byte opens a field", "a,\x80\n" + mixed},
      {"empty rows at the end", "a,b\n,\n,\n"},
      {"no final line end, final cr", "a,b\nc,d\r"},
      {"a cr of data before the final cr", "a,b\nc,d\r\r"},
      {"semicolons", "a;b\n\"c;d\";\"\"\n;\n", ';'},
      {"tabs, which a body escapes", "a\tb\n\"c\td\"\t<x>\n\t\n\"\"\t\xff\n", '\t'},
      {"wrong field count", "a,b\nc,d\n\n\"x\ny\",z,w\n"},
      {"bare quote", "a,b\nc,d\"\n"},
      {"escapes inside quotes", "\"a\r\nb\",\"c\r\"\n\"\\x\\u\",\"\x01\t\"\n"
                                "\"\xE2\x80\xA8\",\"\"\"\"\"\"\"\"\n\"\r\r\n\",\"\"\n"},
      {"a quoted cell long only as written",
       "a,b\n\"" + Repeat("\"\"", google::kCellCharacterLimit / 2 + 1) + "\",c\n"},
  };
  for (const Case& c : kCases) {
    CsvReadOptions options{.delimiter = c.delimiter, .skip_byte_order_mark = true};
    // Two records of one-letter cells make a body of 56 bytes (see kPlanned below), so budgets of
    // 36 and 50 cannot hold two of them, while the largest leaves room for many.
    for (size_t budget : {size_t{36}, size_t{50}, size_t{80}, size_t{200}, size_t{100'000}}) {
      WholeUpload whole = UploadOfWhole(c.input, options, budget);
      // A window of one byte puts a cut between any two bytes: within a "\r\n", a doubled quote or
      // a multi-byte character. The window must not change the result, which is why the expected
      // upload is made once, outside this loop.
      for (size_t window : {size_t{1}, size_t{2}, size_t{3}, size_t{5}, size_t{8}, size_t{13},
                            size_t{64}, size_t{1} << 20}) {
        std::string at = StrCat(c.name, ", budget ", budget, ", window ", window);
        auto planned = PlanCsvUpload(PiecesOf(c.input, window), options, budget, window);
        // Either side may refuse, but both must. A refusal is compared with the expected text
        // here, and a plan made where a refusal was expected fails below, since ShowPlan's text
        // does not begin with "parse: " or "plan: ".
        if (!planned) {
          const auto& failure = planned.error();
          EXPECT_EQ(StrCat(failure.step == CsvPlanFailure::Step::kParse ? "parse: " : "plan: ",
                           failure.error.message),
                    whole.plan)
              << at;
          continue;
        }
        ASSERT_EQ(ShowPlan(planned->plan), whole.plan) << at;
        ASSERT_EQ(planned->parts.size(), planned->plan.parts.size()) << at;
        // The parts keep a reference to the plan, so `planned` has to stay alive while they are
        // loaded.
        CsvFileParts parts(RangesOf(c.input), *planned, c.delimiter, "data.csv");
        for (size_t i = 0; i < planned->plan.parts.size(); ++i) {
          // The rows belong to `parts`, which keeps the part loaded last, so both bodies are
          // compared before the next Load.
          auto rows = parts.Load(i);
          ASSERT_TRUE(rows) << at << ", part " << i << ": " << rows.error().message;
          EXPECT_EQ(google::AppendBody(**rows), whole.bodies[i]) << at << ", part " << i;
          EXPECT_EQ(ReadInPieces(**rows, 7), whole.bodies[i]) << at << ", part " << i;
        }
      }
    }
  }
}

TEST(PlanCsvUpload, RecordsTheServiceWouldRefuseNameTheirLines) {
  // One character above the limit, the shortest cell that is too long.
  const std::string kLongCell(google::kCellCharacterLimit + 1, 'x');
  struct Case {
    std::string name;
    std::string input;
    size_t budget;
  };
  // Blank lines and quoted line breaks stand before or inside the refused records, so that a count
  // of records would name the wrong line. In the last case the five rows of empty cells count
  // together with the "c,d" after them, and that run does not fit in 60 bytes.
  const std::vector<Case> kCases = {
      {"a cell too long", "a,b\n\nc," + kLongCell + "\n", 1'000'000},
      {"a quoted cell too long",
       "a,b\n\"" + Repeat("\"\"", google::kCellCharacterLimit + 1) + "\",c\n", 1'000'000},
      {"a row too large", "a,b\n\"x\ny\",0123456789012345678901234567890123456789\n", 60},
      {"empty rows before a value make a run too large", "a,b\n\n,\n,\n,\n,\n,\nc,d\n", 60},
  };
  for (const Case& c : kCases) {
    CsvReadOptions options{.skip_byte_order_mark = true};
    WholeUpload whole = UploadOfWhole(c.input, options, c.budget);
    // Makes sure that the reference path refuses the document at planning; without this, two
    // matching parse faults could pass for the case meant here.
    ASSERT_TRUE(whole.plan.starts_with("plan: ")) << c.name << ": " << whole.plan;
    for (size_t window : {size_t{1}, size_t{4}, size_t{1} << 20}) {
      auto planned = PlanCsvUpload(PiecesOf(c.input, window), options, c.budget, window);
      ASSERT_FALSE(planned) << c.name;
      // The step is checked by itself because the "plan: " on the next line is added by the test
      // and says nothing about it.
      EXPECT_EQ(planned.error().step, CsvPlanFailure::Step::kPlan) << c.name;
      EXPECT_EQ("plan: " + planned.error().error.message, whole.plan) << c.name;
    }
  }
}

TEST(PlanCsvUpload, ReadErrorsAreToldApart) {
  CsvByteSource failing = [](char*, size_t) -> Result<size_t> {
    return Fail("read data.csv: input/output error");
  };
  auto planned = PlanCsvUpload(failing, {}, 1000, 16);
  ASSERT_FALSE(planned);
  EXPECT_EQ(planned.error().step, CsvPlanFailure::Step::kRead);
  // The source's own text comes through with no line number added.
  EXPECT_EQ(planned.error().error.message, "read data.csv: input/output error");
}

// A file that changed between the planning and the sending of a part is not sent.
TEST(CsvFileParts, PartThatChangedIsNotLoaded) {
  const std::string kPlanned = "a,b\nc,d\ne,f\ng,h\n";  // parts of two records each at budget 56
  struct Case {
    std::string name;
    std::string now;
    std::string want;  // for the second part
  };
  // Each of the same size as the file planned, but for the last. The first part is left as it
  // was.
  const std::vector<Case> kCases = {
      {"a quote where none may be", "a,b\nc,d\ne\"f\ng,h\n",
       "data.csv changed after it was checked: the records from line 3 on no longer read as "
       "CSV; they were not sent"},
      {"more records", "a,b\nc,d\ne\nf\ng\nh\n",
       "data.csv changed after it was checked: the records from line 3 on are now 4 records, "
       "not 2; they were not sent"},
      {"records joined by quotes", "a,b\nc,d\n\"e\nf\",gh",
       "data.csv changed after it was checked: the records from line 3 on are now 1 records, "
       "not 2; they were not sent"},
      {"fewer fields", "a,b\nc,d\ne;f\ng;h\n",
       "data.csv changed after it was checked: the records from line 3 on now have 1 fields, "
       "not 2; they were not sent"},
      {"a value longer", "a,b\nc,d\ne,f\ngg,h",
       "data.csv changed after it was checked: the records from line 3 on now make a request of "
       "57 bytes, not 56; they were not sent"},
      {"other bytes of the same shape", "a,b\nc,d\nx,y\ng,h\n",
       "data.csv changed after it was checked: the records from line 3 on are not the bytes "
       "that were checked; they were not sent"},
      {"the file is shorter", "a,b\nc,d\n",
       "read data.csv: short; the records from line 3 on were not sent"},
  };
  // Blocks of 8 bytes: each part fills its own.
  auto planned = PlanCsvUpload(PiecesOf(kPlanned, 64), {}, 56, 64, 8);
  ASSERT_TRUE(planned);
  ASSERT_EQ(planned->plan.parts.size(), 2u) << ShowPlan(planned->plan);
  // The wanted texts also fix the order of the checks. "more records" has both four records and
  // one field in each, and the number of records is what is told. "a value longer" trades the
  // final line end for a second "g", so the file's size stays 16 while the body grows from 56 to
  // 57 bytes. "x,y" passes the checks of shape and size and is told by its bytes.
  for (const Case& c : kCases) {
    CsvFileParts parts(RangesOf(c.now), *planned, ',', "data.csv");
    // The first 8 bytes are the same in each case, so a change further on must not keep this part
    // from loading.
    EXPECT_TRUE(parts.Load(0)) << c.name;
    auto second = parts.Load(1);
    ASSERT_FALSE(second) << c.name;
    EXPECT_EQ(second.error().message, c.want) << c.name;
  }
}

}  // namespace
}  // namespace quillmark::app
