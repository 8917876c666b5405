// End-to-end, slow: many uploads (in one request and split) and downloads against a fake
// service that fails a seeded share of requests at random, before or after carrying them out.
// Every run must end with the sheet (or the file) as a run without faults leaves it, or stop
// with the exact count of records in the sheet; no record may ever be written twice. The test
// prints its figures: runs, faults played, retries, records written twice.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "e2e_harness.h"
#include "fake_google/fake_google.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace e2e {
namespace {

constexpr char kToken[] = "ya29.chaos-e2e-token";
constexpr char kSheet[] = "chaos-sheet";
constexpr char kCsv[] = "data.csv";
// The first runs retry as by default through a quarter of requests failing; the later ones,
// with one retry through half failing, often stop, and must then give exact counts.
constexpr int kRuns = 360;
constexpr int kPatientRuns = 240;
// Each part of a split upload holds about five records.
constexpr size_t kSplitLimit = 130;


class ChaosE2E : public E2ETest {
 protected:
  RunResult Run(FakeGoogle& google, std::vector<std::string> args, std::optional<size_t> limit,
                int retries) const {
    RunOptions options = OptionsFor(std::move(args), google);
    options.env.emplace_back("QUILLMARK_RETRIES", std::to_string(retries));
    options.env.emplace_back("QUILLMARK_TEST_RETRY_SCALE", "0.0005");
    if (limit) options.env.emplace_back("QUILLMARK_REQUEST_LIMIT", std::to_string(*limit));
    return RunChecked(options);
  }
};

TEST_F(ChaosE2E, SeededFaultsNeverWriteARecordTwice) {
  const int kRecords = 30;
  WriteFile(work_.File(kCsv), Records(kRecords));
  const Grid want = RecordsGrid(kRecords);
  const Grid old_grid = {{"old", "values"}, {"second", "old row"}};
  const std::string old_csv = "old,values\nsecond,old row\n";
  const std::regex count_line(
      R"(<LOG>(\d+)(?: or (\d+))? of (\d+) records were written( before the failure|: the range was cleared and nothing was written;).*\n)");

  // The output of each kind of run without faults, to compare with.
  std::map<std::string, std::string> clean_out;
  int runs = 0, faults = 0, retries = 0, completed = 0, stopped = 0, twice = 0, unchecked = 0;
  std::map<std::string, int> fault_kinds;
  for (int seed = 1; seed <= kRuns; ++seed) {
    std::string kind = seed % 3 == 0 ? "download" : seed % 3 == 1 ? "upload" : "split upload";
    SCOPED_TRACE(kind + ", seed " + std::to_string(seed));
    FakeGoogle google;
    ASSERT_TRUE(google.Start());
    google.AddAccessToken(kToken);
    google.AddSpreadsheet(kSheet, {"Sheet1"});
    WriteTokenCache(work_, kToken, std::chrono::hours(1));
    std::string target = work_.File("out.csv");
    std::vector<std::string> args =
        kind == "download"
            ? std::vector<std::string>{"-mode", "download", "-sheetID", kSheet, "-valueRange",
                                       "Sheet1", "-csvFile", target}
            : std::vector<std::string>{"-mode", "upload", "-sheetID", kSheet, "-valueRange",
                                       "Sheet1", "-csvFile", kCsv};
    std::optional<size_t> limit =
        kind == "split upload" ? std::optional<size_t>(kSplitLimit) : std::nullopt;
    if (!clean_out.contains(kind)) {
      google.SetGrid(kSheet, "Sheet1", kind == "download" ? want : old_grid);
      RunResult clean = Run(google, args, limit, 5);
      ASSERT_EQ(clean.exit_code, 0) << clean.out;
      clean_out[kind] = MaskAll(clean.out);
    }
    google.SetGrid(kSheet, "Sheet1", kind == "download" ? want : old_grid);
    WriteFile(target, old_csv);
    google.ClearRequests();
    bool patient = seed <= kPatientRuns;
    google.SetFlaky(patient ? 0.25 : 0.5, static_cast<uint64_t>(seed));
    RunResult result = Run(google, args, limit, patient ? 5 : 1);
    google.SetFlaky(0, 0);
    ++runs;
    for (const auto& request : google.Requests()) {
      if (request.fault.empty()) continue;
      ++faults;
      ++fault_kinds[request.fault];
    }
    std::istringstream err(result.err);
    for (std::string line; std::getline(err, line);) {
      EXPECT_TRUE(line.starts_with("retry ")) << line;
      ++retries;
    }
    const Grid sheet = google.GetGrid(kSheet, "Sheet1").value_or(Grid{});
    // No record stands twice in the sheet.
    std::map<std::string, int> seen;
    for (const auto& row : sheet) {
      if (!row.empty() && ++seen[row[0]] == 2) ++twice;
    }
    if (result.exit_code == 0) {
      ++completed;
      EXPECT_EQ(MaskAll(result.out), clean_out[kind]);
      if (kind == "download") {
        EXPECT_EQ(ReadFile(target), Records(kRecords));
      } else {
        EXPECT_EQ(sheet, want);
      }
      continue;
    }
    ++stopped;
    EXPECT_EQ(result.exit_code, 1) << result.out << result.err;
    if (kind == "download") {
      // A failed download leaves the earlier file as it was.
      EXPECT_EQ(ReadFile(target), old_csv);
      continue;
    }
    // A stop after the clear states how many records are in the sheet, and they are the first
    // ones of the file; a stop before the clear left the sheet as it was.
    std::smatch match;
    std::string out = MaskAll(result.out);
    if (std::regex_search(out, match, count_line)) {
      int written = std::stoi(match[1]);
      EXPECT_EQ(std::stoi(match[3]), kRecords);
      if (match[2].matched) {
        // The last part's landing could not be checked: the sheet holds one of the two counts.
        ++unchecked;
        int or_written = std::stoi(match[2]);
        EXPECT_TRUE(sheet == RecordsGrid(written) || sheet == RecordsGrid(or_written)) << out;
      } else {
        EXPECT_EQ(sheet, RecordsGrid(written)) << out;
      }
    } else {
      EXPECT_THAT(out, ::testing::HasSubstr("err clearing values in spread sheet:")) << out;
    }
  }
  EXPECT_EQ(twice, 0);
  EXPECT_GE(runs, 200);
  std::string kinds;
  for (const auto& [name, count] : fault_kinds) kinds += " " + name + ": " + std::to_string(count) + ";";
  std::cout << "chaos: " << runs << " runs, " << faults << " faults played (" << kinds
            << " ), " << retries << " retries, " << completed << " completed, " << stopped
            << " stopped (" << unchecked << " of them with a last part that could not be checked), "
            << twice << " records written twice\n";
  RecordProperty("runs", runs);
  RecordProperty("faults", faults);
  RecordProperty("retries", retries);
  RecordProperty("written_twice", twice);
}

}  // namespace
}  // namespace e2e
