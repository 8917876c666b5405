// End-to-end, slow: many uploads (in one request and split, into a range beside other data,
// with formulas whose result is empty) and downloads against a fake service that fails a
// seeded share of requests at random, before or after carrying them out, some landing late.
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
#include <thread>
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
    // Waits a hundredth as long: the service's 180 seconds take 1.8 s, longer than the second
    // within which the fake's late writes land.
    options.env.emplace_back("QUILLMARK_TEST_RETRY_SCALE", "0.01");
    if (limit) options.env.emplace_back("QUILLMARK_REQUEST_LIMIT", std::to_string(*limit));
    return RunChecked(options);
  }
};

// One kind of run: its range, request limit, value input option, file and sheet before.
struct RunKind {
  std::string name;
  std::string range;
  std::optional<size_t> limit;
  std::string input_option;
  bool download = false;
  bool beside_notes = false;
  bool formulas = false;
};

// Records as the file holds them; with formulas every fourth record's second field is a formula
// whose result is empty.
Grid ChaosRecords(int count, bool formulas) {
  Grid grid = RecordsGrid(count);
  if (formulas) {
    for (size_t i = 3; i < grid.size(); i += 4) grid[i][1] = "=T(0)";
  }
  return grid;
}

std::string CsvOf(const Grid& grid) {
  std::string csv;
  for (const auto& row : grid) csv += row[0] + "," + row[1] + "\n";
  return csv;
}

// Notes in A:B of the first rows, beside an upload into C:D.
Grid Notes() {
  Grid notes;
  for (int i = 1; i <= 12; ++i) notes.push_back({"note" + std::to_string(i), "n"});
  return notes;
}

// The sheet after the first `count` records of a run of this kind landed.
Grid SheetWith(const RunKind& kind, const Grid& records, int count) {
  Grid rows(records.begin(), records.begin() + count);
  if (!kind.beside_notes) return rows;
  Grid sheet = Notes();
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i >= sheet.size()) sheet.push_back({"", ""});
    sheet[i].push_back(rows[i][0]);
    sheet[i].push_back(rows[i][1]);
  }
  return sheet;
}

TEST_F(ChaosE2E, SeededFaultsNeverWriteARecordTwice) {
  const int kRecords = 30;
  const Grid old_grid = {{"old", "values"}, {"second", "old row"}};
  const std::string old_csv = "old,values\nsecond,old row\n";
  const std::regex count_line(
      R"(<LOG>(\d+)(?: or (\d+))? of (\d+) records were written( before the failure|: the range was cleared and nothing was written;).*\n)");
  const RunKind kinds[] = {
      {"download", "Sheet1", std::nullopt, "RAW", true},
      {"upload", "Sheet1", std::nullopt, "RAW"},
      {"split upload", "Sheet1", kSplitLimit, "RAW"},
      {"split upload beside notes", "Sheet1!C:D", kSplitLimit, "RAW", false, true},
      {"split upload with formulas", "Sheet1", kSplitLimit, "USER_ENTERED", false, false, true},
  };

  // The output of each kind of run without faults, to compare with.
  std::map<std::string, std::string> clean_out;
  int runs = 0, faults = 0, retries = 0, completed = 0, stopped = 0, twice = 0, unchecked = 0;
  int late = 0, misplaced = 0;
  std::map<std::string, int> fault_kinds;
  for (int seed = 1; seed <= kRuns; ++seed) {
    const RunKind& kind = kinds[static_cast<size_t>(seed) % std::size(kinds)];
    SCOPED_TRACE(kind.name + ", seed " + std::to_string(seed));
    const Grid records = ChaosRecords(kRecords, kind.formulas);
    WriteFile(work_.File(kCsv), CsvOf(records));
    const Grid want = SheetWith(kind, records, kRecords);
    const Grid before = kind.download ? records : kind.beside_notes ? Notes() : old_grid;
    FakeGoogle google;
    ASSERT_TRUE(google.Start());
    google.AddAccessToken(kToken);
    google.AddSpreadsheet(kSheet, {"Sheet1"});
    WriteTokenCache(work_, kToken, std::chrono::hours(1));
    std::string target = work_.File("out.csv");
    std::vector<std::string> args =
        kind.download
            ? std::vector<std::string>{"-mode", "download", "-sheetID", kSheet, "-valueRange",
                                       kind.range, "-csvFile", target}
            : std::vector<std::string>{"-mode", "upload", "-sheetID", kSheet, "-valueRange",
                                       kind.range, "-csvFile", kCsv, "-valueInputOption",
                                       kind.input_option};
    if (!clean_out.contains(kind.name)) {
      google.SetGrid(kSheet, "Sheet1", before);
      RunResult clean = Run(google, args, kind.limit, 5);
      ASSERT_EQ(clean.exit_code, 0) << clean.out;
      clean_out[kind.name] = MaskAll(clean.out);
      if (!kind.download) {
        ASSERT_EQ(google.GetGrid(kSheet, "Sheet1").value_or(Grid{}), want);
      }
    }
    google.SetGrid(kSheet, "Sheet1", before);
    WriteFile(target, old_csv);
    google.ClearRequests();
    bool patient = seed <= kPatientRuns;
    google.SetFlaky(patient ? 0.25 : 0.5, static_cast<uint64_t>(seed));
    // A third of the writes whose connection is lost land up to a second later.
    google.SetLateLandings(33, 1);
    RunResult result = Run(google, args, kind.limit, patient ? 5 : 1);
    google.SetFlaky(0, 0);
    ++runs;
    bool landing_late = false;
    for (const auto& request : google.Requests()) {
      if (request.fault.empty()) continue;
      ++faults;
      ++fault_kinds[request.fault];
      if (request.fault.find("landed") != std::string::npos) {
        ++late;
        landing_late = true;
      }
    }
    std::istringstream err(result.err);
    for (std::string line; std::getline(err, line);) {
      EXPECT_TRUE(line.starts_with("retry ")) << line;
      ++retries;
    }
    // Whatever may still land has landed after a second.
    if (landing_late) std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    const Grid sheet = google.GetGrid(kSheet, "Sheet1").value_or(Grid{});
    // No record stands twice in the sheet.
    std::map<std::string, int> seen;
    for (const auto& row : sheet) {
      for (const auto& cell : row) {
        if (cell.size() == 4 && cell[0] == 'r' && ++seen[cell] == 2) ++twice;
      }
    }
    if (result.exit_code == 0) {
      ++completed;
      EXPECT_EQ(MaskAll(result.out), clean_out[kind.name]);
      if (kind.download) {
        EXPECT_EQ(ReadFile(target), CsvOf(records));
      } else {
        EXPECT_EQ(sheet, want);
        if (sheet != want) ++misplaced;
      }
      continue;
    }
    ++stopped;
    EXPECT_EQ(result.exit_code, 1) << result.out << result.err;
    if (kind.download) {
      // A failed download leaves the earlier file as it was.
      EXPECT_EQ(ReadFile(target), old_csv);
      continue;
    }
    // A stop after the clear states how many records are in the sheet, and they are the first
    // ones of the file, in their places; a stop before the clear left the sheet as it was.
    std::smatch match;
    std::string out = MaskAll(result.out);
    if (std::regex_search(out, match, count_line)) {
      int written = std::stoi(match[1]);
      EXPECT_EQ(std::stoi(match[3]), kRecords);
      if (match[2].matched) {
        // The last part's fate could not be settled: the sheet holds one of the two counts.
        ++unchecked;
        int or_written = std::stoi(match[2]);
        bool either = sheet == SheetWith(kind, records, written) ||
                      sheet == SheetWith(kind, records, or_written);
        EXPECT_TRUE(either) << out;
        if (!either) ++misplaced;
      } else {
        EXPECT_EQ(sheet, SheetWith(kind, records, written)) << out;
        if (sheet != SheetWith(kind, records, written)) ++misplaced;
      }
    } else {
      EXPECT_THAT(out, ::testing::HasSubstr("err clearing values in spread sheet:")) << out;
    }
  }
  EXPECT_EQ(twice, 0);
  EXPECT_EQ(misplaced, 0);
  EXPECT_GE(runs, 200);
  std::string kinds_text;
  for (const auto& [name, count] : fault_kinds) {
    kinds_text += " " + name + ": " + std::to_string(count) + ";";
  }
  std::cout << "chaos: " << runs << " runs, " << faults << " faults played (" << kinds_text
            << " ), " << late << " late landings, " << retries << " retries, " << completed
            << " completed, " << stopped << " stopped (" << unchecked
            << " of them with a last part whose fate was open), " << twice
            << " records written twice, " << misplaced << " runs with records misplaced\n";
  RecordProperty("runs", runs);
  RecordProperty("faults", faults);
  RecordProperty("late_landings", late);
  RecordProperty("retries", retries);
  RecordProperty("written_twice", twice);
  RecordProperty("misplaced", misplaced);
}

}  // namespace
}  // namespace e2e
