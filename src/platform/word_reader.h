// Reading the words a user types on standard input.
#pragma once

#include <string>

#include "platform/error.h"

namespace quillmark {

class WordReader {
 public:
  virtual ~WordReader() = default;
  // Skips white space (blanks, tabs, line ends), then returns the characters up to the next
  // white space or the end of the input. The one white-space character that ends the word is
  // consumed; nothing after it is. Fails with "EOF" when the input ends before a word.
  virtual Result<std::string> ReadWord() = 0;
};

// Reads words from a file descriptor, one byte at a time so that what follows a word stays
// unread for the next reader.
class FdWordReader : public WordReader {
 public:
  explicit FdWordReader(int fd) : fd_(fd) {}
  Result<std::string> ReadWord() override;

 private:
  int fd_;
};

}  // namespace quillmark
