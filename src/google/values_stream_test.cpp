#include "google/values_stream.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace quillmark::google {
namespace {

using namespace std::string_view_literals;

// What a download file would end up holding: rows as [a|b], a restart forgetting all before it.
class TextSink : public ValueSink {
 public:
  Status Cell(std::string_view text) override {
    text_ += row_open_ ? "|" : "[";
    row_open_ = true;
    text_.append(text);
    return {};
  }
  Status EndRow() override {
    text_ += row_open_ ? "]" : "[]";
    row_open_ = false;
    return {};
  }
  Status Restart() override {
    text_.clear();
    row_open_ = false;
    ++restarts_;
    return {};
  }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
  bool row_open_ = false;
  int restarts_ = 0;
};

// The outcome of decoding: the rows, or "error: " and the message.
std::string Whole(std::string_view answer) {
  std::string copy(answer);
  TextSink sink;
  auto status = ReadValuesAnswer(copy, sink);
  if (!status) return "error: " + status.error().message;
  return sink.text();
}

// The same answer streamed in pieces that end at `cuts`.
std::string Streamed(std::string_view answer, const std::vector<size_t>& cuts, size_t batch_bytes,
                     JsonScanPath path = JsonScanPath::kFastest) {
  TextSink sink;
  ValuesAnswerStream stream(sink, batch_bytes, path);
  if (auto began = stream.Begin(); !began) return "error: " + began.error().message;
  size_t start = 0;
  for (size_t cut : cuts) {
    if (auto taken = stream.Take(answer.substr(start, cut - start)); !taken) {
      return "error: " + taken.error().message;
    }
    start = cut;
  }
  if (auto taken = stream.Take(answer.substr(start)); !taken) {
    return "error: " + taken.error().message;
  }
  if (auto finished = stream.Finish(); !finished) return "error: " + finished.error().message;
  return sink.text();
}

// Answers as the service sends them, and as it might: every one is cut at every byte offset
// into two pieces, and into pieces of one byte, with batches of one row and of many.
const std::string_view kAnswers[] = {
    R"({"range":"Sheet1!A1:B2","majorDimension":"ROWS","values":[["a","b"],["c","d"]]})",
    R"({"range":"Sheet1!A1:Z1000"})",
    R"({"values":[]})",
    R"({"values":[[]]})",
    R"({"values":[[],["x"],[]]})",
    R"({"values":[["say \"hi\"","\\"],["\\\\\"","\\\\"]]})",
    R"({"values":[["[","]","{","}",",","],[","\"],[\""]]})",
    R"({"values":[["\u00e9t\u00e9","\ud83d\ude00","\n\t\r"]]})",
    "{\"values\":[[\"\xc3\xa9t\xc3\xa9\",\"\xf0\x9f\x98\x80\",\"\xe2\x82\xac\"]]}",
    R"({"values":[[1,2.5,-3e4,true,false,null]]})",
    R"({"values":[["a"]],"range":"Sheet1!A1","majorDimension":"ROWS"})",
    R"({"majorDimension":"ROWS","values":[["first"]],"values":[["second"],["rows"]]})",
    R"({"values":[["gone"]],"values":null})",
    R"({"values":null})",
    R"({"values":[["a"]],"values":[]})",
    R"({"val\u0075es":[["escaped key"]]})",
    R"({"other":{"values":[["nested, not ours"]]},"values":[["ours"]]})",
    R"({"other":[["x"]],"values":[["y"]]})",
    " \n{ \"values\" : [ [ \"a\" , \"b\" ] ,\n [ \"c\" ] ] , \"range\" : \"R\" } \n",
    R"({"values":[["a\\"],["\\"],["\\\\\\"]]})",
    // Not in the shape of a values answer, or not JSON: refused as a whole answer is.
    R"([["a"]])",
    R"({"values":"a"})",
    R"({"values":["a"]})",
    R"({"values":[["a"],"b"]})",
    R"({"values":[[{"a":1}]]})",
    R"({"values":[[["a"]]]})",
    R"({"values":[["a"]]} x)",
    R"({"values":[["a"]],"values":5})",
    R"({"values":[["a"],["b"])",
    R"({"values":[["a"],["b)",
    R"({"values":[["a"],]})",
    R"({"values":[["a"] ["b"]]})",
    R"({"values":[["a"]] "range":"x"})",
    "{\"values\":[[\"bad \xff byte\"]]}",
    "{\"values\":[[\"tab\tinside\"]]}",
    R"({"values":[[tru]]})",
    "{\"values\":[[\"a\"]\0\0],\"x\":1}"sv,
    R"({"values":[["a"] x]})",
    R"({"values":[["a"]x,["b"]]})",
    "",
    "null",
};

TEST(ValuesAnswerStreamTest, EveryCutGivesWhatTheWholeAnswerGives) {
  for (std::string_view answer : kAnswers) {
    std::string want = Whole(answer);
    for (size_t batch : {size_t{1}, size_t{1} << 20}) {
      for (size_t cut = 0; cut <= answer.size(); ++cut) {
        EXPECT_EQ(Streamed(answer, {cut}, batch), want)
            << "answer " << answer << " cut at " << cut << " batch " << batch;
      }
      std::vector<size_t> every_byte;
      for (size_t i = 1; i < answer.size(); ++i) every_byte.push_back(i);
      for (JsonScanPath path : {JsonScanPath::kBytes, JsonScanPath::kWords,
                                JsonScanPath::kFastest}) {
        EXPECT_EQ(Streamed(answer, every_byte, batch, path), want)
            << "answer " << answer << " in single bytes, batch " << batch;
      }
    }
  }
}

// An answer with two faults is refused; which fault the words name may differ, as the stream
// meets the rows before it meets the text that closes the answer.
TEST(ValuesAnswerStreamTest, AnswersWithTwoFaultsAreRefused) {
  const std::string_view kTwoFaults[] = {
      R"({"values":[["a"],])",         // a comma before the end, and the answer never closes
      R"({"values":[[{"a":1}]],"x":)",  // a cell that is an object, and a member without value
  };
  for (std::string_view answer : kTwoFaults) {
    ASSERT_TRUE(Whole(answer).starts_with("error: json: ")) << answer;
    for (size_t cut = 0; cut <= answer.size(); ++cut) {
      EXPECT_TRUE(Streamed(answer, {cut}, 1).starts_with("error: json: ")) << answer;
    }
  }
}

// The whole answer's decoder reads only what it needs and let this through, as the rows [a|c];
// the stream decodes every row it cuts and refuses it.
TEST(ValuesAnswerStreamTest, BrokenJsonBetweenCellsIsRefused) {
  std::string_view answer = R"({"values":[["a":[Z"b"]],"c"]],"range":"x"})";
  for (size_t cut = 0; cut <= answer.size(); ++cut) {
    EXPECT_EQ(Streamed(answer, {cut}, 1),
              "error: json: The JSON document has an improper structure: missing or superfluous "
              "commas, braces, missing keys, etc.")
        << cut;
  }
}

TEST(ValuesAnswerStreamTest, ShapeFaultsAreRefusedWithTheWholeAnswersWords) {
  struct Case {
    std::string_view name, answer, want;
  };
  const Case kCases[] = {
      {"not an object", R"([["a"]])",
       "error: json: The JSON element does not have the requested type."},
      {"values not an array", R"({"values":"a"})",
       "error: json: The JSON element does not have the requested type."},
      {"row not an array", R"({"values":[["a"],"b"]})",
       "error: json: The JSON element does not have the requested type."},
      {"cell an object", R"({"values":[[{"a":1}]]})",
       "error: json: The JSON element does not have the requested type."},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(Whole(c.answer), c.want) << c.name;
    EXPECT_EQ(Streamed(c.answer, {}, 1), c.want) << c.name;
  }
}

// Large answers of random rows, with cells that hold what makes cutting hard, in pieces of
// random sizes and batches of a few kilobytes: the same rows as the whole answer.
TEST(ValuesAnswerStreamTest, RandomAnswersInRandomPiecesMatchTheWholeAnswer) {
  std::mt19937 random(17122026);
  const std::vector<std::string> cells = {
      R"("plain")", R"("")",       R"("a\"b")",  R"("\\")",     R"("\\\"")", R"("],[")",
      R"("{\"x\":[1]}")", "\"\xc3\xa9\"", R"("\u00e9")", R"("\ud83d\ude00")", "12.5", "true",
      "null",      R"("line\nbreak")"};
  for (int round = 0; round < 40; ++round) {
    std::string answer = R"({"range":"Sheet1!A1:Z","majorDimension":"ROWS","values":[)";
    size_t rows = 1 + random() % 300;
    for (size_t r = 0; r < rows; ++r) {
      if (r > 0) answer += random() % 5 == 0 ? " ,\n" : ",";
      answer += "[";
      size_t width = random() % 8;
      for (size_t c = 0; c < width; ++c) {
        if (c > 0) answer += ",";
        answer += cells[random() % cells.size()];
      }
      answer += "]";
    }
    answer += "]}";
    std::vector<size_t> cuts;
    size_t at = 0;
    while (true) {
      at += 1 + random() % 700;
      if (at >= answer.size()) break;
      cuts.push_back(at);
    }
    std::string want = Whole(answer);
    ASSERT_EQ(want.rfind("error", 0), std::string::npos) << answer;
    ASSERT_EQ(Streamed(answer, cuts, 1 + random() % 4096), want) << answer;
  }
}

// A request sent again after part of its answer came in: the second answer starts over.
TEST(ValuesAnswerStreamTest, BeginningAgainForgetsTheEarlierTry) {
  TextSink sink;
  ValuesAnswerStream stream(sink, 1);
  ASSERT_TRUE(stream.Begin());
  ASSERT_TRUE(stream.Take(R"({"values":[["old"],["rows"],["x)"));
  ASSERT_TRUE(stream.Begin());
  ASSERT_TRUE(stream.Take(R"({"values":[["new"]]})"));
  ASSERT_TRUE(stream.Finish());
  EXPECT_EQ(sink.text(), "[new]");
}

// A sink that fails (a full disk) stops the stream with its own error.
TEST(ValuesAnswerStreamTest, ASinkErrorStopsTheStream) {
  class FullDisk : public ValueSink {
   public:
    Status Cell(std::string_view) override { return Fail(ErrorKind::kIo, "no space left"); }
    Status EndRow() override { return {}; }
    Status Restart() override { return {}; }
  } sink;
  ValuesAnswerStream stream(sink, 1);
  ASSERT_TRUE(stream.Begin());
  auto taken = stream.Take(R"({"values":[["a"],["b"]]})");
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().message, "no space left");
}

}  // namespace
}  // namespace quillmark::google
