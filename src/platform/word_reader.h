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
  // The descriptor the words come from, so a caller can wait on it together with other
  // events and read the word itself; -1 when there is none.
  virtual int fd() const { return -1; }
};

// Builds a word from bytes given one at a time, by the rules of ReadWord: white space before
// the word is skipped, the first white space after it ends it.
class WordAccumulator {
 public:
  // Takes one byte; true when it ended the word, which is then in word().
  bool Add(char c);
  const std::string& word() const { return word_; }

 private:
  std::string word_;
};

// Reads words from a file descriptor, one byte at a time so that what follows a word stays
// unread for the next reader.
class FdWordReader : public WordReader {
 public:
  explicit FdWordReader(int fd) : fd_(fd) {}
  Result<std::string> ReadWord() override;
  int fd() const override { return fd_; }

 private:
  int fd_;
};

}  // namespace quillmark
