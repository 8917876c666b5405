/*
 * Reads one word at a time from a descriptor. ReadWord starts a fresh accumulator on each call and
 * feeds it single bytes until one ends the word.
 */
#include "platform/word_reader.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/text.h"

namespace quillmark {
namespace {

bool IsWhiteSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

}  // namespace

bool WordAccumulator::Add(char c) {
  if (IsWhiteSpace(c)) return !word_.empty();
  word_.push_back(c);
  return false;
}

Result<std::string> FdWordReader::ReadWord() {
  WordAccumulator word;
  for (;;) {
    char c = 0;
    ssize_t n = ::read(fd_, &c, 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Hands over the word begun before the error; a lasting error shows up on the next call.
      if (!word.word().empty()) return word.word();
      return Fail(ErrorKind::kIo, StrCat("read /dev/stdin: ", ErrnoText(errno)));
    }
    if (n == 0) {
      if (word.word().empty()) return Fail(ErrorKind::kIo, "EOF");
      return word.word();
    }
    if (word.Add(c)) return word.word();
  }
}

}  // namespace quillmark
