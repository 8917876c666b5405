/*
 * Holds the body that CsvBodyWriter writes straight from CSV bytes against the body made by
 * parsing the same bytes into a table first. The parsed way is the reference, so the expected
 * texts need not be written by hand. Fixed cases cover quotes, line ends, escapes and block edges,
 * and random documents mix them. Each is read in pieces of several sizes and with both ways of
 * scanning, since neither may change the result. A last test covers CsvPartRows, which wraps such
 * bytes as rows and hands out readers.
 */
#include "app/csv_part_body.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "app/csv_upload_parts.h"
#include "platform/text.h"

namespace quillmark::app {
namespace {

// The body written from the records' bytes, read in pieces of `piece` bytes.
std::string WrittenInPieces(std::string_view bytes, char delimiter, size_t piece,
                            CsvBodyWriter::Scan scan) {
  // The piece size must be at least 1: Read returns 0 for no room just as it does at the body's
  // end, and the loop would stop with nothing.
  CsvBodyWriter writer(bytes, delimiter, scan);
  std::string body;
  std::vector<char> buffer(piece);
  while (size_t n = writer.Read(buffer.data(), buffer.size())) body.append(buffer.data(), n);
  return body;
}

// The body of the same records parsed into a table first, as a part read that way sends it.
std::string ParsedBody(std::string_view bytes, char delimiter) {
  auto table = ReadCsv(std::string(bytes), {.delimiter = delimiter});
  // A body begins with "{", so a caller can tell this text from one by its first letters.
  if (!table) return "parse: " + table.error().message;
  return google::AppendBody(CsvRows(*table));
}

// Longer than one step in either scan: six blocks of 16 bytes and 4 left over, or byte by byte 48,
// 48 and 4.
const std::string kLong(100, 'x');

struct Case {
  std::string name;
  std::string bytes;
  char delimiter = ',';
};

// Several cases sit on a boundary of the writer's rules. In "d\r\r\n" the first CR is data and the
// second belongs to the line end. E2 80 AA and E2 80 A7 lie beside the two separators and must
// pass through unescaped. Where the delimiter is "<", it ends a field outside quotes but is
// escaped within them.
const std::vector<Case> kCases = {
    {"plain", "a,b\nc,d\n"},
    {"no final line end", "a,b\nc,d"},
    {"crlf", "a,b\r\nc,d\r\n"},
    {"a final cr", "a,b\r\nc,d\r"},
    {"empty lines before, between and after", "\n\r\na,b\n\n\r\n\nc,d\n\n"},
    {"empty fields", ",\n,\r\n\"\",\"\"\n"},
    {"quotes doubled, commas and line ends in quotes",
     "\"a\"\"b\",\"c,d\"\n\"e\nf\",\"g\r\nh\"\r\n\"\"\"\",\"x\"\"\"\n"},
    {"a lone cr is data", "\ra,b\rc\n\"\r\",d\r\r\n"},
    {"escapes", "<a>,&\\\n\x01\x1f,\b\f\t\n\"<\x7f>\",\"\\\\\"\n"},
    {"line and paragraph separators",
     "\xE2\x80\xA8,\xE2\x80\xA9\n\"a\xE2\x80\xA8\",b\xE2\x80\x93\xE2\x82\xAC\n"
     "\xE2\x80\xAA,\xE2\x80\xA7\n"},
    {"non-ascii", "\xC3\xA9t\xC3\xA9,\xF0\x9F\x98\x80\n\"\xE6\x97\xA5\",\xE2\x82\xAC\n"},
    {"long fields", kLong + "," + kLong + "<" + kLong + "\n\"" + kLong + "\"\"" + kLong + "\"," +
                        kLong + "\xE2\x80\xA8\n"},
    {"fields of 15, 16 and 17 bytes",
     "0123456789abcde,0123456789abcdef\n0123456789abcdefg,\"0123456789abcdef\"\n"},
    {"one field a record", "a\n\"b\"\n\n\"\"\nc"},
    {"a quoted field ends the document", "a,\"b\""},
    {"tabs, escaped within quotes", "a\tb\n\"c\td\"\t\"\t\"\n\t\n", '\t'},
    {"semicolons", "a;b\n\"c;d\";\"\"\n;\n", ';'},
    {"a delimiter that is escaped", "a<b\n\"c<d\"<\n", '<'},
};

TEST(CsvBodyWriter, WritesTheBodyOfTheParsedRecords) {
  for (const Case& c : kCases) {
    std::string want = ParsedBody(c.bytes, c.delimiter);
    ASSERT_FALSE(want.starts_with("parse: ")) << c.name << ": " << want;
    // The writer needs 64 bytes of room for a step. Pieces of 63 or less go through its staging
    // buffer, while 64 and more are first written directly and then topped up from staging.
    for (size_t piece : {size_t{1}, size_t{2}, size_t{7}, size_t{63}, size_t{64}, size_t{65},
                         size_t{100}, size_t{4096}}) {
      for (auto scan : {CsvBodyWriter::Scan::kFastest, CsvBodyWriter::Scan::kBytes}) {
        EXPECT_EQ(WrittenInPieces(c.bytes, c.delimiter, piece, scan), want)
            << c.name << ", pieces of " << piece
            << (scan == CsvBodyWriter::Scan::kBytes ? ", bytes" : "");
      }
    }
  }
}

// Random documents of the bytes that matter, written with the quotes and line ends a file may
// have.
TEST(CsvBodyWriter, RandomDocumentsMatchTheParsedBody) {
  // The fixed seed gives the same documents on each run, so the round number in a failure message
  // is enough to find one again.
  std::mt19937 random(20261218);
  const std::vector<std::string> kPieces = {"a",  "b",    "0123456789", "\"", ",", ";", "\t",
                                            "\n", "\r",   "\r\n",       "<",  "&", "\\", "\x01",
                                            " ",  "\xC3\xA9", "\xE2\x80\xA8", "\xE2\x80\x93",
                                            "\xF0\x9F\x98\x80", kLong};
  for (int round = 0; round < 400; ++round) {
    const char delimiter = round % 3 == 0 ? '\t' : ',';
    const size_t width = 1 + random() % 4;
    std::string document;
    for (size_t record = random() % 12; record > 0; --record) {
      if (random() % 5 == 0) document += random() % 2 ? "\n" : "\r\n";
      for (size_t field = 0; field < width; ++field) {
        std::string value;
        // Pieces join up freely, so a CR followed by an LF can form a line end inside a value. A
        // value with a CR is quoted below, since a bare one before the record's LF would be read
        // as part of the line end.
        for (size_t k = random() % 5; k > 0; --k) value += kPieces[random() % kPieces.size()];
        // An empty value of a one-field record would make an empty line: it is quoted.
        bool quoted = CsvFieldNeedsQuotes(value, delimiter) || random() % 4 == 0 ||
                      (width == 1 && value.empty()) || value.find('\r') != std::string::npos;
        if (field > 0) document += delimiter;
        if (quoted) {
          document += '"';
          for (char ch : value) document += ch == '"' ? std::string("\"\"") : std::string(1, ch);
          document += '"';
        } else {
          document += value;
        }
      }
      document += random() % 3 == 0 ? "\r\n" : "\n";
    }
    // After a CR LF this leaves a lone CR as the last byte, which the writer drops: "a\r" gives
    // the cell "a".
    if (!document.empty() && random() % 4 == 0) document.pop_back();  // no final LF
    std::string want = ParsedBody(document, delimiter);
    ASSERT_FALSE(want.starts_with("parse: ")) << round << ": " << want;
    if (want == ParsedBody("", delimiter)) continue;  // no records: never written this way
    for (size_t piece : {size_t{1}, size_t{13}, size_t{64}, size_t{1000}}) {
      for (auto scan : {CsvBodyWriter::Scan::kFastest, CsvBodyWriter::Scan::kBytes}) {
        ASSERT_EQ(WrittenInPieces(document, delimiter, piece, scan), want)
            << "round " << round << ", pieces of " << piece << ": " << document;
      }
    }
  }
}

TEST(CsvPartRows, GivesItsRowsAndABodyThatStartsOverWhenCopied) {
  // The three bytes at each end lie outside the part: 23 bytes in all, 17 of them records. They
  // would show up in the cells or the body if the offset or size were ignored.
  const std::string kData = "xxx\"a,b\",c\n\nd,\"e\"\"\"\nyyy";
  CsvPartRows rows(kData, 3, kData.size() - 6, ',', 2, 2);
  EXPECT_EQ(rows.bytes(), "\"a,b\",c\n\nd,\"e\"\"\"\n");
  EXPECT_EQ(rows.widest_row(), 2u);
  std::vector<std::string_view> cells;
  // The later row is asked for first, so the table is parsed on that call and reused for row 0.
  // The empty line between the records does not count as a row, and cells is cleared on each call.
  rows.Row(1, cells);
  EXPECT_EQ(cells, (std::vector<std::string_view>{"d", "e\""}));
  rows.Row(0, cells);
  EXPECT_EQ(cells, (std::vector<std::string_view>{"a,b", "c"}));

  const std::string want =
      "{\"majorDimension\":\"ROWS\",\"values\":[[\"a,b\",\"c\"],[\"d\",\"e\\\"\"]]}";
  google::BodyReader reader = google::AppendBodyReader(rows);
  char buffer[10];
  std::string first(buffer, reader(buffer, sizeof buffer));
  // The copy is taken after ten bytes were read and must still begin at the opening.
  // CsvBodyReader's copy constructor makes a new writer for this; a plain copy would carry on from
  // the middle.
  google::BodyReader again = reader;  // a request sent again
  std::string body;
  while (size_t n = again(buffer, sizeof buffer)) body.append(buffer, n);
  EXPECT_EQ(body, want);
  EXPECT_EQ(first, want.substr(0, 10));
  // The body built whole and the size told for it must agree with what the reader sends.
  EXPECT_EQ(google::AppendBody(rows), want);
  EXPECT_EQ(google::AppendBodySize(rows), want.size());
}

}  // namespace
}  // namespace quillmark::app
