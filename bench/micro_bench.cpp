// Throughput of the per-byte loops behind the upload and the download, on a 10 MB CSV document
// made here (fixed seed) with the same mix of text as bench/gen_csv.py: quoted fields, commas
// and doubled quotes inside quotes, embedded line ends, multibyte UTF-8.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>

#include "platform/csv.h"
#include "platform/http.h"
#include "platform/json.h"
#include "platform/sheets.h"

namespace quillmark {
namespace {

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
        rng() % 2 ? pick(kNames) + ", " + pick(kNames).substr(0, 1) : pick(kNames),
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

}  // namespace
}  // namespace quillmark

BENCHMARK_MAIN();
