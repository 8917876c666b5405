// Throughput of the per-byte loops behind the upload and the download, on a 10 MB CSV document
// made here (fixed seed) with the same mix of text as bench/gen_csv.py: quoted fields, commas
// and doubled quotes inside quotes, embedded line ends, multibyte UTF-8.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <simdjson.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "app/csv_part_body.h"
#include "app/csv_upload_parts.h"
#include "google/sheets.h"
#include "google/values_json.h"
#include "google/write_plan.h"
#include "platform/csv.h"
#include "platform/http.h"
#include "platform/json.h"

namespace quillmark {
namespace {

using google::AppendBodyReader;
using google::PlanWrites;
using google::RowSource;
using google::SheetsService;
using google::ValueSink;

constexpr size_t kDocumentBytes = 10'000'000;

constexpr std::string_view kWords[] = {
    "alpha",   "bravo", "invoice", "ledger", "settled", "refund &", "café",  "naïve", "Zürich",
    "Привет",  "мир",   "日本語",  "東京",   "中文字符", "서울",     "😀",    "€",     "Łódź",
    "Ελληνικά"};
constexpr std::string_view kNames[] = {"Smith", "Müller", "García", "Tanaka", "Ольга"};

std::string Quoted(std::string_view cell) {
  if (cell.find_first_of(",\"\n") == std::string_view::npos) return std::string(cell);
  std::string out = "\"";
  for (char c : cell) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// The first character of UTF-8 text, all of its bytes.
std::string FirstCharacter(const std::string& text) {
  auto lead = static_cast<unsigned char>(text[0]);
  size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  return text.substr(0, length);
}

std::string MakeDocument() {
  std::mt19937 rng(20240601);
  auto pick = [&](auto& list) { return std::string(list[rng() % std::size(list)]); };
  std::string out;
  out.reserve(kDocumentBytes + 1024);
  for (int row = 1; out.size() < kDocumentBytes; ++row) {
    std::string cells[10] = {
        std::to_string(row),
        pick(kWords) + " " + pick(kWords),
        std::to_string(rng() % 100000) + "." + std::to_string(10 + rng() % 90),
        "2024-0" + std::to_string(1 + rng() % 9) + "-1" + std::to_string(rng() % 10),
        pick(kWords),
        rng() % 2 ? pick(kNames) + ", " + FirstCharacter(pick(kNames)) : pick(kNames),
        rng() % 3 == 0 ? "say \"" + pick(kWords) + "\"" : pick(kWords),
        rng() % 7 == 0 ? pick(kWords) + "\n" + pick(kWords) : pick(kWords),
        std::to_string(rng() % 1000000),
        "QX-" + std::to_string(rng() % 1000000)};
    for (int i = 0; i < 10; ++i) {
      if (i > 0) out.push_back(',');
      out += Quoted(cells[i]);
    }
    out.push_back('\n');
  }
  return out;
}

const std::string& Document() {
  static const std::string document = MakeDocument();
  return document;
}

const CsvTable& Table() {
  static const CsvTable table = [] {
    auto parsed = ReadCsv(Document());
    if (!parsed) {
      std::fprintf(stderr, "micro_bench: %s\n", parsed.error().message.c_str());
      std::abort();
    }
    return std::move(*parsed);
  }();
  return table;
}

// The values answer the service would send for the table.
std::string ValuesAnswer() {
  const CsvTable& table = Table();
  std::string out = "{\"range\":\"Sheet1!A1:J\",\"majorDimension\":\"ROWS\",\"values\":[";
  for (size_t r = 0; r < table.record_count(); ++r) {
    if (r > 0) out.push_back(',');
    out.push_back('[');
    for (size_t f = 0; f < table.fields_per_record(); ++f) {
      if (f > 0) out.push_back(',');
      AppendJsonString(out, table.Field(r, f));
    }
    out.push_back(']');
  }
  out += "]}";
  return out;
}

// Answers every request with the same values answer.
class CannedHttpClient : public HttpClient {
 public:
  explicit CannedHttpClient(std::string body) : body_(std::move(body)) {}
  Result<HttpResponse> Do(HttpRequest) override {
    return HttpResponse{200, "200 OK", "application/json; charset=UTF-8", body_};
  }

 private:
  std::string body_;
};

class CountingSink : public ValueSink {
 public:
  Status Cell(std::string_view text) override {
    bytes += text.size();
    return {};
  }
  Status EndRow() override { return {}; }
  Status Restart() override {
    bytes = 0;
    return {};
  }
  size_t bytes = 0;
};

void BM_ReadCsv(benchmark::State& state) {
  const std::string& document = Document();
  for (auto _ : state) {
    state.PauseTiming();
    std::string copy = document;
    state.ResumeTiming();
    auto table = ReadCsv(std::move(copy));
    benchmark::DoNotOptimize(table);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * document.size()));
}
BENCHMARK(BM_ReadCsv)->Unit(benchmark::kMillisecond);

void BM_AppendJsonString(benchmark::State& state) {
  const CsvTable& table = Table();
  std::string out;
  out.reserve(table.field_bytes() * 2);
  for (auto _ : state) {
    out.clear();
    for (size_t i = 0; i < table.field_count(); ++i) AppendJsonString(out, table.FieldAt(i));
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * table.field_bytes()));
}
BENCHMARK(BM_AppendJsonString)->Unit(benchmark::kMillisecond);

void BM_CsvWriter(benchmark::State& state) {
  const CsvTable& table = Table();
  int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  for (auto _ : state) {
    CsvWriter writer(fd, "/dev/null");
    for (size_t r = 0; r < table.record_count(); ++r) {
      for (size_t f = 0; f < table.fields_per_record(); ++f) {
        benchmark::DoNotOptimize(writer.WriteField(table.Field(r, f)));
      }
      benchmark::DoNotOptimize(writer.EndRecord());
    }
    benchmark::DoNotOptimize(writer.Flush());
  }
  ::close(fd);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Document().size()));
}
BENCHMARK(BM_CsvWriter)->Unit(benchmark::kMillisecond);

// The download's decoding: a values answer handed to a sink, as the download does it (the
// client's copy of the answer included).
void BM_StreamValues(benchmark::State& state) {
  CannedHttpClient client(ValuesAnswer());
  SheetsService service(client, "http://127.0.0.1/");
  size_t answer_bytes = client.Do(HttpRequest{})->body.size();
  for (auto _ : state) {
    CountingSink sink;
    auto status = service.StreamValues("sandbox", "Sheet1", sink);
    if (!status) state.SkipWithError(status.error().message.c_str());
    benchmark::DoNotOptimize(sink.bytes);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * answer_bytes));
}
BENCHMARK(BM_StreamValues)->Unit(benchmark::kMillisecond);

// The table's records as append rows, read in place, as the upload reads a parsed CSV file.
// With `hints`, the source says what the upload's source says of a valid UTF-8 file: every cell
// is valid UTF-8 and the cells lie back to back; without, the body checks every cell itself.
class TableRows : public RowSource {
 public:
  TableRows(const CsvTable& table, bool hints)
      : table_(table),
        hints_(hints && simdjson::validate_utf8(table.FieldAt(0).data(), table.field_bytes())) {}
  size_t row_count() const override { return table_.record_count(); }
  void Row(size_t row, std::vector<std::string_view>& cells) const override {
    cells.resize(table_.fields_per_record());
    for (size_t i = 0; i < cells.size(); ++i) cells[i] = table_.Field(row, i);
  }
  bool all_valid_utf8() const override { return hints_; }
  std::string_view packed_cells() const override {
    if (!hints_ || table_.field_count() == 0) return {};
    return std::string_view(table_.FieldAt(0).data(), table_.field_bytes());
  }

 private:
  const CsvTable& table_;
  bool hints_;
};

// The reference: the body written into one string, each cell through AppendJsonString, with no
// hints taken from the source.
std::string PlainAppendBody(const RowSource& rows, size_t size) {
  std::string body;
  body.reserve(size);
  body += "{\"majorDimension\":\"ROWS\"";
  std::vector<std::string_view> cells;
  if (rows.row_count() > 0) body += ",\"values\":[";
  for (size_t r = 0; r < rows.row_count(); ++r) {
    if (r > 0) body.push_back(',');
    body.push_back('[');
    rows.Row(r, cells);
    for (size_t c = 0; c < cells.size(); ++c) {
      if (c > 0) body.push_back(',');
      AppendJsonString(body, cells[c]);
    }
    body.push_back(']');
  }
  if (rows.row_count() > 0) body.push_back(']');
  body.push_back('}');
  return body;
}

// What an upload of the table in one request costs before the network: the plan (every row's
// size) and the body, handed over in the pieces the HTTP client asks for (512 KiB). Arg 0: the
// body streamed by AppendBodyReader (1) or written whole into one string (0); arg 1: the source
// gives its layout hints (1) or not (0).
void BM_AppendUpload(benchmark::State& state) {
  const CsvTable& table = Table();
  const bool streamed = state.range(0) != 0;
  TableRows rows(table, state.range(1) != 0);
  std::vector<char> buffer(512 * 1024);
  size_t body_bytes = 0;
  for (auto _ : state) {
    auto plan = PlanWrites(rows, std::numeric_limits<size_t>::max());
    if (!plan) state.SkipWithError("plan failed");
    body_bytes = plan->body_bytes;
    size_t sent = 0;
    if (streamed) {
      auto reader = AppendBodyReader(rows);
      while (size_t n = reader(buffer.data(), buffer.size())) sent += n;
    } else {
      std::string body = PlainAppendBody(rows, plan->body_bytes);
      for (size_t at = 0; at < body.size(); at += buffer.size()) {
        size_t n = std::min(buffer.size(), body.size() - at);
        std::memcpy(buffer.data(), body.data() + at, n);
        sent += n;
      }
    }
    if (sent != body_bytes) state.SkipWithError("body size differs from the plan");
    if (state.range(1) != 0 && !rows.all_valid_utf8()) state.SkipWithError("no hints given");
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body_bytes));
}
BENCHMARK(BM_AppendUpload)
    ->ArgNames({"streamed", "hints"})
    ->Args({1, 1})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Args({0, 0})
    ->Unit(benchmark::kMillisecond);

// The bytes of `document` as a file would give them, copied out as they are asked for.
CsvByteSource BytesOf(const std::string& document) {
  return [&document, at = size_t{0}](char* buffer, size_t capacity) mutable -> Result<size_t> {
    size_t n = std::min(capacity, document.size() - at);
    std::memcpy(buffer, document.data() + at, n);
    at += n;
    return n;
  };
}

// The upload's first reading of a file: every record checked and sized and the requests planned
// with the default budget, the bytes fingerprinted, through the window a file is read with.
void BM_PlanCsvUpload(benchmark::State& state) {
  const std::string& document = Document();
  size_t parts = 0;
  for (auto _ : state) {
    auto plan = app::PlanCsvUpload(BytesOf(document), {}, google::kDefaultRequestBudget);
    if (!plan) state.SkipWithError("plan failed");
    parts = plan->plan.parts.size();
  }
  state.counters["parts"] = static_cast<double>(parts);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * document.size()));
}
BENCHMARK(BM_PlanCsvUpload)->Unit(benchmark::kMillisecond);

// The upload's second reading: each part's body written from its records' bytes into the
// pieces the HTTP client asks for.
void BM_CsvPartBody(benchmark::State& state) {
  const std::string& document = Document();
  auto plan = app::PlanCsvUpload(BytesOf(document), {}, google::kDefaultRequestBudget);
  if (!plan) {
    state.SkipWithError("plan failed");
    return;
  }
  std::vector<char> buffer(512 * 1024);
  for (auto _ : state) {
    size_t sent = 0;
    for (size_t i = 0; i < plan->parts.size(); ++i) {
      const app::CsvPartBytes& bytes = plan->parts[i];
      app::CsvPartRows rows(document.substr(bytes.begin, bytes.size), 0, bytes.size, ',',
                            plan->plan.parts[i].row_count, plan->plan.widest_row);
      auto reader = rows.OwnBodyReader();
      while (size_t n = reader(buffer.data(), buffer.size())) sent += n;
    }
    if (sent != plan->plan.body_bytes) state.SkipWithError("body size differs from the plan");
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * document.size()));
}
BENCHMARK(BM_CsvPartBody)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quillmark

BENCHMARK_MAIN();
