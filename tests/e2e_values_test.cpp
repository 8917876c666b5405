// End-to-end: the upload and download modes, driving the built binary against the fake Google
// service with a valid token cache, and comparing both output streams, the exit status, the
// requests the service saw, its cells afterwards and the files written.
#include <simdjson.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "e2e_harness.h"
#include "fake_google/fake_google.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace e2e {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// SetUp registers this token with the fake and writes it to the token cache, so a run finds a
// valid login unless a case changes the cache.
constexpr char kToken[] = "ya29.values-e2e-token";
// Never passed to AddAccessToken, so a cache holding it gets a run as far as the service, which
// then refuses it.
constexpr char kUnknownToken[] = "ya29.never-issued-token";
// Only unreserved characters: the id travels in the path as it is.
constexpr char kSheet[] = "1qMvalues-E2E_sheet.id~7";
// A relative name: the tests write the file in the work directory, and the output is expected to
// repeat the name just as it was given.
constexpr char kCsv[] = "data.csv";

// What the last line of a run adds when a range names a tab the spreadsheet lacks.
constexpr char kNoTabNope[] =
    "; the spreadsheet has no tab \"Nope\", its tabs are \"Sheet1\", \"My tab\" and \"Über\" (a "
    "name with blanks or symbols goes in single quotes, as in 'My tab'!A:C)";

// The old values are not empty, so a tab that was cleared (an empty grid) can be told from one
// that was never touched.
const Grid kOldGrid = {{"old", "values", "here"}, {"second", "row"}, {"third"}};

// The error shows up twice, first in the plain message and then in the logged last line. No line
// feed stands between them, because the plain message ends at "will skip upload".
std::string ParseRefused(const std::string& error) {
  return "Unable to parse csv file: " + error + ", will skip upload<LOG>CSV upload failed: " +
         error + "\n";
}

// One logged line names the three flags together, whichever of them is absent; the text varies
// with the mode alone.
std::string ProvidedMessage(const std::string& mode) {
  return "<LOG>sheetID, valueRange and csvFile cli arguments have to be provided in \"" + mode +
         "\" mode\n";
}

// The rows of an append request's body, every cell read as a JSON string; nullopt when the body
// is not a value range of strings.
std::optional<Grid> AppendedRows(const RecordedRequest& request) {
  // The parser owns the parsed document. The object, arrays and string views below point into its
  // memory, so it has to live until the cells are copied.
  simdjson::dom::parser parser;
  simdjson::dom::object object;
  // get() yields an error code that counts as true on failure, so this one test covers both broken
  // JSON and a top level that is no object.
  if (parser.parse(request.body).get(object)) return std::nullopt;
  Grid rows;
  simdjson::dom::array outer;
  // An upload without records sends a body with no "values" member, which reads here as an empty
  // grid and not as nullopt.
  if (object["values"].get(outer)) return rows;
  for (simdjson::dom::element line : outer) {
    simdjson::dom::array inner;
    if (line.get(inner)) return std::nullopt;
    // The row is added before its cells are read, so an empty JSON array still yields an empty row
    // and the row count stays right.
    rows.emplace_back();
    for (simdjson::dom::element cell : inner) {
      std::string_view text;
      if (cell.get(text)) return std::nullopt;
      // Copies the text into a string of its own, as the view would dangle once the parser is
      // gone.
      rows.back().emplace_back(text);
    }
  }
  return rows;
}

// The names of the query parameters, sorted.
std::vector<std::string> QueryNames(const RecordedRequest& request) {
  // Values are left out on purpose of the comparison: callers check the full set of names here,
  // which also catches a parameter too many, and look up single values with Query.
  std::vector<std::string> names;
  for (const auto& [name, value] : request.query) names.push_back(name);
  std::sort(names.begin(), names.end());
  return names;
}

// Sets the file-creation mask the child inherits, and puts the old one back.
class ScopedUmask {
 public:
  // umask() sets the new mask and returns the former one, so a single call both changes and saves
  // it. The mask belongs to the whole process, so files the test itself creates during this
  // object's life are affected too.
  explicit ScopedUmask(mode_t mask) : old_(umask(mask)) {}
  ~ScopedUmask() { umask(old_); }

 private:
  mode_t old_;
};

// Googletest builds a new fixture object for each test, so the fake's tabs, tokens and records
// don't leak from one test to the next. Cases looped over within one test do share them, hence
// Reset.
class ValuesE2E : public E2ETest {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so no test goes on without a
    // service to talk to.
    ASSERT_TRUE(google_.Start());
    google_.AddAccessToken(kToken);
    google_.AddSpreadsheet(kSheet, {"Sheet1", "My tab", "Über"});
    // With a valid cache the binary goes straight to the Sheets requests. Tests that count
    // requests, such as the exact two of an upload, rely on that.
    WriteTokenCache(work_, kToken, std::chrono::hours(1));
  }

  // Every run in this fixture goes through here, Upload and Download included. An answer function
  // is needed just for runs that ask for an authorization code; left empty, nobody replies to the
  // prompt.
  RunResult Run(std::vector<std::string> args,
                std::function<std::optional<std::string>(const std::string&)> answer = {}) const {
    RunOptions options = OptionsFor(std::move(args), google_);
    options.answer = std::move(answer);
    return RunChecked(options);
  }

  RunResult Upload(const std::string& range, const std::string& path = kCsv,
                   std::vector<std::string> extra = {}) const {
    std::vector<std::string> args = {"-mode", "upload", "-sheetID", kSheet, "-valueRange", range,
                                     "-csvFile", path};
    // Extra flags come after the fixed ones, so a case can add -valueInputOption without spelling
    // out the whole command line.
    args.insert(args.end(), extra.begin(), extra.end());
    return Run(args);
  }

  // The spreadsheet can be replaced, which the failure cases use to name one the service doesn't
  // have.
  RunResult Download(const std::string& range, const std::string& path,
                     const std::string& sheet = kSheet) const {
    return Run({"-mode", "download", "-sheetID", sheet, "-valueRange", range, "-csvFile", path});
  }

  // The CSV file the upload reads, in the working directory.
  void WriteCsv(std::string_view content) const { WriteFile(work_.File(kCsv), content); }

  // A missing tab gives a grid that no test expects, so the comparison fails visibly instead of
  // passing for an empty tab.
  Grid Sheet1() const { return google_.GetGrid(kSheet, "Sheet1").value_or(Grid{{"<no tab>"}}); }

  // Starts a case afresh: old values in Sheet1, no records, no overrides, the known token.
  void Reset() {
    // Puts back Sheet1 alone. Cells that a case wrote to "My tab" or "Über" stay until an upload
    // clears them.
    google_.SetGrid(kSheet, "Sheet1", kOldGrid);
    google_.ClearRequests();
    // An override set by one case would otherwise answer the requests of the next case as well.
    google_.ClearOverride(Endpoint::kValuesAppend);
    google_.ClearOverride(Endpoint::kValuesClear);
    WriteTokenCache(work_, kToken, std::chrono::hours(1));
  }

  // Holds the spreadsheet as the service sees it. The child process changes it through requests,
  // while the test sets it up and inspects it directly, so checks on the cells belong after the
  // run has ended.
  FakeGoogle google_;
};

// These subclasses add nothing to the fixture; they group the tests by name, so that a filter such
// as ValuesUpload.* picks one group.
class ValuesUpload : public ValuesE2E {};
class ValuesUploadRefused : public ValuesE2E {};
class ValuesDownload : public ValuesE2E {};
class ValuesRoundTrip : public ValuesE2E {};
class ValuesFlags : public ValuesE2E {};

// ---- Upload -------------------------------------------------------------------------------

TEST_F(ValuesUpload, ClearsThenAppendsRecordsAsText) {
  struct Case {
    std::vector<std::string> extra = {};
    std::string option;  // the valueInputOption the append must carry
  };
  // No flag at all must give RAW, and the flag has to work both with its value as a separate
  // argument and joined to it by an equals sign.
  const Case cases[] = {
      {{}, "RAW"},
      {{"-valueInputOption", "USER_ENTERED"}, "USER_ENTERED"},
      {{"-valueInputOption=RAW"}, "RAW"},
  };
  for (const auto& c : cases) {
    Reset();
    // The cells 007 and =1+2 are picked because reading them as a number or a formula would change
    // them: 007 would turn into 7 and =1+2 into 3.
    WriteCsv("id,code,sum\n1,007,=1+2\n");
    RunResult result = Upload("Sheet1", kCsv, c.extra);
    EXPECT_EQ(result.exit_code, 0) << c.option;
    EXPECT_EQ(result.err, "") << c.option;
    // The whole output is compared, so an additional line fails the test too. The count is 2
    // because the first line, id,code,sum, is a record like the one after it.
    EXPECT_EQ(MaskAll(result.out),
              UploadStart(kCsv) + Cleared("Sheet1", kSheet) + Writing("Sheet1") + UploadDone(kCsv, 2))
        << c.option;
    // The expected cells are the same for USER_ENTERED, since the fake keeps the text as it was
    // sent; the option itself is checked on the request below.
    EXPECT_EQ(Sheet1(), (Grid{{"id", "code", "sum"}, {"1", "007", "=1+2"}})) << c.option;

    auto requests = google_.Requests();
    // Exactly two requests may arrive, and the positions fix their order: the clear must come
    // first, or it would wipe the rows just appended.
    ASSERT_EQ(requests.size(), 2u) << c.option;
    const RecordedRequest& clear = requests[0];
    const RecordedRequest& append = requests[1];
    EXPECT_EQ(clear.endpoint, Endpoint::kValuesClear);
    EXPECT_EQ(clear.raw_path, std::string("/v4/spreadsheets/") + kSheet + "/values/Sheet1:clear");
    EXPECT_EQ(clear.body, "{}");
    EXPECT_THAT(QueryNames(clear), ElementsAre("alt", "prettyPrint"));
    EXPECT_EQ(clear.Query("alt"), "json");
    EXPECT_EQ(clear.Query("prettyPrint"), "false");
    EXPECT_THAT(clear.Header("Content-Type").value_or(""), HasSubstr("application/json"));
    EXPECT_EQ(clear.Header("Authorization"), std::string("Bearer ") + kToken);

    EXPECT_EQ(append.endpoint, Endpoint::kValuesAppend);
    EXPECT_EQ(append.raw_path,
              std::string("/v4/spreadsheets/") + kSheet + "/values/Sheet1:append");
    // Compared as raw text, which pins the order of the members and the lack of blanks, and shows
    // 007 travelling as a JSON string.
    EXPECT_EQ(append.body,
              R"({"majorDimension":"ROWS","values":[["id","code","sum"],["1","007","=1+2"]]})");
    // The option goes with the append alone; the clear above is checked to carry just alt and
    // prettyPrint.
    EXPECT_THAT(QueryNames(append), ElementsAre("alt", "prettyPrint", "valueInputOption"));
    EXPECT_EQ(append.Query("valueInputOption"), c.option);
    EXPECT_THAT(append.Header("Content-Type").value_or(""), HasSubstr("application/json"));
  }
}

TEST_F(ValuesUpload, RangeTravelsPercentEncodedInThePath) {
  struct Case {
    std::string range, encoded, tab;
  };
  // In the encoded form "!" becomes %21, ":" %3A, "'" %27 and a blank %20. "Ü" becomes %C3%9C, one
  // escape for each of its two UTF-8 bytes. A tab name with a blank is also accepted without
  // quotes when it stands alone, as in "My tab".
  const Case cases[] = {
      {"Sheet1!A:C", "Sheet1%21A%3AC", "Sheet1"},
      {"'My tab'!A1:C3", "%27My%20tab%27%21A1%3AC3", "My tab"},
      {"My tab", "My%20tab", "My tab"},
      {"'Über'!B2:C3", "%27%C3%9Cber%27%21B2%3AC3", "Über"},
  };
  const std::string values = std::string("/v4/spreadsheets/") + kSheet + "/values/";
  for (const auto& c : cases) {
    // Reset isn't needed here: the upload clears the range before it writes, so the second case on
    // "My tab" doesn't find the row of the first. The records do have to go, as the counts below
    // are per case.
    google_.ClearRequests();
    WriteCsv("a,b\n");
    RunResult result = Upload(c.range);
    EXPECT_EQ(result.exit_code, 0) << c.range << "\n" << result.out;
    EXPECT_EQ(MaskAll(result.out),
              UploadStart(kCsv) + Cleared(c.range, kSheet) + Writing(c.range) + UploadDone(kCsv, 1));
    auto clears = google_.RequestsTo(Endpoint::kValuesClear);
    auto appends = google_.RequestsTo(Endpoint::kValuesAppend);
    ASSERT_EQ(clears.size(), 1u) << c.range;
    ASSERT_EQ(appends.size(), 1u) << c.range;
    // Clear and append must encode the range alike, with the action after a plain colon, which is
    // not escaped as the colons inside the range are.
    EXPECT_EQ(clears[0].raw_path, values + c.encoded + ":clear");
    EXPECT_EQ(appends[0].raw_path, values + c.encoded + ":append");

    // Drops the records of the upload, so that the download's single read is counted by itself.
    google_.ClearRequests();
    RunResult download = Download(c.range, "out.csv");
    EXPECT_EQ(download.exit_code, 0) << c.range << "\n" << download.out;
    auto gets = google_.RequestsTo(Endpoint::kValuesGet);
    ASSERT_EQ(gets.size(), 1u) << c.range;
    EXPECT_EQ(gets[0].raw_path, values + c.encoded);
    EXPECT_THAT(QueryNames(gets[0]), ElementsAre("alt", "prettyPrint"));
    // Reading the same range gives back the row without padding: for 'Über'!B2:C3 no empty cells
    // for column A appear in the file.
    EXPECT_EQ(ReadFile(work_.File("out.csv")), "a,b\n") << c.range;
  }
}

// What reaches the service for each reading rule, compared as decoded cells.
TEST_F(ValuesUpload, ReadsRecordsByTheCsvRules) {
  struct Case {
    std::string name, content;
    Grid rows;
  };
  // Two cases need a closer look. In "say ""hi""" each doubled quote inside the quotes stands for
  // one, giving say "hi". In """" the outer two quotes enclose the field and the inner pair is a
  // single quote character. A line break inside quotes belongs to the field, but CR LF there is
  // reduced to LF, while a CR without LF stays unless it is the last byte of the file.
  const Case cases[] = {
      {"first line is data, not a header", "name,qty\nbolt,3\n", {{"name", "qty"}, {"bolt", "3"}}},
      {"no final line end", "a,b\nc,d", {{"a", "b"}, {"c", "d"}}},
      {"crlf ends a record like lf", "a,b\r\nc,d\r\n", {{"a", "b"}, {"c", "d"}}},
      {"crlf inside quotes arrives as lf", "\"x\r\ny\",z\r\n", {{"x\ny", "z"}}},
      {"empty line inside quotes is kept", "\"a\n\nb\",c\n", {{"a\n\nb", "c"}}},
      {"lone cr inside a field is data", "a\rb,c\n", {{"a\rb", "c"}}},
      {"cr as the last byte is dropped", "a,b\r", {{"a", "b"}}},
      {"empty lines make no record", "\na,b\n\n\nc,d\n\n", {{"a", "b"}, {"c", "d"}}},
      {"blanks around fields are kept", " a, b \n", {{" a", " b "}}},
      {"quoted comma", "\"a,b\",c\n", {{"a,b", "c"}}},
      {"doubled quote and empty quoted field", "\"\",\"say \"\"hi\"\"\"\n",
       {{"", "say \"hi\""}}},
      {"a field of one quote", "\"\"\"\"\n", {{"\""}}},
      {"trailing comma gives an empty last field", "a,\n", {{"a", ""}}},
      {"quoted field ends at the end of the file", "a,\"b\"", {{"a", "b"}}},
      {"byte-order mark opening the file is dropped", "\xEF\xBB\xBFid,v\n", {{"id", "v"}}},
      {"multibyte text", "Zoë,東京\n", {{"Zoë", "東京"}}},
  };
  for (const auto& c : cases) {
    Reset();
    WriteCsv(c.content);
    RunResult result = Upload("Sheet1");
    EXPECT_EQ(result.exit_code, 0) << c.name << "\n" << result.out;
    // The printed count is that of records, not lines: "\na,b\n\n\nc,d\n\n" holds six line feeds
    // but must report 2.
    EXPECT_EQ(MaskAll(result.out), UploadStart(kCsv) + Cleared("Sheet1", kSheet) + Writing("Sheet1") +
                                       UploadDone(kCsv, static_cast<int64_t>(c.rows.size())))
        << c.name;
    auto appends = google_.RequestsTo(Endpoint::kValuesAppend);
    // Has to be fatal, since the next check reads appends[0].
    ASSERT_EQ(appends.size(), 1u) << c.name;
    // AppendedRows gives nullopt for a body it can't read, which equals no grid, so a malformed
    // body fails here and is printed.
    EXPECT_EQ(AppendedRows(appends[0]), c.rows) << c.name << "\n" << appends[0].body;
  }
}

TEST_F(ValuesUpload, NoRecordsStillClearsAndAppends) {
  // A carriage return that is the last byte of the file is dropped, so "\r" counts as an empty
  // file and not as a record with one field.
  const std::string contents[] = {"", "\n", "\n\n\n", "\r\n\r\n", "\r"};
  for (const auto& content : contents) {
    Reset();
    WriteCsv(content);
    RunResult result = Upload("Sheet1");
    std::string name = ::testing::PrintToString(content);
    EXPECT_EQ(result.exit_code, 0) << name;
    EXPECT_EQ(result.err, "") << name;
    EXPECT_EQ(MaskAll(result.out),
              UploadStart(kCsv) + Cleared("Sheet1", kSheet) + Writing("Sheet1") + UploadDone(kCsv, 0))
        << name;
    auto appends = google_.RequestsTo(Endpoint::kValuesAppend);
    ASSERT_EQ(appends.size(), 1u) << name;
    // With no rows the member "values" is left out altogether rather than sent as an empty array.
    EXPECT_EQ(appends[0].body, R"({"majorDimension":"ROWS"})") << name;
    // The clear has taken the old values away and the append has added nothing, so an empty file
    // empties the tab.
    EXPECT_EQ(Sheet1(), Grid{}) << name;
  }
}

// Bytes that are not UTF-8 would make the body invalid JSON text; each must arrive as U+FFFD.
TEST_F(ValuesUpload, InvalidUtf8ArrivesAsReplacementCharacters) {
  // U+FFFD written out as its three UTF-8 bytes.
  const std::string kBad = "\xEF\xBF\xBD";
  struct Case {
    std::string name, field, stored;
  };
  // Each offending byte is replaced by itself, not each broken sequence: the cut-off E2 82 gives
  // two replacement characters, the surrogate ED A0 80 gives three, and the t between latin-1
  // letters is kept.
  const Case cases[] = {
      {"latin-1 letter", "caf\xE9", "caf" + kBad},
      {"two latin-1 letters", "\xE9\xE8t\xE9", kBad + kBad + "t" + kBad},
      {"cut-off three-byte sequence", "x\xE2\x82", "x" + kBad + kBad},
      {"overlong encoding", "\xC0\xAF", kBad + kBad},
      {"encoded surrogate", "\xED\xA0\x80", kBad + kBad + kBad},
      {"valid multibyte unchanged", "Zoë €", "Zoë €"},
  };
  for (const auto& c : cases) {
    Reset();
    WriteCsv(c.field + ",ok\n");
    RunResult result = Upload("Sheet1");
    EXPECT_EQ(result.exit_code, 0) << c.name << "\n" << result.out;
    EXPECT_EQ(MaskAll(result.out),
              UploadStart(kCsv) + Cleared("Sheet1", kSheet) + Writing("Sheet1") + UploadDone(kCsv, 1))
        << c.name;
    EXPECT_EQ(Sheet1(), (Grid{{c.stored, "ok"}})) << c.name;
  }
}

// Answers that leave out members the output prints.
TEST_F(ValuesUpload, AnswerWithoutMembersPrintsEmptyAndZero) {
  Reset();
  WriteCsv("a\n");
  // The overrides must follow Reset, which removes them.
  google_.Override(Endpoint::kValuesClear, RawAnswer{200, kJsonType, "{}"});
  google_.Override(Endpoint::kValuesAppend,
                   RawAnswer{200, kJsonType, R"({"spreadsheetId":"x","updates":{}})"});
  RunResult result = Upload("Sheet1");
  EXPECT_EQ(result.exit_code, 0);
  // The range printed is the one asked for, so it appears although the answer lacks it. The
  // spreadsheet id comes from the answer, so nothing follows its two blanks, and the missing count
  // of updated rows prints as 0.
  EXPECT_EQ(MaskAll(result.out), UploadStart(kCsv) +
                                     "Clear data in spread sheet:  Sheet1\n"
                                     "Values cleared for spread sheet (ID):  \n" +
                                     Writing("Sheet1") + UploadDone(kCsv, 0));
}

TEST_F(ValuesUpload, ServiceFailureStopsTheRun) {
  // Members with defaults let a case state just what differs from a normal run. Designated
  // initializers have to keep the order in which the members are declared here.
  struct Case {
    std::string name;
    std::string sheet = kSheet;
    std::string range = "Sheet1";
    std::vector<std::string> extra = {};
    std::string token = kToken;
    std::optional<RawAnswer> append_answer = std::nullopt;
    bool cleared;  // the clear succeeded, so the append failed
    std::string error;
    std::string note = {};  // what the last line adds to the error
  };
  // The first three cases fail at the clear, so no append is sent and the old values survive. The
  // last one clears and then fails, which loses them. Its answer is written as two adjacent raw
  // strings that join to one JSON text, with the message "Internal error encountered."
  const Case cases[] = {
      {.name = "unknown tab",
       .range = "Nope!A:B",
       .cleared = false,
       .error = "googleapi: Error 400: Unable to parse range: Nope!A:B",
       .note = kNoTabNope},
      {.name = "unknown spreadsheet",
       .sheet = "no-such-sheet",
       .cleared = false,
       .error = "googleapi: Error 404: Requested entity was not found."},
      {.name = "token the service does not know",
       .token = kUnknownToken,
       .cleared = false,
       .error = kUnauthenticated},
      {.name = "append answers 500",
       .append_answer = RawAnswer{500, kJsonType,
                                  R"({"error":{"code":500,"message":"Internal error )"
                                  R"(encountered.","status":"INTERNAL"}})"},
       .cleared = true,
       .error = "googleapi: Error 500: Internal error encountered."},
  };
  for (const auto& c : cases) {
    Reset();
    // Must come after Reset, which writes the known token back to the cache; the override on the
    // next line depends on the same order.
    WriteTokenCache(work_, c.token, std::chrono::hours(1));
    if (c.append_answer) google_.Override(Endpoint::kValuesAppend, *c.append_answer);
    WriteCsv("new,row\n");
    // The arguments are spelled out because Upload always names kSheet, while a case here may name
    // another spreadsheet.
    std::vector<std::string> args = {"-mode",       "upload", "-sheetID", c.sheet,
                                     "-valueRange", c.range,  "-csvFile", kCsv};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    RunResult result = Run(args);
    EXPECT_EQ(result.exit_code, 1) << c.name;
    EXPECT_EQ(result.err, "") << c.name;
    // What is printed before the last line depends on where the run stopped: a failed clear shows
    // the range and its error, a failed append first shows the clear's success and the start of
    // writing.
    std::string service_lines =
        c.cleared ? Cleared(c.range, kSheet) + Writing(c.range) + "err writing values:  " + c.error + "\n"
                  : "Clear data in spread sheet:  " + c.range +
                        "\nerr clearing values in spread sheet:  " + c.error + "\n";
    // The note about the tabs belongs to the logged last line alone; the line printed at the
    // failing step carries the bare error.
    EXPECT_EQ(MaskAll(result.out),
              UploadStart(kCsv) + service_lines + "<LOG>CSV upload failed: " + c.error + c.note +
                  "\n")
        << c.name;
    // Just the appends are counted, because for an unknown tab the run also asks the service for
    // the names of its tabs.
    EXPECT_EQ(google_.RequestsTo(Endpoint::kValuesAppend).size(), c.cleared ? 1u : 0u) << c.name;
    // A failed append undoes nothing: the old values are gone.
    EXPECT_EQ(Sheet1(), c.cleared ? Grid{} : kOldGrid) << c.name;
  }
}

// ---- Upload refused before the spreadsheet is touched ----------------------------------------

TEST_F(ValuesUploadRefused, CsvFaults) {
  const std::string kBare = "bare \" in non-quoted-field";
  const std::string kQuote = "extraneous or missing \" in quoted-field";
  struct Case {
    std::string name, content, error;
  };
  // Lines count from 1 and columns from 0, and the column is that of the offending quote. In
  // "ü,ab"c" the quote comes after four characters, so column 4, though it is the sixth byte. In
  // k,"a""b"c the quote before c is at column 7. The prefix "record on line N;" appears when the
  // fault lies on a later line than the start of its record.
  const Case cases[] = {
      {"a record with fewer fields", "a,b\nc,d\ne\n", "record on line 3: wrong number of fields"},
      {"a record with more fields", "a\nb,c\n", "record on line 2: wrong number of fields"},
      {"skipped empty lines are counted", "a,b\n\n\nc\n",
       "record on line 4: wrong number of fields"},
      {"the line a multi-line record starts on", "a,b\n\"x\ny\"\n",
       "record on line 2: wrong number of fields"},
      {"quote inside an unquoted field", "a\"b\n", "parse error on line 1, column 1: " + kBare},
      {"blank before an opening quote", " \"a\",b\n", "parse error on line 1, column 1: " + kBare},
      {"column counts characters, not bytes", "x,y\nü,ab\"c\n",
       "parse error on line 2, column 4: " + kBare},
      {"text after a closing quote", "\"a\"x,b\n", "parse error on line 1, column 2: " + kQuote},
      {"stray quote after a doubled one", "k,\"a\"\"b\"c\n",
       "parse error on line 1, column 7: " + kQuote},
      {"fault on a later line of a quoted record", "h1,h2\n\"x\ny\"z,w\n",
       "record on line 2; parse error on line 3, column 1: " + kQuote},
      {"crlf inside the faulty record", "\"a\r\nbc\"d\r\n",
       "record on line 1; parse error on line 2, column 2: " + kQuote},
      {"bare quote after a multi-line field", "\"a\nb\",c\"d\n",
       "record on line 1; parse error on line 2, column 4: " + kBare},
  };
  for (const auto& c : cases) {
    Reset();
    WriteCsv(c.content);
    RunResult result = Upload("Sheet1");
    EXPECT_EQ(result.exit_code, 1) << c.name;
    EXPECT_EQ(result.err, "") << c.name;
    EXPECT_EQ(MaskAll(result.out), UploadStart(kCsv) + ParseRefused(c.error)) << c.name;
    // Some of these faults sit on the last line of the file, so the whole file has to be read and
    // checked before the first request; otherwise the range would be cleared for an upload that
    // can't finish.
    EXPECT_TRUE(google_.Requests().empty()) << c.name;
    EXPECT_EQ(Sheet1(), kOldGrid) << c.name;
  }
}

// Where the end of the file inside quotes is reported is the reader's choice; the fault is not.
TEST_F(ValuesUploadRefused, EndOfFileInsideQuotes) {
  // In the third text the doubled quote after d stands for a quote character, so the field never
  // closes and the rest of the file falls inside it.
  const std::string contents[] = {"a,\"bc", "a,\"bc\n", "a,b\nc,\"d\"\"\n"};
  // The outer group takes the whole error and \1 demands the same text again in the logged line.
  // Line and column may be any numbers, and the record prefix may be absent.
  const std::regex kWant(
      "<LOG>Start uploading csv file: data\\.csv to google sheet\n"
      "Unable to parse csv file: ((record on line \\d+; )?parse error on line \\d+, column \\d+: "
      "extraneous or missing \" in quoted-field), will skip upload"
      "<LOG>CSV upload failed: \\1\n");
  for (const auto& content : contents) {
    Reset();
    WriteCsv(content);
    RunResult result = Upload("Sheet1");
    std::string name = ::testing::PrintToString(content);
    EXPECT_EQ(result.exit_code, 1) << name;
    EXPECT_TRUE(std::regex_match(MaskAll(result.out), kWant)) << name << "\n" << result.out;
    EXPECT_TRUE(google_.Requests().empty()) << name;
    EXPECT_EQ(Sheet1(), kOldGrid) << name;
  }
}

TEST_F(ValuesUploadRefused, UnreadableCsvFile) {
  Reset();
  RunResult result = Upload("Sheet1", "missing.csv");
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(MaskAll(result.out),
            UploadStart("missing.csv") +
                "Unable to read csv file: open missing.csv: no such file or directory, will skip "
                "upload<LOG>CSV upload failed: open missing.csv: no such file or directory\n");
  EXPECT_TRUE(google_.Requests().empty());
  EXPECT_EQ(Sheet1(), kOldGrid);

  // Opening succeeds, reading fails.
  std::filesystem::create_directory(work_.File("folder.csv"));
  // The first run changed neither the cells nor the records, so the checks after this one still
  // start from the state Reset made.
  result = Upload("Sheet1", "folder.csv");
  EXPECT_EQ(result.exit_code, 1);
  // Only the beginning and the words "is a directory" are fixed here, leaving open how the failed
  // read is worded in between.
  EXPECT_THAT(MaskAll(result.out),
              ::testing::StartsWith(UploadStart("folder.csv") + "Unable to read csv file: "));
  EXPECT_THAT(result.out, HasSubstr("is a directory"));
  EXPECT_TRUE(google_.Requests().empty());
  EXPECT_EQ(Sheet1(), kOldGrid);
}

// ---- Download ----------------------------------------------------------------------------

TEST_F(ValuesDownload, WritesCellsWithCsvQuoting) {
  struct Case {
    std::string name;
    Grid grid;
    std::string file;
  };
  // A cell is quoted if it holds a comma, a quote, CR or LF, starts with white space, or is
  // exactly \. on its own. White space is meant in the Unicode sense, so U+00A0 and U+3000 count
  // and the zero-width U+200B doesn't. A short row isn't padded, and an empty row becomes an empty
  // line, which an upload of the same file would skip.
  const Case cases[] = {
      {"plain", {{"a", "b"}, {"c", "d"}}, "a,b\nc,d\n"},
      {"comma", {{"a,b", "c"}}, "\"a,b\",c\n"},
      {"double quote doubled", {{"a\"b"}}, "\"a\"\"b\"\n"},
      {"line feed kept inside quotes", {{"line1\nline2", "x"}}, "\"line1\nline2\",x\n"},
      {"carriage return kept inside quotes", {{"a\rb"}}, "\"a\rb\"\n"},
      {"leading blank quoted, trailing blank not", {{" a", "b "}}, "\" a\",b \n"},
      {"leading tab", {{"\tx"}}, "\"\tx\"\n"},
      {"leading no-break space", {{"\xC2\xA0x"}}, "\"\xC2\xA0x\"\n"},
      {"leading ideographic space", {{"\xE3\x80\x80x"}}, "\"\xE3\x80\x80x\"\n"},
      {"leading zero-width space is no white space", {{"\xE2\x80\x8Bx"}}, "\xE2\x80\x8Bx\n"},
      {"backslash and full stop alone", {{"\\.", "\\.x"}}, "\"\\.\",\\.x\n"},
      {"empty cells write nothing", {{"", "b", "", "d"}}, ",b,,d\n"},
      {"ragged rows", {{"a", "b", "c"}, {"d"}}, "a,b,c\nd\n"},
      {"empty row between rows", {{"a"}, {}, {"b"}}, "a\n\nb\n"},
      {"text that looks like a number", {{"007", "1e3"}}, "007,1e3\n"},
      {"multibyte", {{"Zoë", "東京"}}, "Zoë,東京\n"},
  };
  for (const auto& c : cases) {
    // SetGrid replaces the tab's cells, and the download replaces out.csv, so no other cleanup is
    // needed between cases.
    google_.SetGrid(kSheet, "Sheet1", c.grid);
    RunResult result = Download("Sheet1", "out.csv");
    EXPECT_EQ(result.exit_code, 0) << c.name;
    EXPECT_EQ(result.err, "") << c.name;
    EXPECT_EQ(MaskAll(result.out), DownloadStart("out.csv") + DownloadDone("out.csv")) << c.name;
    EXPECT_EQ(ReadFile(work_.File("out.csv")), c.file) << c.name;
  }
}

TEST_F(ValuesDownload, EmptyRangeGivesEmptyFile) {
  google_.SetGrid(kSheet, "Sheet1", {});
  // A file with content must already be there, to show that a download of nothing empties it
  // rather than leaving it alone.
  WriteFile(work_.File("out.csv"), "earlier content\n");
  RunResult result = Download("Sheet1!A1:C9", "out.csv");
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(MaskAll(result.out), DownloadStart("out.csv") + DownloadDone("out.csv"));
  EXPECT_EQ(ReadFile(work_.File("out.csv")), "");
}

TEST_F(ValuesDownload, NewFileModeFollowsTheCreationMask) {
  struct Case {
    mode_t mask, mode;
  };
  // The program has to ask for 0666 and let the mask take bits away: 0666 without 022 is 0644,
  // without 077 it is 0600, without 027 it is 0640, and a mask of 0 leaves 0666.
  const Case cases[] = {{022, 0644}, {077, 0600}, {027, 0640}, {0, 0666}};
  google_.SetGrid(kSheet, "Sheet1", {{"a"}});
  for (const auto& c : cases) {
    // The mask applies when a file is created, so the one from the case before has to go first.
    std::filesystem::remove(work_.File("new.csv"));
    // The lambda limits the changed mask to the child's run; the old mask is back before the
    // checks and before the next file is written.
    RunResult result = [&] {
      ScopedUmask mask(c.mask);
      return Download("Sheet1", "new.csv");
    }();
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(ModeOf(work_.File("new.csv")), c.mode) << std::oct << c.mask;
  }
  // An existing file keeps its mode and loses its longer content.
  WriteFile(work_.File("old.csv"), "a much longer earlier content\nwith two lines\n");
  // With the common mask of 022 a newly made file would get 0644, so finding 0604 afterwards shows
  // that the file was reused and not replaced.
  chmod(work_.File("old.csv").c_str(), 0604);
  RunResult result = Download("Sheet1", "old.csv");
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(ReadFile(work_.File("old.csv")), "a\n");
  EXPECT_EQ(ModeOf(work_.File("old.csv")), 0604u);
}

TEST_F(ValuesDownload, ReadFailureKeepsTheEarlierFile) {
  struct Case {
    std::string name;
    std::string sheet = kSheet;
    std::string range = "Sheet1";
    std::string token = kToken;
    std::string error;
    std::string note = {};
  };
  // In the third case the tab exists as "My tab", but names are compared with regard to case. The
  // note gives the missing name without the single quotes the range had, while the error repeats
  // the range as typed.
  const Case cases[] = {
      {.name = "unknown spreadsheet",
       .sheet = "no-such-sheet",
       .error = "googleapi: Error 404: Requested entity was not found."},
      {.name = "unknown tab",
       .range = "Nope!A1:B2",
       .error = "googleapi: Error 400: Unable to parse range: Nope!A1:B2",
       .note = kNoTabNope},
      {.name = "unknown tab named alone",
       .range = "'my tab'",
       .error = "googleapi: Error 400: Unable to parse range: 'my tab'",
       .note = "; the spreadsheet has no tab \"my tab\", its tabs are \"Sheet1\", \"My tab\" and "
               "\"Über\" (a name with blanks or symbols goes in single quotes, as in 'My "
               "tab'!A:C)"},
      {.name = "token the service does not know", .token = kUnknownToken, .error = kUnauthenticated},
  };
  google_.SetGrid(kSheet, "Sheet1", {{"a"}});
  for (const auto& c : cases) {
    // Written for each case, since the last one puts an unknown token in the cache.
    WriteTokenCache(work_, c.token, std::chrono::hours(1));
    WriteFile(work_.File("out.csv"), "earlier,content\n");
    google_.ClearRequests();
    RunResult result = Download(c.range, "out.csv", c.sheet);
    EXPECT_EQ(result.exit_code, 1) << c.name;
    EXPECT_EQ(result.err, "") << c.name;
    EXPECT_EQ(MaskAll(result.out), DownloadStart("out.csv") +
                                       "Unable to read values from google sheet, " + c.error +
                                       "<LOG>CSV download failed: " + c.error + c.note + "\n")
        << c.name;
    // A path that can't be created stops the run before any request, as
    // UncreatableFileStopsBeforeTheService checks, and yet a failed read must leave the old
    // content. So the file may not be emptied until the values have arrived.
    EXPECT_EQ(ReadFile(work_.File("out.csv")), "earlier,content\n") << c.name;
    // One request also means that a refused read isn't tried again.
    EXPECT_EQ(google_.RequestsTo(Endpoint::kValuesGet).size(), 1u) << c.name;
    // The tabs' names are asked for once, only for a range the service cannot read.
    auto gets = google_.RequestsTo(Endpoint::kSpreadsheetGet);
    // A case with a note is one where the range named an unknown tab, so the note decides whether
    // the second request is expected. The size check is fatal because gets[0] is read below.
    ASSERT_EQ(gets.size(), c.note.empty() ? 0u : 1u) << c.name;
    if (!gets.empty()) {
      // The field mask asks for the tab titles alone, which keeps cell data out of the answer.
      EXPECT_EQ(gets[0].Query("fields"), "sheets.properties.title") << c.name;
    }
  }
}

TEST_F(ValuesDownload, UncreatableFileStopsBeforeTheService) {
  // The parent folders don't exist and the download doesn't make them, so the open fails.
  RunResult result = Download("Sheet1", "no/such/folder/out.csv");
  const std::string error = "open no/such/folder/out.csv: no such file or directory";
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(MaskAll(result.out), DownloadStart("no/such/folder/out.csv") +
                                     "Unable to create csv file: " + error +
                                     ", will skip download<LOG>CSV download failed: " + error +
                                     "\n");
  EXPECT_TRUE(google_.Requests().empty());
}

// /dev/full accepts the open and fails every write of at least one byte.
TEST_F(ValuesDownload, WriteFailures) {
  if (!HasDevFull()) GTEST_SKIP() << "no /dev/full on this system";
  const std::string kFull = "write /dev/full: no space left on device";
  Grid large;
  // Each row takes 67 or 68 bytes with its comma and line feed, 6790 bytes in all, against the 4
  // bytes of "a,b\n" in the small case.
  for (int i = 0; i < 100; ++i) large.push_back({"row " + std::to_string(i), std::string(60, 'x')});
  struct Case {
    std::string name;
    Grid grid;
    int exit_code;
    std::string ending;
  };
  // An empty grid writes no byte, so /dev/full never gets to refuse and the run succeeds. Small
  // data waits in the buffer and fails when it is written out at the end; large data overflows the
  // buffer while records are still being added, which gives a different message.
  const Case cases[] = {
      {"nothing to write", {}, 0, DownloadDone("/dev/full")},
      {"small data fails at the final write-out", {{"a", "b"}}, 1,
       "<LOG>CSV download failed: " + kFull + "\n"},
      {"more than the buffer fails at a record", large, 1,
       "<LOG>error writing record to csv: " + kFull + "\n"},
  };
  for (const auto& c : cases) {
    google_.SetGrid(kSheet, "Sheet1", c.grid);
    RunResult result = Download("Sheet1", "/dev/full");
    EXPECT_EQ(result.exit_code, c.exit_code) << c.name;
    EXPECT_EQ(result.err, "") << c.name;
    EXPECT_EQ(MaskAll(result.out), DownloadStart("/dev/full") + c.ending) << c.name;
  }
}

// ---- Round trip ----------------------------------------------------------------------------

TEST_F(ValuesRoundTrip, DownloadGivesBackTheUploadedRecords) {
  // Quotes stand just where the download would put them, around the comma, the quotes, the line
  // break and the leading blank. A field quoted without need would come back bare and break the
  // comparison.
  const std::string uploaded =
      "name,note,city\r\n"
      "\"Smith, J\",\"said \"\"hi\"\"\",Zürich\r\n"
      "\"two\r\nlines\",,東京\r\n"
      "plain,\" lead\",São Paulo\r\n";
  WriteCsv(uploaded);
  // The range is exactly as large as the data, four records of three fields, so the download of
  // the same range returns the records and nothing more.
  RunResult up = Upload("'My tab'!A1:C4");
  ASSERT_EQ(up.exit_code, 0) << up.out;
  EXPECT_EQ(google_.GetGrid(kSheet, "My tab"),
            (Grid{{"name", "note", "city"},
                  {"Smith, J", "said \"hi\"", "Zürich"},
                  {"two\nlines", "", "東京"},
                  {"plain", " lead", "São Paulo"}}));

  RunResult down = Download("'My tab'!A1:C4", "back.csv");
  ASSERT_EQ(down.exit_code, 0) << down.out;
  // Both kinds of CR LF turn into LF on the way: the one inside the quotes when the upload reads
  // it, and those ending records when the download writes its own line ends.
  std::string expected = std::regex_replace(uploaded, std::regex("\r\n"), "\n");
  EXPECT_EQ(ReadFile(work_.File("back.csv")), expected);
}

// ---- Flags -------------------------------------------------------------------------------

TEST_F(ValuesFlags, MissingFlagStopsTheHandler) {
  // An empty value, as in "-sheetID=", counts as not given. "--" ends the flags, so the range and
  // file after it are not read as such and are missing too.
  const std::vector<std::string> variants[] = {
      {"-valueRange", "Sheet1", "-csvFile", "f.csv"},
      {"-sheetID", kSheet, "-csvFile", "f.csv"},
      {"-sheetID", kSheet, "-valueRange", "Sheet1"},
      {"-sheetID=", "-valueRange", "Sheet1", "-csvFile", "f.csv"},
      {"-sheetID", kSheet, "--", "-valueRange", "Sheet1", "-csvFile", "f.csv"},
      {},
  };
  // The file is there and readable, so an upload can't fail for lack of it, and a download that
  // went on regardless would be noticed by its changed content.
  WriteFile(work_.File("f.csv"), "a,b\n");
  for (std::string mode : {"upload", "download"}) {
    for (const auto& variant : variants) {
      std::vector<std::string> args = {"-mode", mode};
      args.insert(args.end(), variant.begin(), variant.end());
      std::string name = ::testing::PrintToString(args);
      google_.ClearRequests();
      RunResult result = Run(args);
      EXPECT_EQ(result.exit_code, 1) << name;
      // What follows "--" is left over, and said to be.
      const bool rest = std::find(args.begin(), args.end(), "--") != args.end();
      // The warning goes to standard error and lists each leftover argument in double quotes; the
      // refusal itself still goes to standard output.
      EXPECT_EQ(result.err, rest ? "warning: the arguments after the flags are ignored (flags go "
                                   "first): \"-valueRange\" \"Sheet1\" \"-csvFile\" \"f.csv\"\n"
                                 : "")
          << name;
      EXPECT_EQ(MaskAll(result.out), ProvidedMessage(mode)) << name;
      EXPECT_TRUE(google_.Requests().empty()) << name;
      EXPECT_EQ(ReadFile(work_.File("f.csv")), "a,b\n") << name;
    }
  }
}

// A value input option the service would refuse stops the upload before the clear, so the
// range keeps its values (the service would have cleared it and then refused the append).
TEST_F(ValuesFlags, ValueInputOptionOtherThanTheTwoIsRefused) {
  const std::string kRefusal = "<LOG>valueInputOption must be RAW or USER_ENTERED, not ";
  struct Case {
    std::vector<std::string> extra;
    std::string out;
  };
  // The comparison is exact, so lower case is refused. An empty value given outright is refused as
  // well, unlike a flag left out, which means RAW. The value is printed with escapes, so the line
  // feed in "RAW\n" shows as \n and the message stays on one line.
  const Case cases[] = {
      {{"-valueInputOption", "raw"}, kRefusal + "\"raw\"\n"},
      {{"-valueInputOption="}, kRefusal + "\"\"\n"},
      {{"-valueInputOption", "user_entered"}, kRefusal + "\"user_entered\"\n"},
      {{"-valueInputOption", "FORMULA"}, kRefusal + "\"FORMULA\"\n"},
      {{"-valueInputOption", "RAW\n"}, kRefusal + "\"RAW\\n\"\n"},
  };
  for (const auto& c : cases) {
    std::string name = ::testing::PrintToString(c.extra);
    Reset();
    WriteCsv("a,b\n");
    RunResult result = Upload("Sheet1", kCsv, c.extra);
    EXPECT_EQ(result.exit_code, 1) << name;
    EXPECT_EQ(result.err, "") << name;
    // The refusal is the whole output: not even the line announcing the upload comes before it.
    EXPECT_EQ(MaskAll(result.out), c.out) << name;
    EXPECT_TRUE(google_.Requests().empty()) << name;
    EXPECT_EQ(Sheet1(), kOldGrid) << name;
  }
}

TEST_F(ValuesFlags, AuthorizationComesBeforeTheFlagCheck) {
  struct Case {
    std::string mode;
    bool paste;  // else standard input is at its end
    std::string ending;
    size_t token_requests;
  };
  // Without a code the run ends at the prompt and sends nothing. With one it makes a single token
  // request and then stops at the missing flags, which shows that authorization comes first.
  const Case cases[] = {
      {"upload", false, "<LOG>Unable to read authorization code: EOF\n", 0},
      {"download", false, "<LOG>Unable to read authorization code: EOF\n", 0},
      {"upload", true, ProvidedMessage("upload"), 1},
      {"download", true, ProvidedMessage("download"), 1},
  };
  for (const auto& c : cases) {
    // Without the cache the run has to ask for authorization. The file is removed for each case
    // because a pasted code makes the program write it again.
    std::filesystem::remove(work_.File("quillmark-token.json"));
    google_.ClearRequests();
    google_.AddAuthCode("4/0Avalues-code");
    // -sheetID and -valueRange are left out so that the flag check is bound to fail once it is
    // reached.
    RunResult result = Run({"-mode", c.mode, "-csvFile", "f.csv"},
                           c.paste ? PasteRedirect("4/0Avalues-code") : nullptr);
    EXPECT_EQ(result.exit_code, 1) << c.mode;
    EXPECT_THAT(result.out, HasSubstr("https://accounts.google.com/")) << c.mode;
    EXPECT_THAT(MaskAll(result.out), ::testing::EndsWith(c.ending)) << c.mode;
    if (!c.paste) {
      EXPECT_THAT(result.out, Not(HasSubstr("have to be provided"))) << c.mode;
    }
    // The token obtained is kept although the run then fails on its flags, so the login needn't be
    // repeated.
    EXPECT_EQ(std::filesystem::exists(work_.File("quillmark-token.json")), c.paste) << c.mode;
    EXPECT_EQ(google_.RequestsTo(Endpoint::kToken).size(), c.token_requests) << c.mode;
    // Since the total equals the number of token requests, no other endpoint was called.
    EXPECT_EQ(google_.Requests().size(), c.token_requests) << "no Sheets request";
  }
}

}  // namespace
}  // namespace e2e
