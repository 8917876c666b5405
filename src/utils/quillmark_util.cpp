#include "utils/quillmark_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <simdjson.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "platform/csv.h"
#include "platform/json.h"
#include "platform/log.h"
#include "platform/random.h"
#include "platform/text.h"
#include "utils/helper.h"
#include "utils/parser.h"

namespace quillmark::utils {
namespace {

constexpr std::string_view kAuthPrompt =
    "Go to the following link in your browser then type the authorization code: \n";

// ---- files ----

Result<std::string> ReadWholeFile(std::string_view path) {
  std::string name(path);
  int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(StrCat("open ", path, ": ", ErrnoText(errno)));
  struct stat info {};
  std::string data;
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
    data.reserve(static_cast<size_t>(info.st_size) + 64);
  }
  char chunk[1 << 16];
  for (;;) {
    if (data.capacity() > data.size()) {
      // Read straight into the reserved room.
      size_t old_size = data.size();
      size_t room = data.capacity() - old_size;
      data.resize(data.capacity());
      ssize_t n = ::read(fd, data.data() + old_size, room);
      if (n < 0 && errno == EINTR) {
        data.resize(old_size);
        continue;
      }
      if (n < 0) {
        int err = errno;
        ::close(fd);
        return Fail(StrCat("read ", path, ": ", ErrnoText(err)));
      }
      data.resize(old_size + static_cast<size_t>(n));
      if (n == 0) break;
      continue;
    }
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return Fail(StrCat("read ", path, ": ", ErrnoText(err)));
    }
    if (n == 0) break;
    data.append(chunk, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

Status WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoText(errno));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// ---- token cache file ----

// The first JSON value of `text` (objects and arrays balanced, strings skipped), or the whole
// text when no complete value stands at its start; anything after that value is ignored.
std::string_view FirstJsonValue(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' ||
                             text[i] == '\r')) {
    ++i;
  }
  if (i == text.size() || (text[i] != '{' && text[i] != '[')) return text;
  int depth = 0;
  bool in_string = false;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (--depth == 0) return text.substr(0, i + 1);
    }
  }
  return text;
}

}  // namespace

Status DecodeTokenFile(std::string_view text, OAuthToken& token) {
  std::string_view value_text = FirstJsonValue(text);
  simdjson::dom::parser parser;
  simdjson::dom::element document;
  if (auto code = parser.parse(value_text.data(), value_text.size()).get(document); code) {
    return Fail(StrCat("json: ", simdjson::error_message(code)));
  }
  simdjson::dom::object object;
  if (document.get_object().get(object) != simdjson::SUCCESS) {
    return Fail("json: cannot unmarshal a value that is not an object into a token");
  }
  Status first_fault;
  auto remember = [&first_fault](std::string message) {
    if (first_fault) first_fault = Fail(std::move(message));
  };
  for (auto [key, value] : object) {
    std::string* field = nullptr;
    if (key == "access_token") field = &token.access_token;
    if (key == "token_type") field = &token.token_type;
    if (key == "refresh_token") field = &token.refresh_token;
    if (field != nullptr) {
      std::string_view s;
      if (value.is_null()) continue;
      if (value.get_string().get(s) != simdjson::SUCCESS) {
        remember(StrCat("json: cannot unmarshal a non-string into token field ", key));
        continue;
      }
      *field = std::string(s);
    } else if (key == "expiry") {
      if (value.is_null()) continue;
      std::string_view s;
      if (value.get_string().get(s) != simdjson::SUCCESS) {
        remember("json: cannot unmarshal a non-string into token field expiry");
        continue;
      }
      auto expiry = ParseRfc3339(s);
      if (!expiry) {
        remember(expiry.error().message);
        continue;
      }
      token.expiry = *expiry;
    }
  }
  return first_fault;
}

namespace {

// A fresh random state for the authorization address: 128 bits as hexadecimal digits.
std::string NewOAuthState() {
  unsigned char bytes[16];
  if (Status random = SecureRandom(bytes, sizeof bytes); !random) {
    log::Fatal(StrCat("Unable to retrieve token from web: cannot make a random state: ",
                      random.error().message));
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string state;
  for (unsigned char b : bytes) {
    state.push_back(kHex[b >> 4]);
    state.push_back(kHex[b & 15]);
  }
  return state;
}

// True when `pasted` carries the query parameter state=`state` exactly.
bool CarriesState(std::string_view pasted, std::string_view state) {
  constexpr std::string_view kKey = "state=";
  for (size_t at = pasted.find(kKey); at != std::string_view::npos;
       at = pasted.find(kKey, at + 1)) {
    if (at > 0 && pasted[at - 1] != '?' && pasted[at - 1] != '&') continue;
    size_t begin = at + kKey.size();
    size_t end = pasted.find_first_of("&#", begin);
    std::string_view value = pasted.substr(begin, end == std::string_view::npos ? end : end - begin);
    if (value == state) return true;
  }
  return false;
}

std::unique_ptr<AuthorizedHttpClient> getAPIClient(const OAuthClientConfig& config,
                                                   TokenEndpoint& endpoint, Runtime& runtime) {
  auto token = tokenFromFile(kTokenCachePath, runtime.clock);
  if (!token) {
    token = getTokenFromWeb(config, endpoint, runtime);
    saveToken(kTokenCachePath, *token);
  }
  return std::make_unique<AuthorizedHttpClient>(runtime.http, endpoint, runtime.clock, config,
                                                *token);
}

// ---- CSV transfer ----

// The records of a parsed CSV file as append rows, read in place.
class CsvRows : public RowSource {
 public:
  explicit CsvRows(const CsvTable& table) : table_(table), valid_utf8_(AllFieldsValidUtf8(table)) {}
  bool all_valid_utf8() const override { return valid_utf8_; }
  std::string_view packed_cells() const override {
    if (table_.field_count() == 0) return {};
    return std::string_view(table_.FieldAt(0).data(), table_.field_bytes());
  }
  size_t row_count() const override { return table_.record_count(); }
  void Row(size_t row, std::vector<std::string_view>& cells) const override {
    size_t count = table_.fields_per_record();
    cells.resize(count);
    for (size_t i = 0; i < count; ++i) cells[i] = table_.Field(row, i);
  }

 private:
  // The fields lie back to back in one buffer. When the whole buffer is valid UTF-8 and no field
  // starts with a continuation byte, every field boundary is a character boundary, so every
  // field is valid UTF-8 by itself.
  static bool AllFieldsValidUtf8(const CsvTable& table) {
    if (table.field_count() == 0) return true;
    const char* start = table.FieldAt(0).data();
    if (!simdjson::validate_utf8(start, table.field_bytes())) return false;
    for (size_t i = 0; i < table.field_count(); ++i) {
      std::string_view field = table.FieldAt(i);
      if (!field.empty() && (static_cast<unsigned char>(field[0]) & 0xC0) == 0x80) return false;
    }
    return true;
  }

  const CsvTable& table_;
  bool valid_utf8_;
};

// Writes the cells of a values answer as CSV records. A record that cannot be written ends the
// run: the file then holds what went out before.
class CsvValueSink : public ValueSink {
 public:
  explicit CsvValueSink(CsvWriter& writer) : writer_(writer) {}
  Status Cell(std::string_view text) override {
    if (auto s = writer_.WriteField(text); !s) WriteFailed(s.error());
    return {};
  }
  Status EndRow() override {
    if (auto s = writer_.EndRecord(); !s) WriteFailed(s.error());
    return {};
  }

 private:
  [[noreturn]] static void WriteFailed(const Error& error) {
    log::Fatal(StrCat("error writing record to csv: ", error.message));
  }
  CsvWriter& writer_;
};

}  // namespace

// ---- construction and authorization ----

QuillmarkUtil::QuillmarkUtil(std::unique_ptr<TokenEndpoint> endpoint,
                             std::unique_ptr<AuthorizedHttpClient> client,
                             std::string sheets_root)
    : endpoint_(std::move(endpoint)),
      client_(std::move(client)),
      gService(*client_, std::move(sheets_root)) {}

std::unique_ptr<QuillmarkUtil> NewQuillmarkUtil(Runtime& runtime) {
  std::string document = DecodeOauthCredentials(runtime.credentials_setting);
  auto config = ConfigFromJson(document, {std::string(kSpreadsheetsScope)});
  if (!config) {
    log::Fatal(StrCat("Unable to parse client secret file to config: ", config.error().message));
  }
  auto endpoint = std::make_unique<TokenEndpoint>(runtime.http, runtime.clock);
  auto client = getAPIClient(*config, *endpoint, runtime);
  return std::make_unique<QuillmarkUtil>(std::move(endpoint), std::move(client),
                                         runtime.sheets_root);
}

Result<OAuthToken> tokenFromFile(std::string_view file, const Clock& clock) {
  std::string name(file);
  auto text = ReadWholeFile(name);
  if (!text) return std::unexpected(text.error());
  Time now = clock.Now();
  OAuthToken token;
  Status decoded = DecodeTokenFile(*text, token);
  if (Before(token.expiry, now)) {
    ::unlink(name.c_str());
    return Fail("token expired");
  }
  if (!decoded) return std::unexpected(decoded.error());
  return token;
}

OAuthToken getTokenFromWeb(const OAuthClientConfig& config, TokenEndpoint& endpoint,
                           Runtime& runtime) {
  std::string state = NewOAuthState();
  std::string url = AuthCodeUrl(config, state, {{"access_type", "online"}});
  log::Print(StrCat(kAuthPrompt, url, "\n"));
  OpenBrowser(url, runtime.runner);

  auto word = runtime.input.ReadWord();
  if (!word) log::Fatal(StrCat("Unable to read authorization code: ", word.error().message));
  bool code_found = FindAuthCode(*word).found;
  std::string code = ParseAuthCode(*word);
  // The pasted address must come from the authorization this run started.
  if (code_found && !CarriesState(*word, state)) {
    log::Fatal("Unable to retrieve token from web: oauth2: state mismatch: the pasted address "
               "does not carry the state this run sent");
  }
  auto token = endpoint.Exchange(config, code);
  if (!token) log::Fatal(StrCat("Unable to retrieve token from web: ", token.error().message));
  return *token;
}

std::string TokenFileText(const OAuthToken& token) {
  std::string line = "{\"access_token\":";
  AppendJsonString(line, token.access_token);
  if (!token.token_type.empty()) {
    line += ",\"token_type\":";
    AppendJsonString(line, token.token_type);
  }
  if (!token.refresh_token.empty()) {
    line += ",\"refresh_token\":";
    AppendJsonString(line, token.refresh_token);
  }
  line += ",\"expiry\":";
  AppendJsonString(line, FormatRfc3339(token.expiry));
  line += "}\n";
  return line;
}

void saveToken(std::string_view path, const OAuthToken& token) {
  log::Print(StrCat("Saving credential file to: ", path, "\n"));
  // The token goes to a private temporary file beside the cache file, which then replaces the
  // cache file whole: it is never half written and never keeps an older file's permissions.
  std::string target(path);
  std::string temp = target + ".tmp-XXXXXX";
  int fd = ::mkstemp(temp.data());
  if (fd < 0) {
    log::Fatal(StrCat("Unable to cache oauth token: open ", path, ": ", ErrnoText(errno)));
  }
  auto give_up = [&](std::string_view step, int err) {
    ::close(fd);
    ::unlink(temp.c_str());
    log::Fatal(StrCat("Unable to cache oauth token: ", step, " ", path, ": ", ErrnoText(err)));
  };
  if (::fchmod(fd, 0600) != 0) give_up("chmod", errno);
  if (auto written = WriteAll(fd, TokenFileText(token)); !written) {
    ::close(fd);
    ::unlink(temp.c_str());
    log::Fatal(StrCat("Unable to cache oauth token: write ", path, ": ", written.error().message));
  }
  if (::fsync(fd) != 0) give_up("sync", errno);
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    log::Fatal(StrCat("Unable to cache oauth token: close ", path, ": ", ErrnoText(err)));
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    log::Fatal(StrCat("Unable to cache oauth token: rename ", path, ": ", ErrnoText(err)));
  }
}

// ---- value operations ----

Result<ValueGrid> QuillmarkUtil::ReadValues(std::string_view sheetID,
                                            std::string_view valueRange) {
  return gService.GetValues(sheetID, valueRange);
}

Result<int64_t> QuillmarkUtil::WriteValues(std::string_view sheetID, std::string_view valueRange,
                                           const RowSource& inputs,
                                           std::string_view valueInputOption) {
  log::Println({"Writing values to spreadsheet: ", valueRange});
  auto count = gService.AppendValues(sheetID, valueRange, inputs, valueInputOption);
  if (!count) {
    log::Println({"err writing values: ", count.error().message});
    return count;
  }
  return count;
}

Result<int64_t> QuillmarkUtil::WriteValues(std::string_view sheetID, std::string_view valueRange,
                                           const ValueGrid& inputs,
                                           std::string_view valueInputOption) {
  GridRows rows(inputs);
  return WriteValues(sheetID, valueRange, rows, valueInputOption);
}

Status QuillmarkUtil::ClearSheet(std::string_view sheetID, std::string_view valueRange) {
  log::Println({"Clear data in spread sheet: ", valueRange});
  auto id = gService.ClearValues(sheetID, valueRange);
  if (!id) {
    log::Println({"err clearing values in spread sheet: ", id.error().message});
    return std::unexpected(id.error());
  }
  log::Println({"Values cleared for spread sheet (ID): ", *id});
  return {};
}

// ---- CSV transfer ----

Result<int64_t> QuillmarkUtil::ImportCSV(std::string_view sheetID, std::string_view valueRange,
                                         std::string_view csvFilePath,
                                         std::string_view valueInputOption) {
  auto data = ReadWholeFile(csvFilePath);
  if (!data) {
    log::Print(StrCat("Unable to read csv file: ", data.error().message, ", will skip upload"));
    return std::unexpected(data.error());
  }
  auto table = ReadCsv(std::move(*data));
  if (!table) {
    log::Print(StrCat("Unable to parse csv file: ", table.error().message, ", will skip upload"));
    return std::unexpected(table.error());
  }
  // The spreadsheet is touched only once the whole file has parsed.
  if (auto cleared = ClearSheet(sheetID, valueRange); !cleared) {
    return std::unexpected(cleared.error());
  }
  CsvRows rows(*table);
  return WriteValues(sheetID, valueRange, rows, valueInputOption);
}

Result<int64_t> QuillmarkUtil::DownloadCSV(std::string_view sheetID, std::string_view valueRange,
                                           std::string_view csvFilePath) {
  std::string path(csvFilePath);
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    Error error{StrCat("open ", path, ": ", ErrnoText(errno))};
    log::Print(StrCat("Unable to create csv file: ", error.message, ", will skip download"));
    return std::unexpected(error);
  }
  CsvWriter writer(fd, path);
  CsvValueSink sink(writer);
  if (auto read = gService.StreamValues(sheetID, valueRange, sink); !read) {
    log::Print(StrCat("Unable to read values from google sheet, ", read.error().message));
    // Records written before a fault in the answer came to light do not stay: the file is left
    // empty, as when the answer could not be read at all.
    if (::ftruncate(fd, 0) != 0) {
      // Not a regular file (a pipe, a device): what went out stays out.
    }
    ::close(fd);
    return std::unexpected(read.error());
  }
  // The download reports success only when every byte reached the file.
  if (auto flushed = writer.Flush(); !flushed) {
    ::close(fd);
    return std::unexpected(flushed.error());
  }
  if (::close(fd) != 0) return Fail(StrCat("close ", path, ": ", ErrnoText(errno)));
  return 0;
}

// ---- bet history ----

namespace {

// Cells the history tab computes itself: the gain (column D less column C) and the odds taken
// from column A, both for the formula's own row.
constexpr std::string_view kGainFormula = "=INDIRECT(\"D\"&ROW())-INDIRECT(\"C\"&ROW())";
constexpr std::string_view kOddsFormula =
    "=VALUE(REGEXEXTRACT(INDIRECT(\"A\"&ROW()), \"@(\\s+[0-9]+\\.[0-9]+)\"))";

// The date of a history row, or the end of the run when it is unreadable.
Time BetDateOrStop(const ValueRow& row, std::string_view message) {
  auto date = ParseBetDate(row[1]);
  if (!date) {
    log::Println({row[1]});
    log::Panic(message, "utils.GenerateBetHistoryData: sorting the history rows by date");
  }
  return *date;
}

}  // namespace

std::string_view GainFormula() { return kGainFormula; }
std::string_view OddsFormula() { return kOddsFormula; }

ValueGrid GenerateBetHistoryData(const ValueGrid& rawData) {
  ValueGrid rows;
  for (const ValueRow& raw : rawData) {
    if (raw.size() != 4) continue;
    rows.push_back({raw[0], raw[1], raw[2], raw[3], std::string(kGainFormula), std::string(),
                    std::string(kOddsFormula)});
  }
  // The dates are read in the comparison itself. An unreadable one ends the process there, so
  // the sort never sees an inconsistent order.
  std::sort(rows.begin(), rows.end(), [](const ValueRow& i, const ValueRow& j) {
    Time first = BetDateOrStop(i, "invalid date format");
    Time second = BetDateOrStop(j, "invalid date format2");
    return Before(first, second);
  });
  return rows;
}

}  // namespace quillmark::utils
