// End-to-end: CSV files as everyday tools write them and the settings that shape the upload and
// the download (byte-order mark, delimiter, padded rows, how values are read, appending), run
// against the fake Google service with a valid token cache.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "e2e_harness.h"
#include "fake_google/fake_google.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace e2e {
namespace {

using ::testing::ElementsAre;

using Settings = std::vector<std::pair<std::string, std::string>>;

// SetUp gives this one value both to the fake service and to the token cache, so the two have to
// match for a run to be let in.
constexpr char kToken[] = "ya29.csv-files-e2e-token";
constexpr char kSheet[] = "1qMcsv-files-E2E";
// Both file names are relative. Run starts the program inside the temporary folder, and WriteCsv
// and Downloaded go through the same folder, so the test and the program see the same files.
constexpr char kCsv[] = "data.csv";
constexpr char kOut[] = "out.csv";
// The three bytes that encode U+FEFF in UTF-8. The mark is a literal of its own because a hex
// escape takes in every hex digit after it: writing "\xBFa" would make the "a" part of the escape
// instead of the first letter of the content.
constexpr char kBom[] = "\xEF\xBB\xBF";

// Depends on the path the compiler was given for this source. RoundTrip hands files found under
// this root to a program running in another folder, so that path has to be absolute for them to be
// found there.
std::filesystem::path SourceRoot() {
  // tests/e2e_csv_files_test.cpp -> the repository root.
  return std::filesystem::path(__FILE__).parent_path().parent_path();
}

// The names of the query parameters, sorted.
std::vector<std::string> QueryNames(const RecordedRequest& request) {
  std::vector<std::string> names;
  for (const auto& [name, value] : request.query) names.push_back(name);
  // Sorting lets a test list the expected names without depending on the order in which the client
  // put them in the URL.
  std::sort(names.begin(), names.end());
  return names;
}

// googletest builds a new fixture for each TEST_F, so the service, the folder and the token cache
// are not shared between tests. The cases looped over inside one test do share them, which is why
// the loops call Reset first.
class CsvFilesE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here makes googletest skip the test body, so no test runs the program
    // against a service that did not start.
    ASSERT_TRUE(google_.Start());
    google_.AddAccessToken(kToken);
    google_.AddSpreadsheet(kSheet, {"Sheet1"});
    WriteTokenCache(work_, kToken, std::chrono::hours(1));
  }

  // Runs the program once and returns its result for the caller to judge. A hang is reported with
  // EXPECT, so the result still comes back and the caller's own checks add their context.
  RunResult Run(std::vector<std::string> args, const Settings& settings) const {
    RunOptions options;
    options.args = std::move(args);
    options.env = {{"QUILLMARK_CREDENTIALS", Credentials(google_.TokenUrl())},
                   {"QUILLMARK_SHEETS_ENDPOINT", google_.BaseUrl()}};
    // The case's settings are added to the two variables that point the program at the fake
    // service. A setting left out of the list is not passed here at all, which is how the tests
    // exercise the defaults.
    options.env.insert(options.env.end(), settings.begin(), settings.end());
    options.cwd = work_.path();
    options.path_prefix = browser_.bin_dir();
    RunResult result = RunQuillmark(options);
    EXPECT_FALSE(result.killed) << "the run hung; output so far:\n" << result.out;
    return result;
  }

  // The path may be relative to the temporary folder, as kCsv is, or absolute, as in RoundTrip.
  // The input option is passed on every upload: RAW keeps cells as text, while USER_ENTERED lets
  // the service turn them into numbers, booleans and dates.
  RunResult Upload(const std::string& path, const Settings& settings = {},
                   const std::string& input_option = "RAW",
                   const std::string& range = "Sheet1") const {
    return Run({"-mode", "upload", "-sheetID", kSheet, "-valueRange", range, "-csvFile", path,
                "-valueInputOption", input_option},
               settings);
  }

  // Reads the whole tab. Downloaded looks at kOut alone, so a test that passes another path has to
  // read that file itself.
  RunResult Download(const Settings& settings = {}, const std::string& path = kOut) const {
    return Run({"-mode", "download", "-sheetID", kSheet, "-valueRange", "Sheet1", "-csvFile", path},
               settings);
  }

  void WriteCsv(std::string_view content) const { WriteFile(work_.File(kCsv), content); }
  // The placeholder turns a missing file into an ordinary mismatch with a readable message. Sheet1
  // does the same for a missing tab, so neither can be mistaken for an empty result.
  std::string Downloaded() const { return ReadFile(work_.File(kOut)).value_or("<no file>"); }
  Grid Sheet1() const { return google_.GetGrid(kSheet, "Sheet1").value_or(Grid{{"<no tab>"}}); }

  // Puts the tab into a known state and forgets the requests so far, so that later counts cover
  // just the runs after this call. Files in the temporary folder stay, and
  // RoundTripKeepsEmptyRowsOfOneColumn relies on that to upload an earlier download.
  void Reset(const Grid& grid = {}) {
    google_.SetGrid(kSheet, "Sheet1", grid);
    google_.ClearRequests();
  }

  // Uploads `content` as it stands and expects the plain upload lines.
  void UploadOk(std::string_view content, const Settings& settings = {},
                const std::string& input_option = "RAW") {
    WriteCsv(content);
    RunResult result = Upload(kCsv, settings, input_option);
    // The exit code is what gets checked; the output serves as the failure message. ASSERT leaves
    // this helper but not the calling test, which carries on after a failed upload.
    ASSERT_EQ(result.exit_code, 0) << result.out;
  }

  FakeGoogle google_;
  TempFolder work_;
  FakeBrowser browser_;
};

// ---- byte-order mark ----------------------------------------------------------------------

TEST_F(CsvFilesE2E, ByteOrderMarkOpeningTheFileIsDropped) {
  struct Case {
    std::string name, content;
    Grid want;
  };
  // Only a mark in the file's first bytes is dropped, and only one: mark, mark, "a" leaves mark,
  // "a" in the cell. The quoted case matters because a mark left in place would become the field's
  // first character, and the quote after it would no longer open a quoted field.
  const Case cases[] = {
      {"at the start", std::string(kBom) + "name,qty\nbolt,3\n", {{"name", "qty"}, {"bolt", "3"}}},
      {"before a quoted field", std::string(kBom) + "\"a,b\",c\n", {{"a,b", "c"}}},
      {"with crlf line ends", std::string(kBom) + "a,b\r\nc,d\r\n", {{"a", "b"}, {"c", "d"}}},
      {"in a later field it stays", "a," + std::string(kBom) + "b\n",
       {{"a", std::string(kBom) + "b"}}},
      {"at the start of a later line it stays", "a\n" + std::string(kBom) + "b\n",
       {{"a"}, {std::string(kBom) + "b"}}},
      {"a second one stays", std::string(kBom) + kBom + "a\n", {{std::string(kBom) + "a"}}},
      {"with another delimiter", std::string(kBom) + "a;b\n", {{"a", "b"}}},
  };
  for (const auto& c : cases) {
    Reset();
    WriteCsv(c.content);
    Settings settings;
    // The setting is tied to the case by its name, so renaming the case means changing this line
    // too. Without the semicolon setting the row would arrive as the single cell "a;b".
    if (c.name == "with another delimiter") settings = {{"QUILLMARK_CSV_DELIMITER", ";"}};
    RunResult result = Upload(kCsv, settings);
    EXPECT_EQ(result.exit_code, 0) << c.name << "\n" << result.out;
    // The whole masked output is compared, so an extra or missing line fails as well. Each record
    // becomes one row in these cases, so the size of the wanted grid is also the row count in the
    // closing line.
    EXPECT_EQ(MaskAll(result.out),
              UploadStart(kCsv) + Cleared("Sheet1", kSheet) + Writing("Sheet1") +
                  UploadDone(kCsv, static_cast<int64_t>(c.want.size())))
        << c.name;
    EXPECT_EQ(Sheet1(), c.want) << c.name;
  }
}

// A fault on the first line is counted from after the mark.
TEST_F(CsvFilesE2E, FaultColumnsCountFromAfterTheMark) {
  // The existing cell is there to show that a file that cannot be parsed stops the upload before
  // the tab is cleared.
  Reset({{"kept"}});
  WriteCsv(std::string(kBom) + "ab\"c\n");
  RunResult result = Upload(kCsv);
  EXPECT_EQ(result.exit_code, 1);
  // Two characters, "a" and "b", stand between the mark and the stray quote, which gives column 2.
  // Counting the mark as well would give a higher number.
  const std::string error = "parse error on line 1, column 2: bare \" in non-quoted-field";
  EXPECT_EQ(MaskAll(result.out), UploadStart(kCsv) + "Unable to parse csv file: " + error +
                                     ", will skip upload<LOG>CSV upload failed: " + error + "\n");
  EXPECT_EQ(Sheet1(), (Grid{{"kept"}}));
}

// ---- padded rows --------------------------------------------------------------------------

TEST_F(CsvFilesE2E, PadRows) {
  struct Case {
    std::string name;
    Grid grid;
    std::string plain, padded;  // the file without and with QUILLMARK_PAD_ROWS=1
  };
  // Padding goes up to the widest row of the whole grid, wherever it stands: with a row of three
  // cells, "x" becomes "x,," and "y" becomes "y,,". An empty row of width two is a lone comma. At
  // width one there is no comma to write, so the empty field is quoted to tell it from a blank
  // line.
  const Case cases[] = {
      {"short rows get empty fields", {{"a", "b", "c"}, {"x"}}, "a,b,c\nx\n", "a,b,c\nx,,\n"},
      {"the widest row may be a later one", {{"a"}, {"b", "c", "d"}}, "a\nb,c,d\n",
       "a,,\nb,c,d\n"},
      {"empty rows in between keep their place", {{"a", "b"}, {}, {"c", "d"}}, "a,b\n\nc,d\n",
       "a,b\n,\nc,d\n"},
      {"one column: an empty row is written as \"\"", {{"a"}, {}, {"b"}}, "a\n\nb\n",
       "a\n\"\"\nb\n"},
      {"a row of empty cells before a value", {{"", "", "x"}, {"y"}}, ",,x\ny\n", ",,x\ny,,\n"},
      {"no values gives an empty file", {}, "", ""},
      {"equal rows are unchanged", {{"a", "b"}, {"c", "d"}}, "a,b\nc,d\n", "a,b\nc,d\n"},
  };
  for (const auto& c : cases) {
    Reset(c.grid);
    // Both runs read the same grid and write the same file. Messages and exit code must not differ
    // between them; the file's content is the one thing padding may change.
    for (bool pad : {false, true}) {
      Settings settings;
      if (pad) settings = {{"QUILLMARK_PAD_ROWS", "1"}};
      RunResult result = Download(settings);
      EXPECT_EQ(result.exit_code, 0) << c.name << "\n" << result.out;
      EXPECT_EQ(result.err, "") << c.name;
      EXPECT_EQ(MaskAll(result.out), DownloadStart(kOut) + DownloadDone(kOut)) << c.name;
      EXPECT_EQ(Downloaded(), pad ? c.padded : c.plain) << c.name << (pad ? " (padded)" : "");
    }
    EXPECT_EQ(Sheet1(), c.grid) << c.name;
  }
}

// ---- how values are read ------------------------------------------------------------------

TEST_F(CsvFilesE2E, ValueAndDateTimeRender) {
  struct Case {
    std::string name;
    Settings settings;
    // Written as name=value and listed in alphabetical order, because the test sorts what it
    // received before comparing.
    std::vector<std::string> query;  // the read's parameters besides alt and prettyPrint
    std::string want;
  };
  // One typed row is read in several ways. As formatted text 1234.50 and 007 keep their look; as
  // FORMULA they are the numbers 1234.5 and 7. Serial numbers count days from 30 December 1899, so
  // 12/15/2026 is 46371: 1 January 2026 is 46023, and 348 days follow. The date setting changes
  // that cell alone.
  const Case cases[] = {
      {"unset sends nothing: formatted text", {}, {}, "1234.50,TRUE,12/15/2026,007,=1+2,a b\n"},
      {"formatted value",
       {{"QUILLMARK_VALUE_RENDER", "FORMATTED_VALUE"}},
       {"valueRenderOption=FORMATTED_VALUE"},
       "1234.50,TRUE,12/15/2026,007,=1+2,a b\n"},
      {"formula: numbers and booleans as the service's JSON, dates as serial numbers",
       {{"QUILLMARK_VALUE_RENDER", "FORMULA"}},
       {"valueRenderOption=FORMULA"},
       "1234.5,true,46371,7,=1+2,a b\n"},
      {"formula with dates as formatted strings",
       {{"QUILLMARK_VALUE_RENDER", "FORMULA"}, {"QUILLMARK_DATETIME_RENDER", "FORMATTED_STRING"}},
       {"dateTimeRenderOption=FORMATTED_STRING", "valueRenderOption=FORMULA"},
       "1234.5,true,12/15/2026,7,=1+2,a b\n"},
      {"serial numbers asked for",
       {{"QUILLMARK_VALUE_RENDER", "FORMULA"}, {"QUILLMARK_DATETIME_RENDER", "SERIAL_NUMBER"}},
       {"dateTimeRenderOption=SERIAL_NUMBER", "valueRenderOption=FORMULA"},
       "1234.5,true,46371,7,=1+2,a b\n"},
  };
  for (const auto& c : cases) {
    Reset();
    // USER_ENTERED is needed to get typed cells. Uploaded RAW, the values would stay text and the
    // renderings could not differ.
    UploadOk("1234.50,TRUE,12/15/2026,007,=1+2,a b\n", {}, "USER_ENTERED");
    // Drops the upload's requests, so that what is examined below comes from the download.
    google_.ClearRequests();
    RunResult result = Download(c.settings);
    EXPECT_EQ(result.exit_code, 0) << c.name << "\n" << result.out;
    EXPECT_EQ(MaskAll(result.out), DownloadStart(kOut) + DownloadDone(kOut)) << c.name;
    EXPECT_EQ(Downloaded(), c.want) << c.name;
    auto gets = google_.RequestsTo(Endpoint::kValuesGet);
    // Guards the access to gets[0]. Being an ASSERT, it ends the whole test, whereas a failed
    // EXPECT lets the remaining cases run.
    ASSERT_EQ(gets.size(), 1u) << c.name;
    std::vector<std::string> query;
    for (const auto& [name, value] : gets[0].query) {
      // These two parameters are left out so that the expected list holds just what the render
      // settings add; the first case can then show that unset settings add nothing.
      if (name != "alt" && name != "prettyPrint") query.push_back(name + "=" + value);
    }
    std::sort(query.begin(), query.end());
    EXPECT_EQ(query, c.query) << c.name;
  }
}

// Unformatted values: numbers and booleans as the service writes them in JSON. Text uploaded
// raw stays text whatever the rendering.
TEST_F(CsvFilesE2E, UnformattedValues) {
  struct Case {
    std::string name, input_option, content, want;
  };
  // Typed input loses its spelling: 1e3 comes back as 1000 and 1234.50 as 1234.5. The date comes
  // back as a serial number with no date setting given. Raw input keeps its spelling, including
  // the zeros of 007 and the final zero of 1234.50.
  const Case cases[] = {
      {"typed values", "USER_ENTERED", "1234.50,false,-0.25,1e3,12/15/2026,x\n",
       "1234.5,false,-0.25,1000,46371,x\n"},
      {"raw values stay text", "RAW", "1234.50,false,007\n", "1234.50,false,007\n"},
  };
  for (const auto& c : cases) {
    Reset();
    UploadOk(c.content, {}, c.input_option);
    RunResult result = Download({{"QUILLMARK_VALUE_RENDER", "UNFORMATTED_VALUE"}});
    EXPECT_EQ(result.exit_code, 0) << c.name << "\n" << result.out;
    EXPECT_EQ(Downloaded(), c.want) << c.name;
  }
}

// The upload never reads, and its append is sent as without the settings.
TEST_F(CsvFilesE2E, RenderSettingsLeaveTheUploadAlone) {
  Reset();
  WriteCsv("a,b\n");
  RunResult result = Upload(kCsv, {{"QUILLMARK_VALUE_RENDER", "FORMULA"},
                                   {"QUILLMARK_DATETIME_RENDER", "SERIAL_NUMBER"},
                                   {"QUILLMARK_PAD_ROWS", "1"}});
  EXPECT_EQ(result.exit_code, 0) << result.out;
  auto appends = google_.RequestsTo(Endpoint::kValuesAppend);
  ASSERT_EQ(appends.size(), 1u);
  // The list is exact, so a render parameter or insertDataOption slipping into the upload's
  // request would fail here.
  EXPECT_THAT(QueryNames(appends[0]), ElementsAre("alt", "prettyPrint", "valueInputOption"));
  EXPECT_TRUE(google_.RequestsTo(Endpoint::kValuesGet).empty());
}

// ---- appending ----------------------------------------------------------------------------

TEST_F(CsvFilesE2E, UploadAppend) {
  struct Case {
    std::string name, content, request_limit;
    // The expected number of requests that write values, whatever their endpoint. With a split
    // upload just one of them is an append call, as the check further down shows.
    size_t appends;
  };
  // An empty limit leaves the variable unset. The limit of 50 is small enough that each of the
  // three records needs a request of its own.
  const Case cases[] = {
      {"one request", "d,4\ne,5\nf,6\n", "", 1},
      {"split in several requests", "d,4\ne,5\nf,6\n", "50", 3},
  };
  for (const auto& c : cases) {
    Reset({{"a", "1"}, {"b", "2"}});
    WriteCsv(c.content);
    Settings settings = {{"QUILLMARK_UPLOAD_APPEND", "1"}};
    if (!c.request_limit.empty()) settings.emplace_back("QUILLMARK_REQUEST_LIMIT", c.request_limit);
    RunResult result = Upload(kCsv, settings);
    EXPECT_EQ(result.exit_code, 0) << c.name << "\n" << result.out;
    EXPECT_EQ(result.err, "") << c.name;
    // No clear, so neither of its lines.
    EXPECT_EQ(MaskAll(result.out), UploadStart(kCsv) + Writing("Sheet1") + UploadDone(kCsv, 3))
        << c.name;
    EXPECT_TRUE(google_.RequestsTo(Endpoint::kValuesClear).empty()) << c.name;
    // The first part is appended in rows inserted for it; the later ones get rows inserted
    // below it and are written there exactly.
    auto writes = ValueWrites(google_);
    // Has to stop the test on a mismatch, because writes[0] is read next.
    ASSERT_EQ(writes.size(), c.appends) << c.name;
    EXPECT_EQ(writes[0].Query("insertDataOption"), "INSERT_ROWS") << c.name;
    for (const auto& write : writes) {
      EXPECT_EQ(write.Query("valueInputOption"), "RAW") << c.name;
    }
    EXPECT_EQ(google_.RequestsTo(Endpoint::kValuesAppend).size(), 1u) << c.name;
    // The old rows must still be on top and the new ones below in file order, with no gap or
    // overlap where one request ends and the next begins.
    EXPECT_EQ(Sheet1(), (Grid{{"a", "1"}, {"b", "2"}, {"d", "4"}, {"e", "5"}, {"f", "6"}}))
        << c.name;
  }
}

// Inserted rows push down what stands below the table. (A value anywhere in the row after the
// table would make that row part of the table, so an empty row stands between them.)
// The same when the records go in several requests, with retries or without.
TEST_F(CsvFilesE2E, AppendInsertsRows) {
  struct Case {
    std::string name, content, request_limit, retries;
    Grid want;
  };
  // The start is "a" with "note" in row 1, an empty row 2 and "below" in row 3. One inserted
  // record moves "below" to row 4, three move it to row 6, and the empty row moves along with it.
  // No failure is set up here, so allowing retries must give the same grid as forbidding them.
  const Case cases[] = {
      {"one request", "b\n", "", "0", {{"a", "", "note"}, {"b"}, {}, {"", "", "below"}}},
      {"three requests", "b\nc\nd\n", "45", "0",
       {{"a", "", "note"}, {"b"}, {"c"}, {"d"}, {}, {"", "", "below"}}},
      {"three requests, with retries", "b\nc\nd\n", "45", "5",
       {{"a", "", "note"}, {"b"}, {"c"}, {"d"}, {}, {"", "", "below"}}},
  };
  for (const Case& c : cases) {
    Reset({{"a", "", "note"}, {}, {"", "", "below"}});
    WriteCsv(c.content);
    Settings settings = {{"QUILLMARK_UPLOAD_APPEND", "1"}, {"QUILLMARK_RETRIES", c.retries}};
    if (!c.request_limit.empty()) settings.emplace_back("QUILLMARK_REQUEST_LIMIT", c.request_limit);
    // The range names column A alone, while "note" and "below" stand in the third column. The
    // expected grids show that whole rows are inserted, since the third column moves down too.
    RunResult result = Upload(kCsv, settings, "RAW", "Sheet1!A:A");
    EXPECT_EQ(result.exit_code, 0) << c.name << "\n" << result.out;
    EXPECT_EQ(Sheet1(), c.want) << c.name;
  }
}

// An explicit 0 must behave like the default: the tab is cleared, the messages include the
// clearing lines, and the old row is gone.
TEST_F(CsvFilesE2E, UploadWithoutAppendClearsAsBefore) {
  Reset({{"a", "1"}});
  WriteCsv("d,4\n");
  RunResult result = Upload(kCsv, {{"QUILLMARK_UPLOAD_APPEND", "0"}});
  EXPECT_EQ(result.exit_code, 0) << result.out;
  EXPECT_EQ(MaskAll(result.out), UploadStart(kCsv) + Cleared("Sheet1", kSheet) +
                                     Writing("Sheet1") + UploadDone(kCsv, 1));
  EXPECT_EQ(Sheet1(), (Grid{{"d", "4"}}));
  auto appends = google_.RequestsTo(Endpoint::kValuesAppend);
  ASSERT_EQ(appends.size(), 1u);
  // nullopt means that the parameter is absent, which is different from being sent with an empty
  // value.
  EXPECT_EQ(appends[0].Query("insertDataOption"), std::nullopt);
}

// ---- delimiter ----------------------------------------------------------------------------

TEST_F(CsvFilesE2E, Delimiter) {
  struct Case {
    std::string name, setting, content;
    Grid cells;
    // Kept apart from the uploaded content because the download writes its own form: the CRLF line
    // ends of the first case come back as LF.
    std::string downloaded;
  };
  // With a semicolon set, the comma is an ordinary character, so 1,50 needs no quotes, whereas a;b
  // does. A tab can be given as a backslash followed by "t" or as the character itself, and both
  // forms must work.
  const Case cases[] = {
      {"semicolon with decimal commas", ";", "name;price\r\nbolt;1,50\r\n",
       {{"name", "price"}, {"bolt", "1,50"}}, "name;price\nbolt;1,50\n"},
      {"quoting follows the semicolon", ";", "\"a;b\";\"say \"\"hi\"\"\"\n",
       {{"a;b", "say \"hi\""}}, "\"a;b\";\"say \"\"hi\"\"\"\n"},
      {"tab written as \\t", "\\t", "a\tb c\t1,2\n", {{"a", "b c", "1,2"}}, "a\tb c\t1,2\n"},
      {"tab as itself, quoted when inside a field", "\t", "\"x\ty\"\tz\n", {{"x\ty", "z"}},
       "\"x\ty\"\tz\n"},
      {"pipe", "|", "a|b\n", {{"a", "b"}}, "a|b\n"},
  };
  for (const auto& c : cases) {
    Reset();
    WriteCsv(c.content);
    // The same setting serves both directions, so the case covers splitting fields on upload as
    // well as joining and quoting them on download.
    Settings settings = {{"QUILLMARK_CSV_DELIMITER", c.setting}};
    RunResult up = Upload(kCsv, settings);
    EXPECT_EQ(up.exit_code, 0) << c.name << "\n" << up.out;
    EXPECT_EQ(Sheet1(), c.cells) << c.name;
    RunResult down = Download(settings);
    EXPECT_EQ(down.exit_code, 0) << c.name << "\n" << down.out;
    EXPECT_EQ(Downloaded(), c.downloaded) << c.name;
  }
}

// The delimiter is not worked out from the content: without the setting, each line of this file is
// one field, and the sheet gets one column.
TEST_F(CsvFilesE2E, SemicolonFileWithTheDefaultDelimiter) {
  Reset();
  WriteCsv("a;b\nc;d\n");
  RunResult result = Upload(kCsv);
  EXPECT_EQ(result.exit_code, 0) << result.out;
  EXPECT_EQ(Sheet1(), (Grid{{"a;b"}, {"c;d"}}));
}

// ---- settings refused ---------------------------------------------------------------------

TEST_F(CsvFilesE2E, UnknownSettingValuesAreRefusedBeforeAnythingIsSent) {
  struct Case {
    // The name is the environment variable itself, passed to Run as it stands, as well as the
    // label in failure messages.
    std::string name, value, message;
  };
  // The refused value is quoted back in the message, with a line feed shown as \n so the message
  // stays on one line. Values are matched by exact case: "formula" is refused although FORMULA is
  // accepted.
  const Case cases[] = {
      {"QUILLMARK_CSV_DELIMITER", "ab",
       "QUILLMARK_CSV_DELIMITER must be one ASCII character other than a double quote, CR or LF "
       "(a tab as \\t), not \"ab\""},
      {"QUILLMARK_CSV_DELIMITER", "\"",
       "QUILLMARK_CSV_DELIMITER must be one ASCII character other than a double quote, CR or LF "
       "(a tab as \\t), not \"\"\""},
      {"QUILLMARK_CSV_DELIMITER", "\n",
       "QUILLMARK_CSV_DELIMITER must be one ASCII character other than a double quote, CR or LF "
       "(a tab as \\t), not \"\\n\""},
      {"QUILLMARK_UPLOAD_APPEND", "yes", "QUILLMARK_UPLOAD_APPEND must be 1 or 0, not \"yes\""},
      {"QUILLMARK_PAD_ROWS", "true", "QUILLMARK_PAD_ROWS must be 1 or 0, not \"true\""},
      {"QUILLMARK_VALUE_RENDER", "formula",
       "QUILLMARK_VALUE_RENDER must be FORMATTED_VALUE, UNFORMATTED_VALUE or FORMULA, not "
       "\"formula\""},
      {"QUILLMARK_DATETIME_RENDER", "SERIAL",
       "QUILLMARK_DATETIME_RENDER must be SERIAL_NUMBER or FORMATTED_STRING, not \"SERIAL\""},
  };
  WriteCsv("a,b\n");
  for (const auto& c : cases) {
    // The check does not depend on the mode. A bad padding value stops an upload too, although a
    // valid one has no effect there.
    for (const std::string mode : {"upload", "download", "bet365"}) {
      Reset({{"kept"}});
      // An expired token would be renewed first: nothing may be sent, not even that.
      WriteTokenCache(work_, kToken, -std::chrono::hours(1), "1//refresh");
      RunResult result = Run({"-mode", mode, "-sheetID", kSheet, "-valueRange", "Sheet1",
                              "-csvFile", kCsv},
                             {{c.name, c.value}});
      EXPECT_EQ(result.exit_code, 1) << c.name << " " << mode;
      // The message is the entire output, so the refusal has to come before the usual opening line
      // of an upload or download.
      EXPECT_EQ(MaskAll(result.out), "<LOG>" + c.message + "\n") << c.name << " " << mode;
      EXPECT_EQ(result.err, "") << c.name << " " << mode;
      EXPECT_TRUE(google_.Requests().empty()) << c.name << " " << mode;
      EXPECT_EQ(Sheet1(), (Grid{{"kept"}})) << c.name << " " << mode;
    }
  }
  WriteTokenCache(work_, kToken, std::chrono::hours(1));
}

// ---- round trip ---------------------------------------------------------------------------

// Every test file and sample: upload, download with padded rows, upload the download: the sheet
// is as the first upload left it.
TEST_F(CsvFilesE2E, RoundTrip) {
  // This file has a double quote inside an unquoted field, which the upload refuses.
  const std::string kRefused = "location_coordinates.csv";
  std::vector<std::filesystem::path> files;
  for (const auto& folder :
       {SourceRoot() / "tests" / "testdata" / "csv-spectrum" / "csvs", SourceRoot() / "examples"}) {
    // Subfolders are not searched. A folder that does not exist makes the iterator throw, which
    // fails the test.
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      if (entry.path().extension() == ".csv") files.push_back(entry.path());
    }
  }
  // Directory order is unspecified; sorting makes the files run in the same order everywhere.
  std::sort(files.begin(), files.end());
  // Without a minimum, a folder with few or no files would let the loop below pass while testing
  // next to nothing.
  ASSERT_GE(files.size(), 14u) << "test files missing under " << SourceRoot();
  for (const auto& file : files) {
    const std::string name = file.filename().string();
    // The old row serves two checks: it must survive a refused file, and it must be gone after an
    // accepted one.
    Reset({{"old", "values"}});
    RunResult first = Upload(file.string());
    if (name == kRefused) {
      EXPECT_EQ(first.exit_code, 1) << name;
      EXPECT_EQ(Sheet1(), (Grid{{"old", "values"}})) << name;
      continue;
    }
    ASSERT_EQ(first.exit_code, 0) << name << "\n" << first.out;
    // Keeps a copy of the grid, because the second upload below replaces the sheet it is compared
    // with.
    const Grid uploaded = Sheet1();
    ASSERT_FALSE(uploaded.empty()) << name;

    // Padding keeps empty rows in the file, even in a sheet of one column. The added empty fields
    // must not show up after the next upload; the comparison below fails if they do.
    RunResult down = Download({{"QUILLMARK_PAD_ROWS", "1"}});
    ASSERT_EQ(down.exit_code, 0) << name << "\n" << down.out;
    RunResult again = Upload(kOut);
    ASSERT_EQ(again.exit_code, 0) << name << "\n" << again.out;
    EXPECT_EQ(Sheet1(), uploaded) << name << "\n" << Downloaded();

    // The same with typed values and formulas carried across.
    Reset();
    ASSERT_EQ(Upload(file.string(), {}, "USER_ENTERED").exit_code, 0) << name;
    // FORMULA returns the stored values and formulas instead of their display text, so nothing is
    // lost to formatting on the way through the file.
    const Settings formulas = {{"QUILLMARK_PAD_ROWS", "1"}, {"QUILLMARK_VALUE_RENDER", "FORMULA"}};
    ASSERT_EQ(Download(formulas).exit_code, 0) << name;
    const std::string first_download = Downloaded();
    ASSERT_EQ(Upload(kOut, {}, "USER_ENTERED").exit_code, 0) << name;
    ASSERT_EQ(Download(formulas).exit_code, 0) << name;
    // Two downloads are compared, not the download with the source file, because typing already
    // changes spellings the first time: 007 turns into 7. From then on, another upload and
    // download must change nothing.
    EXPECT_EQ(Downloaded(), first_download) << name;
  }
}

// A one-column sheet with an empty row in between: the padded download keeps the row.
TEST_F(CsvFilesE2E, RoundTripKeepsEmptyRowsOfOneColumn) {
  Reset({{"a"}, {}, {"b"}});
  RunResult down = Download({{"QUILLMARK_PAD_ROWS", "1"}});
  ASSERT_EQ(down.exit_code, 0) << down.out;
  // Four unrelated rows, one more than the file holds, so a row left over from before the upload
  // would show. The downloaded file is not touched by this call.
  Reset({{"x"}, {"y"}, {"z"}, {"w"}});
  RunResult up = Upload(kOut);
  ASSERT_EQ(up.exit_code, 0) << up.out;
  // The middle line of the file is a quoted empty field. It takes up row 2, so "b" stays in row 3,
  // and the row reads back as empty instead of holding an empty cell.
  EXPECT_EQ(Sheet1(), (Grid{{"a"}, {}, {"b"}}));
}

}  // namespace
}  // namespace e2e
