/*
 * Checks the CSV reader, the CSV writer and the reader that works through a window, mostly with
 * tables of named cases. Reader results are flattened by Show or ShowWithLines into one string, so
 * that records and faults go through the same comparison. Writer output goes to a real descriptor,
 * a temporary file, a pipe or /dev/full, and is read back from there, which needs a Flush first
 * because the writer keeps bytes back. The round-trip tests join both halves, and the window tests
 * take ReadCsv's result on the same input as the expected one.
 */
#include "platform/csv.h"

#include "testing/testing.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <simdjson.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace quillmark {
namespace {

using namespace std::string_view_literals;
using Grid = std::vector<std::vector<std::string>>;

// Records as "[a|b][c|d]", or "error: <text>".
std::string Show(const Result<CsvTable>& table) {
  // A fault becomes ordinary text, so a case that expects records and meets a fault fails with the
  // fault's message in view.
  if (!table) return "error: " + table.error().message;
  std::string shown;
  for (size_t r = 0; r < table->record_count(); ++r) {
    shown += '[';
    for (size_t f = 0; f < table->fields_per_record(); ++f) {
      // Nothing is escaped: one field holding a|b shows the same as the two fields a and b. Where
      // that difference matters, compare the grids from Records instead.
      if (f > 0) shown += '|';
      shown += table->Field(r, f);
    }
    shown += ']';
  }
  return shown;
}

// Copies each field into a string of its own, because Field returns views into the table's buffer.
// Comparing grids keeps field boundaries exact whatever bytes the fields hold.
Grid Records(const CsvTable& table) {
  Grid grid(table.record_count());
  for (size_t r = 0; r < table.record_count(); ++r) {
    for (size_t f = 0; f < table.fields_per_record(); ++f) {
      grid[r].emplace_back(table.Field(r, f));
    }
  }
  return grid;
}

std::string ReplaceAll(std::string text, std::string_view from, std::string_view to) {
  // The search goes on behind the inserted text. When LF becomes CR LF, the new LF is therefore
  // not found again, which would otherwise loop forever. An empty `from` is not allowed, since it
  // matches at every position.
  for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Views rather than strings let the tables be constexpr. `want` is the text of Show; the fault
// table leaves out its "error: " prefix.
struct ReadCase {
  std::string_view name, input, want;
};

TEST(ReadCsv, Records) {
  // A literal is split after a hex escape when a letter from a to f follows, as the compiler would
  // take that letter into the escape. The sv suffix keeps the length of the input with a zero
  // byte, where a plain literal would end early.
  constexpr ReadCase kCases[] = {
      {"empty document", "", ""},
      {"only empty lines", "\n\r\n\n", ""},
      {"lf ends a record", "a,b\nc,d\n", "[a|b][c|d]"},
      {"last line needs no line end", "a,b\nc,d", "[a|b][c|d]"},
      {"crlf ends a record", "a,b\r\nc,d\r\n", "[a|b][c|d]"},
      {"final cr is dropped", "a,b\r", "[a|b]"},
      {"only the very last cr is dropped", "a,b\r\r", "[a|b\r]"},
      {"a document of one cr has no records", "\r", ""},
      {"cr elsewhere is data", "a\rb,c\r,d", "[a\rb|c\r|d]"},
      {"cr before crlf is data", "a\r\r\nb", "[a\r][b]"},
      {"empty lines are skipped", "\na\n\n\r\nb\n\n", "[a][b]"},
      {"byte-order mark stays in the first field",
       "\xEF\xBB\xBF"
       "a,b\n",
       "[\xEF\xBB\xBF"
       "a|b]"},
      {"bytes are taken as they are", "\xff\0,\t"sv, "[\xff\0|\t]"sv},
      {"blanks are kept", " a , b ", "[ a | b ]"},
      {"empty fields", ",\na,", "[|][a|]"},
      {"comma inside quotes", "\"a,b\",c", "[a,b|c]"},
      {"doubled quote is one quote", "\"a\"\"b\",\"\"\"\"", "[a\"b|\"]"},
      {"empty quoted fields", "\"\",\"\"\n", "[|]"},
      {"line ends inside quotes belong to the value", "\"a\nb\",c\nd,e", "[a\nb|c][d|e]"},
      {"crlf inside quotes reads as lf", "\"a\r\nb\"\r\n", "[a\nb]"},
      {"lone cr inside quotes is kept", "\"a\rb\"", "[a\rb]"},
      {"empty lines inside quotes are kept", "\"a\n\n\r\nb\"", "[a\n\n\nb]"},
      {"closing quote at the end of the document", "a,\"b\"", "[a|b]"},
      {"closing quote before a final cr", "\"b\"\r", "[b]"},
  };
  for (const ReadCase& c : kCases) {
    // Options are left at their defaults here, so the delimiter is a comma and a byte-order mark
    // counts as data.
    EXPECT_EQ(Show(ReadCsv(std::string(c.input))), c.want) << c.name;
  }
}

TEST(ReadCsv, Faults) {
  // The column is the number of characters on the line before the offending quote: in ab,c" four
  // characters stand before it, so column 4. For text after a closing quote it is the closing
  // quote that is located, and for a document that ends inside quotes the length of its last line.
  // The "record on line" prefix appears when the fault lies on a later line than the record's
  // start, and for a wrong field count.
  constexpr ReadCase kCases[] = {
      {"quote inside an unquoted field", "a\"b",
       "parse error on line 1, column 1: bare \" in non-quoted-field"},
      {"blank before an opening quote", " \"a\"",
       "parse error on line 1, column 1: bare \" in non-quoted-field"},
      {"quote in a later field", "ab,c\"",
       "parse error on line 1, column 4: bare \" in non-quoted-field"},
      {"text after a closing quote", "\"ab\"x",
       "parse error on line 1, column 3: extraneous or missing \" in quoted-field"},
      {"blank after a closing quote", "a,\"b\" ,c",
       "parse error on line 1, column 4: extraneous or missing \" in quoted-field"},
      {"single quote inside a quoted field", "\"a\"b\"",
       "parse error on line 1, column 2: extraneous or missing \" in quoted-field"},
      {"cr after a closing quote", "\"a\"\rb",
       "parse error on line 1, column 2: extraneous or missing \" in quoted-field"},
      {"columns count characters, not bytes", "é€,\"ab\"x",
       "parse error on line 1, column 6: extraneous or missing \" in quoted-field"},
      {"four-byte character", "\xF0\x9F\x98\x80\"",
       "parse error on line 1, column 1: bare \" in non-quoted-field"},
      {"invalid bytes count one each", "\xff\xfe,a\"",
       "parse error on line 1, column 4: bare \" in non-quoted-field"},
      {"overlong form and surrogate count byte by byte", "\xE0\x80\x80\xED\xA0\x80\"",
       "parse error on line 1, column 6: bare \" in non-quoted-field"},
      {"truncated sequence counts byte by byte", "\xE2\x82x\"",
       "parse error on line 1, column 3: bare \" in non-quoted-field"},
      {"empty lines are counted", "\n\r\n\na\"",
       "parse error on line 4, column 1: bare \" in non-quoted-field"},
      {"fault on a later line of a record", "\"a\nb\nc\"x,d",
       "record on line 1; parse error on line 3, column 1: extraneous or missing \" in "
       "quoted-field"},
      {"bare quote after a multi-line field", "a,\"b\nc\",d\"e",
       "record on line 1; parse error on line 2, column 4: bare \" in non-quoted-field"},
      {"crlf inside quotes is one line end", "x\r\n\"a\r\nbc\"d",
       "record on line 2; parse error on line 3, column 2: extraneous or missing \" in "
       "quoted-field"},
      {"end of document inside quotes", "\"abc",
       "parse error on line 1, column 4: extraneous or missing \" in quoted-field"},
      {"end of document inside quotes after a doubled quote", "\"ab\"\"",
       "parse error on line 1, column 5: extraneous or missing \" in quoted-field"},
      {"end of document inside quotes on a later line", "a\n\"bc\nde",
       "record on line 2; parse error on line 3, column 2: extraneous or missing \" in "
       "quoted-field"},
      {"end of document inside quotes after a line end", "\"abc\n",
       "record on line 1; parse error on line 2, column 0: extraneous or missing \" in "
       "quoted-field"},
      {"end of document inside quotes before a final cr", "\"abc\r",
       "parse error on line 1, column 4: extraneous or missing \" in quoted-field"},
      {"fewer fields than the first record", "a,b\nc", "record on line 2: wrong number of fields"},
      {"more fields than the first record", "a\nb,c\n", "record on line 2: wrong number of fields"},
      {"trailing comma adds a field", "a,b\na,b,", "record on line 2: wrong number of fields"},
      {"wrong count names the record's first line", "a,b\nc,d\n\n\"x\ny\",z,w",
       "record on line 4: wrong number of fields"},
      {"quoting fault wins over the count", "a\nb,c\"",
       "parse error on line 2, column 3: bare \" in non-quoted-field"},
  };
  for (const ReadCase& c : kCases) {
    // The prefix is added here because Show puts it before the message.
    EXPECT_EQ(Show(ReadCsv(std::string(c.input))), "error: " + std::string(c.want)) << c.name;
  }
}

// Covers records and faults alike: the line and column in an error text must not move when each LF
// gains a CR, neither between records nor inside quotes.
TEST(ReadCsv, CrLfReadsLikeLf) {
  // The inputs hold no CR of their own, so the replacement below yields exactly one CR LF for each
  // line end.
  constexpr std::string_view kDocuments[] = {
      "a,b\nc,d\n", "\"a\nb\",c\n\nd,e", "x\n\"a\nbc\"d", "\"abc\n",
      "a,b\nc\n",   "\n\na\"\n",         "\"a\"\"\n\"\n",
  };
  for (std::string_view lf : kDocuments) {
    std::string crlf = ReplaceAll(std::string(lf), "\n", "\r\n");
    EXPECT_EQ(Show(ReadCsv(crlf)), Show(ReadCsv(std::string(lf)))) << lf;
  }
}

TEST(ReadCsv, TableShape) {
  Result<CsvTable> table = ReadCsv("a,bc\n\"d\"\"\",\n");
  ASSERT_TRUE(table) << table.error().message;
  EXPECT_EQ(table->record_count(), 2u);
  EXPECT_EQ(table->fields_per_record(), 2u);
  EXPECT_EQ(table->field_count(), 4u);
  // Five bytes: a is 1, bc is 2, d" is 2 once its doubled quote is reduced, and the empty last
  // field adds none. Delimiters, line ends and enclosing quotes are not counted.
  EXPECT_EQ(table->field_bytes(), 5u);
  std::vector<std::string_view> in_order;
  // FieldAt runs on across records, so index 2 is the first field of the second record with two
  // fields a record.
  for (size_t i = 0; i < table->field_count(); ++i) in_order.push_back(table->FieldAt(i));
  EXPECT_EQ(in_order, (std::vector<std::string_view>{"a", "bc", "d\"", ""}));

  // A document of empty lines succeeds with no records. The field count per record is then 0,
  // which record_count must not divide by.
  Result<CsvTable> empty = ReadCsv("\n\n");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->record_count(), 0u);
  EXPECT_EQ(empty->fields_per_record(), 0u);
  EXPECT_EQ(empty->field_count(), 0u);
  EXPECT_EQ(empty->field_bytes(), 0u);
}

// The three parent_path calls remove the file name, then platform, then src. The path comes from
// __FILE__, so it is the one the compiler was given; a relative one is resolved against the
// directory the test runs in.
std::filesystem::path SpectrumDir() {
  // src/platform/csv_test.cpp -> the repository root.
  return std::filesystem::path(__FILE__).parent_path().parent_path().parent_path() / "tests" /
         "testdata" / "csv-spectrum";
}

// The fixture's expected records as this reader sees them: the header line (the keys of the
// first object) is a record, and a CR LF inside a value reads as LF.
Grid SpectrumRecords(const std::filesystem::path& json_path) {
  // The parser owns the memory that the array, its objects and their strings point into, so it has
  // to live until the values have been copied into the grid.
  simdjson::dom::parser parser;
  simdjson::dom::array objects;
  if (auto error = parser.load(json_path.string()).get(objects)) {
    // ADD_FAILURE marks the test as failed without returning, since the ASSERT macros cannot be
    // used in a function that returns a value. The empty grid then goes to the comparison.
    ADD_FAILURE() << json_path << ": " << simdjson::error_message(error);
    return {};
  }
  Grid grid;
  for (simdjson::dom::element element : objects) {
    simdjson::dom::object object = element.get_object().value();
    // Keys are taken from the first object alone. Fields are visited in the order they have in the
    // JSON text, which must match the column order of the CSV file.
    if (grid.empty()) {
      grid.emplace_back();
      for (auto field : object) grid.back().emplace_back(field.key);
    }
    grid.emplace_back();
    for (auto field : object) {
      grid.back().push_back(
          ReplaceAll(std::string(field.value.get_string().value()), "\r\n", "\n"));
    }
  }
  return grid;
}

TEST(ReadCsv, CsvSpectrumFixtures) {
  // This fixture has a double quote inside an unquoted field, which the reader refuses.
  const std::map<std::string, std::string> kRefused = {
      {"location_coordinates", "parse error on line 2, column 21: bare \" in non-quoted-field"},
  };
  // Checked before the iteration, because directory_iterator throws on a missing directory and the
  // message would not show which fixture path was tried.
  ASSERT_TRUE(std::filesystem::is_directory(SpectrumDir() / "csvs")) << SpectrumDir();
  // Counts the fixtures so that an empty directory fails the test instead of passing with nothing
  // compared.
  size_t checked = 0;
  for (const auto& entry : std::filesystem::directory_iterator(SpectrumDir() / "csvs")) {
    std::string name = entry.path().stem().string();
    SCOPED_TRACE(name);
    Result<CsvTable> table = ReadCsv(testing::ReadText(entry.path().string()));
    // A refused fixture is held to its exact error text and its JSON is not opened; the others
    // must parse and match their JSON file of the same stem.
    if (auto refused = kRefused.find(name); refused != kRefused.end()) {
      EXPECT_EQ(Show(table), "error: " + refused->second);
    } else {
      // Must stop here on a fault, as the next line dereferences the table. ASSERT leaves the
      // whole test, so fixtures not yet visited are skipped.
      ASSERT_TRUE(table) << table.error().message;
      EXPECT_EQ(Records(*table), SpectrumRecords(SpectrumDir() / "json" / (name + ".json")));
    }
    ++checked;
  }
  EXPECT_GT(checked, 0u) << "no fixtures under " << SpectrumDir();
}

TEST(CsvFieldNeedsQuotes, Cases) {
  struct Case {
    std::string_view name, field;
    bool want;
  };
  // White space counts at the start of a field but not at its end, and beyond ASCII it is
  // recognised as a whole UTF-8 character. U+200A and U+200B are neighbours, E2 80 8A and E2 80
  // 8B, that fall on different sides of the rule. The backslash and dot force quotes only when
  // they are the entire field.
  constexpr Case kCases[] = {
      {"empty", "", false},
      {"plain", "abc", false},
      {"backslash dot", "\\.", true},
      {"backslash dot and more", "\\.x", false},
      {"comma", "a,b", true},
      {"double quote", "a\"b", true},
      {"cr", "a\rb", true},
      {"lf", "a\nb", true},
      {"leading blank", " a", true},
      {"trailing blank", "a ", false},
      {"leading tab", "\ta", true},
      {"leading vertical tab", "\va", true},
      {"leading next line U+0085",
       "\xC2\x85"
       "a",
       true},
      {"leading no-break space U+00A0",
       "\xC2\xA0"
       "a",
       true},
      {"inner no-break space", "a\xC2\xA0", false},
      {"leading ogham space U+1680", "\xE1\x9A\x80", true},
      {"leading hair space U+200A", "\xE2\x80\x8A", true},
      {"leading zero width space U+200B is not white space", "\xE2\x80\x8B", false},
      {"leading line separator U+2028", "\xE2\x80\xA8", true},
      {"leading narrow no-break space U+202F", "\xE2\x80\xAF", true},
      {"leading ideographic space U+3000",
       "\xE3\x80\x80"
       "a",
       true},
      {"lone byte 0xA0 is not a character",
       "\xA0"
       "a",
       false},
      {"leading letter beyond ASCII", "é", false},
  };
  for (const Case& c : kCases) EXPECT_EQ(CsvFieldNeedsQuotes(c.field), c.want) << c.name;
}

// Uses pread with its own offset: the writer has moved the descriptor's position to the end of the
// file, so a plain read would return nothing. A read error ends the loop like the end of the file,
// and the caller's comparison then shows the missing bytes.
std::string ReadBack(int fd) {
  std::string bytes;
  char chunk[4096];
  for (off_t at = 0;;) {
    ssize_t n = pread(fd, chunk, sizeof chunk, at);
    if (n <= 0) break;
    bytes.append(chunk, n);
    at += n;
  }
  return bytes;
}

// Writes the grid with WriteRecord into a temporary file and returns the file's bytes.
std::string WriteGrid(const Grid& grid, char delimiter = ',', size_t piece_bytes = 4096) {
  // The temporary file has no name to clean up and disappears when it is closed.
  FILE* file = std::tmpfile();
  if (file == nullptr) {
    ADD_FAILURE() << "no temporary file";
    return {};
  }
  // The writer works on the descriptor underneath the FILE. Nothing is written through the FILE
  // itself, so its own buffer cannot mix with these bytes.
  CsvWriter writer(fileno(file), "tmp", {.delimiter = delimiter, .piece_bytes = piece_bytes});
  for (const auto& row : grid) {
    // The views borrow from `row`, which outlives the WriteRecord call.
    std::vector<std::string_view> fields(row.begin(), row.end());
    EXPECT_TRUE(writer.WriteRecord(fields));
  }
  // Needed before reading back, because bytes still in the buffer are not written by the writer's
  // destructor. For the same reason the file may be closed below while the writer still exists.
  EXPECT_TRUE(writer.Flush());
  std::string bytes = ReadBack(fileno(file));
  std::fclose(file);
  return bytes;
}

TEST(CsvWriter, Output) {
  struct Case {
    std::string name;
    Grid grid;
    std::string want;
  };
  // In the case of only quotes, each of the two becomes two and the enclosing pair is added, six
  // in total. A backslash followed by two dots stays bare because just the exact two-byte field is
  // special.
  const Case kCases[] = {
      {"no records", {}, ""},
      {"plain records end with lf", {{"a", "b"}, {"c", "d"}}, "a,b\nc,d\n"},
      {"quote is doubled", {{"a\"b"}}, "\"a\"\"b\"\n"},
      {"only quotes", {{"\"\""}}, "\"\"\"\"\"\"\n"},
      {"backslash dot", {{"\\.", "\\.."}}, "\"\\.\",\\..\n"},
      {"comma", {{"a,b", "c"}}, "\"a,b\",c\n"},
      {"cr and lf stay as they are", {{"a\r\nb", "\r"}}, "\"a\r\nb\",\"\r\"\n"},
      {"leading white space",
       {{" a",
         "\xC2\xA0"
         "b",
         "\xE3\x80\x80"
         "c",
         "d "}},
       "\" a\",\"\xC2\xA0"
       "b\",\"\xE3\x80\x80"
       "c\",d \n"},
      {"empty fields are written as nothing", {{"", "x", ""}}, ",x,\n"},
      {"a record with no fields is an empty line", {{"a"}, {}, {"b"}}, "a\n\nb\n"},
  };
  for (const Case& c : kCases) EXPECT_EQ(WriteGrid(c.grid), c.want) << c.name;
}

// Each byte that forces quotes, at every place in fields of 1 to 40 bytes, and the same
// fields without it, so that every length of a field's last partial word is met.
TEST(CsvWriter, QuotingByteAtEveryPlace) {
  for (char special : {',', '"', '\r', '\n'}) {
    Grid grid;
    std::string want;
    // A field of length n gives n rows, one for each place of the special byte, so each special
    // byte yields 820 rows.
    for (size_t length = 1; length <= 40; ++length) {
      for (size_t at = 0; at < length; ++at) {
        std::string field(length, 'a');
        field[at] = special;
        std::string plain(length, 'b');
        EXPECT_TRUE(CsvFieldNeedsQuotes(field)) << length << " " << at;
        EXPECT_FALSE(CsvFieldNeedsQuotes(plain)) << length;
        // The special field comes first and two plain ones follow, so quoting that spilled over
        // into the next field would show in the output.
        grid.push_back({field, plain, "c"});
        std::string quoted = "\"" + field + "\"";
        // The opening quote shifts the field by one, so the inner quote sits at index at + 1 and
        // inserting there doubles it. With a"a and at = 1, the text "a"a" becomes "a""a".
        if (special == '"') quoted.insert(at + 1, "\"");
        want += quoted + "," + plain + ",c\n";
      }
    }
    // The byte is printed as a number because CR and LF would not be readable in a failure
    // message.
    EXPECT_EQ(WriteGrid(grid), want) << static_cast<int>(special);
  }
}

// The size of the pieces changes when the bytes go out, never which bytes.
TEST(CsvWriter, PieceSizeLeavesTheBytesAlone) {
  Grid grid;
  for (size_t r = 0; r < 3000; ++r) {
    // The second field runs from 0 to 22 bytes and the third always needs quotes, with a quote to
    // double in each fifth row. Row lengths therefore vary, and piece ends fall at many different
    // places within a record. Just row 7 has a 9000-byte field, more than two pieces of 4096.
    grid.push_back({std::to_string(r), std::string(r % 23, 'x'), r % 5 ? "a,b" : "say \"hi\"",
                    std::string(r % 5000 == 7 ? 9000 : 3, 'y'), ""});
  }
  std::string want = WriteGrid(grid);
  // Pieces of 1 and 7 bytes are smaller than most of the rows' quoted fields, while 1 MiB is more
  // than the whole output, so that run writes nothing before Flush.
  for (size_t piece : {size_t{1}, size_t{7}, size_t{4096}, size_t{1} << 20}) {
    EXPECT_EQ(WriteGrid(grid, ',', piece), want) << piece;
  }
}

TEST(CsvWriter, FieldByFieldMatchesWholeRecords) {
  FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  CsvWriter writer(fileno(file), "tmp");
  EXPECT_TRUE(writer.WriteField("a"));
  EXPECT_TRUE(writer.WriteField("b,c"));
  EXPECT_TRUE(writer.EndRecord());
  // No field was written since the last EndRecord, so this produces an empty line, as an empty row
  // does in WriteRecord.
  EXPECT_TRUE(writer.EndRecord());
  // An empty field writes no bytes but still opens the record, so the next field has to be
  // preceded by a comma, giving ",d".
  EXPECT_TRUE(writer.WriteField(""));
  EXPECT_TRUE(writer.WriteField("d"));
  EXPECT_TRUE(writer.EndRecord());
  EXPECT_TRUE(writer.Flush());
  EXPECT_EQ(ReadBack(fileno(file)), WriteGrid({{"a", "b,c"}, {}, {"", "d"}}));
  std::fclose(file);
}

// FIONREAD reports how many bytes lie unread in the pipe without taking them out, which shows what
// the writer has really sent. If the call fails, the result stays 0.
size_t BytesWaiting(int pipe_read_end) {
  int waiting = 0;
  ioctl(pipe_read_end, FIONREAD, &waiting);
  return static_cast<size_t>(waiting);
}

// Nobody reads from the pipe during the test, so what is written has to fit into the pipe's own
// capacity or the write would block.
TEST(CsvWriter, BufferGoesOutWhenMoreArrivesThanFits) {
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  {
    CsvWriter writer(ends[1], "pipe");
    // With the LF of EndRecord this makes 4096 bytes, the default piece size.
    std::string almost_full(4095, 'x');
    ASSERT_TRUE(writer.WriteField(almost_full));
    ASSERT_TRUE(writer.EndRecord());  // the buffer is now exactly full
    // Filling the buffer exactly does not send it; that happens when the next byte finds no room.
    EXPECT_EQ(BytesWaiting(ends[0]), 0u);
    ASSERT_TRUE(writer.WriteField("y"));
    // The full piece has gone out and y alone stays buffered, so Flush brings the total to 4097.
    EXPECT_EQ(BytesWaiting(ends[0]), 4096u);
    ASSERT_TRUE(writer.Flush());
    EXPECT_EQ(BytesWaiting(ends[0]), 4097u);
  }
  close(ends[0]);
  close(ends[1]);
}

// Writes one-field records of the given lengths and returns the index of the first call that
// failed (records.size() standing for the final Flush), checking that every later call fails
// with the same text.
size_t FirstFailingCall(CsvWriter& writer, const std::vector<size_t>& lengths,
                        const std::string& want_error) {
  // One more than the index of Flush, a value no call can have, so it stands for "nothing failed".
  size_t first_failure = lengths.size() + 1;
  for (size_t i = 0; i <= lengths.size(); ++i) {
    Status status;
    if (i < lengths.size()) {
      std::string field(lengths[i], 'x');
      std::string_view fields[] = {field};
      status = writer.WriteRecord(fields);
    } else {
      status = writer.Flush();
    }
    if (status) {
      // Once a call has failed, first_failure is at most lengths.size(), so a later success trips
      // this check. That is how the test sees that the writer's error is permanent.
      EXPECT_GT(first_failure, lengths.size()) << "call " << i << " succeeded after a failure";
    } else {
      EXPECT_EQ(status.error().message, want_error) << "call " << i;
      first_failure = std::min(first_failure, i);
    }
  }
  return first_failure;
}

TEST(CsvWriter, WriteErrorSurfacesFromTheCallThatMadeTheBufferGoOut) {
  struct Case {
    std::string name;
    std::vector<size_t> lengths;  // one record of that many bytes plus LF each
    // Counted from 0 over the records; the number of records itself stands for the final Flush.
    size_t first_failing_call;
  };
  // Sizes are set against the default buffer of 4096 bytes. Lengths 4000 and 94 take 4001 + 95 =
  // 4096 bytes with their line ends, so the buffer is exactly full without a write, and the third
  // record, index 2, is the first to force one. The single record of 4095 also fills it exactly,
  // which leaves the error to Flush.
  const Case kCases[] = {
      {"buffered bytes fail at flush", {100}, 1},
      {"an exactly full buffer waits for flush", {4095}, 1},
      {"the record that overflows the buffer", {4000, 94, 1, 1}, 2},
      {"a record longer than the buffer", {10000, 1}, 0},
  };
  // Writes to this Linux device fail with "no space left", so the first attempt to send bytes is
  // the one that reports an error. Systems without the device skip the test.
  int full = open("/dev/full", O_WRONLY);
  if (full < 0) GTEST_SKIP() << "no /dev/full";
  for (const Case& c : kCases) {
    // A fresh writer for each case, because a writer that has failed keeps its error. The
    // descriptor is shared and closed after the loop, as the writers do not own it.
    CsvWriter writer(full, "/dev/full");
    EXPECT_EQ(FirstFailingCall(writer, c.lengths, "write /dev/full: no space left on device"),
              c.first_failing_call)
        << c.name;
  }
  close(full);
}

TEST(CsvWriter, WriteToClosedPipeFails) {
  // Without this the write would end the test process instead of failing.
  signal(SIGPIPE, SIG_IGN);
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  // With no reader left, a write to the other end reports a broken pipe.
  close(ends[0]);
  CsvWriter writer(ends[1], "out.csv");
  // The first record takes 11 bytes and stays buffered. The second needs 5001 more, which exceeds
  // 4096, so call 1 is the first to write and to fail.
  EXPECT_EQ(FirstFailingCall(writer, {10, 5000}, "write out.csv: broken pipe"), 1u);
  close(ends[1]);
}

TEST(CsvRoundTrip, WrittenGridsReadBackUnchanged) {
  Grid large;
  for (int r = 0; r < 3000; ++r) {
    std::string n = std::to_string(r);
    // Each row mixes plain fields with the reasons for quoting: comma, quote, line end, leading
    // blank, backslash dot and CR. Together the rows fill the writer's buffer many times over.
    large.push_back({n, "plain " + n, "with, comma " + n, "say \"" + n + "\"", "two\nlines " + n,
                     " " + n, "", "\\.", "cr\r" + n});
  }
  // Rows within a grid have equal lengths, none is a single empty cell and no cell holds CR LF,
  // since those do not survive the trip. A cell ending in CR does: it is quoted, so its CR is not
  // taken as part of the line end.
  const Grid kGrids[] = {
      {{"a", "b"}, {"c", "d"}},
      {{"a,b", "\"q\"", "line\nbreak"}, {" lead", "\\.", "trail "}, {"", "x", ""}},
      {{"é",
        "\xC2\xA0"
        "nbsp",
        "\xE3\x80\x80"
        "wide",
        "\xff\xfe"}},
      {{"ends in cr\r"}},
      large,
  };
  for (const Grid& grid : kGrids) {
    Result<CsvTable> table = ReadCsv(WriteGrid(grid));
    ASSERT_TRUE(table) << table.error().message;
    EXPECT_EQ(Records(*table), grid) << grid.size() << " records starting " << grid[0][0];
  }
}

TEST(CsvRoundTrip, RowsThatReadBackDifferently) {
  struct Case {
    std::string name;
    Grid grid;
    std::string_view want;
  };
  // The loss comes from the format, not from one side alone: a lone empty cell is written as
  // nothing plus LF, which the reader skips as an empty line. WriteQuotedField is the way to keep
  // such a cell.
  const Case kCases[] = {
      {"a row with no cells is an empty line, skipped", {{"a"}, {}, {"b"}}, "[a][b]"},
      {"a row of one empty cell is an empty line too", {{"a"}, {""}, {"b"}}, "[a][b]"},
      {"cr lf inside a cell comes back as lf", {{"a\r\nb"}}, "[a\nb]"},
      {"rows of different lengths are refused",
       {{"a", "b"}, {"c"}},
       "error: record on line 2: wrong number of fields"},
  };
  for (const Case& c : kCases) EXPECT_EQ(Show(ReadCsv(WriteGrid(c.grid))), c.want) << c.name;
}

}  // namespace
}  // namespace quillmark

namespace quillmark {
namespace {

TEST(CsvTable, RecordLineCountsLinesAsTheReaderDoes) {
  // By line: 1 is a,b; 2 is empty; 3 and 4 hold the record with x and y; 5 is empty; 6 and 7 hold
  // the record with c; 8 is the last record. Record 4 does not exist and gives 0.
  constexpr std::string_view kData = "a,b\n\n\"x\ny\",z\r\n\r\nc,\"\"\"d\n\"\nlast,one";
  struct Case {
    size_t record, want;
  };
  constexpr Case kCases[] = {{0, 1}, {1, 3}, {2, 6}, {3, 8}, {4, 0}};
  Result<CsvTable> table = ReadCsv(std::string(kData));
  ASSERT_TRUE(table) << table.error().message;
  for (const auto& c : kCases) EXPECT_EQ(table->RecordLine(c.record), c.want) << c.record;
}

TEST(CsvTable, RecordLineAroundJumps) {
  struct Case {
    std::string_view name, data;
    std::vector<size_t> want;  // the line of each record, then 0 for one past the last
  };
  const Case kCases[] = {
      {"one record a line", "a\nb\nc\n", {1, 2, 3, 0}},
      {"leading empty lines", "\n\na\nb\n", {3, 4, 0}},
      {"a quoted line end moves the records after it", "a\n\"b\nc\"\nd\ne", {1, 2, 4, 5, 0}},
      {"empty lines between records", "a\n\n\nb\nc\n\nd", {1, 4, 5, 7, 0}},
      {"byte-order mark skipped", "\xEF\xBB\xBF\na\nb", {2, 3, 0}},
      {"no records", "\n\n", {0}},
  };
  for (const Case& c : kCases) {
    Result<CsvTable> table = ReadCsv(std::string(c.data), {.skip_byte_order_mark = true});
    ASSERT_TRUE(table) << c.name << ": " << table.error().message;
    // The last entry of `want` is 0, so the loop also asks for one record past the end.
    for (size_t r = 0; r < c.want.size(); ++r) {
      EXPECT_EQ(table->RecordLine(r), c.want[r]) << c.name << ", record " << r;
    }
  }
}

TEST(ReadCsv, ByteOrderMark) {
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  struct Case {
    std::string name;
    std::string input;
    std::string_view want;
  };
  // The mark is dropped once and only at the very start of the document; a second one, or one in a
  // later field or line, is data. In the fault case the column is 2, for a and b, where counting
  // the mark as a character would give 3.
  const Case kCases[] = {
      {"dropped at the start", std::string(kBom) + "id,v\n", "[id|v]"},
      {"only the one at the start", std::string(kBom) + std::string(kBom) + "a\n",
       "[\xEF\xBB\xBF"
       "a]"},
      {"kept in a later field", "a," + std::string(kBom) + "b\n",
       "[a|\xEF\xBB\xBF"
       "b]"},
      {"kept at the start of a later line", "a\n" + std::string(kBom) + "b\n",
       "[a][\xEF\xBB\xBF"
       "b]"},
      {"a document of only the mark has no records", std::string(kBom), ""},
      {"before a quoted field", std::string(kBom) + "\"a,b\",c", "[a,b|c]"},
      {"a part of the mark is data", "\xEF\xBB"
                                     "a\n",
       "[\xEF\xBB"
       "a]"},
      {"columns are counted after the mark", std::string(kBom) + "ab\"",
       "error: parse error on line 1, column 2: bare \" in non-quoted-field"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(Show(ReadCsv(c.input, {.skip_byte_order_mark = true})), c.want) << c.name;
  }
}

TEST(ReadCsv, OtherDelimiters) {
  struct Case {
    std::string_view name;
    char delimiter;
    std::string_view input, want;
  };
  // The chosen delimiter replaces the comma entirely: with a semicolon, 1,5 is a single field and
  // a comma after a closing quote is as wrong there as a letter would be.
  constexpr Case kCases[] = {
      {"semicolon", ';', "a;b\nc;d\n", "[a|b][c|d]"},
      {"commas are data", ';', "1,5;2,25\n", "[1,5|2,25]"},
      {"tab", '\t', "a\tb\r\nc\td", "[a|b][c|d]"},
      {"pipe", '|', "a|b|", "[a|b|]"},
      {"quoted semicolon", ';', "\"a;b\";c", "[a;b|c]"},
      {"quoted field ends at the delimiter", '\t', "\"a\"\"b\"\t\"\"\n", "[a\"b|]"},
      {"comma after a closing quote is a fault", ';', "\"a\",b",
       "error: parse error on line 1, column 2: extraneous or missing \" in quoted-field"},
      {"bare quote", ';', "a;b\"", "error: parse error on line 1, column 3: bare \" in "
                                   "non-quoted-field"},
      {"field count by the delimiter", ';', "a;b\nc,d\n",
       "error: record on line 2: wrong number of fields"},
      {"long lines past the block scan", ';',
       "0123456789abcdefghij;0123456789abcdefghij,x\n",
       "[0123456789abcdefghij|0123456789abcdefghij,x]"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(Show(ReadCsv(std::string(c.input), {.delimiter = c.delimiter})), c.want) << c.name;
  }
}

TEST(CsvWriter, OtherDelimiters) {
  struct Case {
    std::string name;
    char delimiter;
    Grid grid;
    std::string want;
  };
  // Quoting follows the delimiter in use, so 1,5 stays bare between semicolons and b|c-like fields
  // are quoted only where the pipe separates.
  const Case kCases[] = {
      {"semicolon", ';', {{"a", "b"}, {"1,5", ""}}, "a;b\n1,5;\n"},
      {"a field with the delimiter is quoted", ';', {{"a;b", "c"}}, "\"a;b\";c\n"},
      {"quotes and line ends still quote", ';', {{"say \"x\"", "l\nm", "\\."}},
       "\"say \"\"x\"\"\";\"l\nm\";\"\\.\"\n"},
      {"tab", '\t', {{"a", "b\tc", "d,e"}}, "a\t\"b\tc\"\td,e\n"},
      {"leading white space still quotes", '|', {{" a", "b|"}}, "\" a\"|\"b|\"\n"},
  };
  for (const Case& c : kCases) {
    std::string written = WriteGrid(c.grid, c.delimiter);
    EXPECT_EQ(written, c.want) << c.name;
    // The same grid is also written and read with commas. Both ways must give the same fields, so
    // the choice of delimiter may not change what comes back.
    EXPECT_EQ(Show(ReadCsv(written, {.delimiter = c.delimiter})), Show(ReadCsv(WriteGrid(c.grid))))
        << c.name;
  }
}

TEST(CsvWriter, WriteQuotedField) {
  FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  {
    CsvWriter writer(fileno(file), "tmp", {.delimiter = ';'});
    // The quotes make the line non-empty, so it holds a record of one empty field; WriteField
    // would leave an empty line, which the reader skips.
    ASSERT_TRUE(writer.WriteQuotedField(""));
    ASSERT_TRUE(writer.EndRecord());
    ASSERT_TRUE(writer.WriteField("a"));
    ASSERT_TRUE(writer.WriteQuotedField("b\"c"));
    ASSERT_TRUE(writer.EndRecord());
    ASSERT_TRUE(writer.Flush());
  }
  // The semicolon before the second field shows that WriteQuotedField separates fields as
  // WriteField does, and that quotes inside are still doubled.
  EXPECT_EQ(ReadBack(fileno(file)), "\"\"\na;\"b\"\"c\"\n");
  std::fclose(file);
}

}  // namespace
}  // namespace quillmark

// ---- reading through a window ----

namespace quillmark {
namespace {

using testing::PiecesOf;

// Records as ReadCsv gives them, each with the line it begins on: "[a|b]@1[c|d]@3", or
// "error: <text>" after the records before the fault.
std::string ShowWithLines(const Result<CsvTable>& table) {
  if (!table) return "error: " + table.error().message;
  std::string shown;
  for (size_t r = 0; r < table->record_count(); ++r) {
    shown += '[';
    for (size_t f = 0; f < table->fields_per_record(); ++f) {
      if (f > 0) shown += '|';
      shown += table->Field(r, f);
    }
    shown += "]@" + std::to_string(table->RecordLine(r));
  }
  return shown;
}

// Shows the records handed over as ShowWithLines shows a table, and checks that the bytes each
// record is said to span read as that record alone.
class ShowingHandler : public CsvRecordHandler {
 public:
  // Keeps a view of the document, which must outlive the handler; Record cuts spans out of it by
  // their offsets.
  ShowingHandler(std::string_view document, char delimiter)
      : document_(document), delimiter_(delimiter) {}
  Status Record(const CsvRecord& record) override {
    std::string fields = "[";
    bool valid_utf8 = true;
    for (size_t f = 0; f < record.fields.size(); ++f) {
      if (f > 0) fields += '|';
      // The returned view may point into `scratch`, so the value is used up before the next field
      // begins with a new one.
      std::string scratch;
      std::string_view value = CsvFieldValue(record.fields[f], scratch);
      fields += value;
      // The value is validated, not the written form: removing one quote of a doubled pair or the
      // CR of a CR LF changes which bytes are neighbours.
      valid_utf8 = valid_utf8 && simdjson::validate_utf8(value.data(), value.size());
    }
    fields += ']';
    shown += fields + "@" + std::to_string(record.line);
    if (record.valid_utf8 != valid_utf8) {
      spans += "record at " + std::to_string(record.begin) + " said valid UTF-8: " +
               (record.valid_utf8 ? "yes" : "no");
    }
    std::string joined;
    for (size_t f = 0; f < record.fields.size(); ++f) {
      if (f > 0) joined += delimiter_;
      joined += record.fields[f];
    }
    // The written fields joined by the delimiter must rebuild the record's bytes, without the line
    // end.
    if (joined != record.bytes) spans += "record at " + std::to_string(record.begin) + " bytes";
    // Comparing addresses checks that the fields are views into those same bytes and not equal
    // text held elsewhere. It relies on a record having at least one field.
    if (record.bytes.data() != record.fields.front().data()) spans += " bytes elsewhere";
    std::string bytes(document_.substr(record.begin, record.end - record.begin));
    // Read without dropping a byte-order mark, so when the mark was skipped, `begin` must lie
    // behind it. The span also has to include a final CR: for a,b followed by two CRs, leaving out
    // the last would make the other one vanish on reading.
    std::string alone = Show(ReadCsv(bytes, {.delimiter = delimiter_}));
    if (alone != fields) spans += "record at " + std::to_string(record.begin) + " reads " + alone;
    // Gaps between records are fine, as empty lines belong to none, but a record may not start
    // before the previous one ended.
    if (record.begin < last_end_) spans += "records overlap at " + std::to_string(record.begin);
    last_end_ = record.end;
    return {};
  }
  std::string shown;
  std::string spans;  // what is wrong with the spans, if anything

 private:
  std::string_view document_;
  char delimiter_;
  uint64_t last_end_ = 0;
};

TEST(ReadCsvRecords, ReadsAsTheWholeDocumentWhereverTheWindowEnds) {
  const std::string kBom = "\xEF\xBB\xBF";
  struct Case {
    std::string name;
    std::string input;
    char delimiter = ',';
  };
  // No expected text is given: ReadCsv's own result on the same input is the reference, so a case
  // here checks that both readers agree, and the tests above check what they agree on.
  const std::vector<Case> kCases = {
      {"records", "ab,cd\nef,gh\nij,kl"},
      {"empty document", ""},
      {"empty lines", "\n\r\n\na,b\n\n\r\nc,d\n\n"},
      {"crlf line ends", "ab,c\r\nd,ef\r\n\r\ng,h\r\n"},
      {"final cr", "a,b\r\nc,d\r"},
      {"only the very last cr is dropped", "a,b\r\r"},
      {"cr is data elsewhere", "a\rb,c\r,d\na\r\r\nb,c"},
      {"quoted fields", "\"a,b\",\"c\"\"d\"\n\"\",\"\"\"\"\n"},
      {"line ends inside quotes", "\"a\nb\",c\n\"d\r\n\r\ne\",\"\n\"\nx,y"},
      {"closing quote at the end", "a,\"b\""},
      {"closing quote before a final cr", "a,\"b\"\r"},
      {"multi-byte characters", "é€,\xF0\x9F\x98\x80\n\"\xE2\x82\xAC\",ü\n"},
      {"invalid bytes", "\xff\xfe,\xE2\x82\n\xC3,x"},
      {"invalid bytes after valid records", "a,b\n\"c\nd\",e\n\"\xC3\",f\ng,\xE2\x82\xAC\nh,i"},
      {"a character split by a quote pair", "\"\xC3\"\"\xA9\",x\n"},
      {"a character split by a line end", "\"\xC3\r\n\xA9\",x\n"},
      {"delimiter beyond ascii", "\xC2\xA7" "a\xA7" "b\n\"\xA7\"\xA7" "c\n", '\xA7'},
      {"byte-order mark", kBom + "id,v\n1,2\n"},
      {"only a byte-order mark", kBom},
      {"a part of the mark is data", "\xEF\xBB,a\n"},
      {"mark before a quoted field", kBom + "\"a\nb\",c"},
      {"semicolon", "a;\"b;c\"\r\nd;e", ';'},
      {"tab", "a\tb\r\n\"c\td\"\t\"\"", '\t'},
      {"bare quote", "ab,cd\nef,g\"h\n"},
      {"text after a closing quote", "a,b\n\"c\nd\"x,e"},
      {"cr after a closing quote", "a,b\n\"a\"\rb,c"},
      {"end of document inside quotes", "a,b\n\"cd\ne"},
      {"end of document inside quotes after a line end", "a\n\"abc\n"},
      {"end of document inside quotes before a final cr", "a\n\"abc\r"},
      {"wrong field count", "a,b\nc,d\n\n\"x\ny\",z,w\n"},
      {"columns count characters", "x\né€,\"ab\"x"},
      {"columns are counted after the mark", kBom + "ab\""},
  };
  for (const Case& c : kCases) {
    for (bool skip_mark : {false, true}) {
      CsvReadOptions options{.delimiter = c.delimiter, .skip_byte_order_mark = skip_mark};
      Result<CsvTable> whole = ReadCsv(c.input, options);
      std::string want = ShowWithLines(whole);
      // Runs from one byte to one more than the input, so a window can end at each position of the
      // document, and an empty document still gets one run.
      for (size_t window = 1; window <= c.input.size() + 1; ++window) {
        // The source hands out either as much as the window takes or one byte a call, since a
        // source may return fewer bytes than it was asked for.
        for (size_t piece : {window, size_t{1}}) {
          ShowingHandler handler(c.input, c.delimiter);
          Status read = ReadCsvRecords(PiecesOf(c.input, piece), options, window, handler);
          // After a fault only the fault is compared: the records before it were handed over.
          std::string got = read ? handler.shown : "error: " + read.error().message;
          EXPECT_EQ(got, want) << c.name << ", window " << window << ", pieces of " << piece;
          EXPECT_EQ(handler.spans, "") << c.name << ", window " << window;
        }
      }
    }
  }
}

TEST(ReadCsvRecords, SourceAndHandlerErrorsStopTheReading) {
  class StopAtSecond : public CsvRecordHandler {
   public:
    Status Record(const CsvRecord&) override {
      // The count goes up before the check, so it includes the refused record.
      if (++records == 2) return Fail("second record refused");
      return {};
    }
    int records = 0;
  };
  {
    StopAtSecond handler;
    Status read = ReadCsvRecords(PiecesOf("a\nb\nc\n", 1), {}, 2, handler);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message, "second record refused");
    // The document has a third record; a count of 2 shows it was not handed over after the error.
    EXPECT_EQ(handler.records, 2);
  }
  {
    StopAtSecond handler;
    // Fails on its first call, before any byte has been delivered, so the handler must not be
    // called and the source's message has to come through unchanged.
    CsvByteSource failing = [](char*, size_t) -> Result<size_t> {
      return Fail("read in.csv: input/output error");
    };
    Status read = ReadCsvRecords(failing, {}, 16, handler);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message, "read in.csv: input/output error");
    EXPECT_EQ(handler.records, 0);
  }
}

}  // namespace
}  // namespace quillmark
