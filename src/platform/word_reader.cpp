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

Result<std::string> FdWordReader::ReadWord() {
  std::string word;
  for (;;) {
    char c = 0;
    ssize_t n = ::read(fd_, &c, 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (!word.empty()) return word;
      return Fail(StrCat("read /dev/stdin: ", ErrnoText(errno)));
    }
    if (n == 0) {
      if (word.empty()) return Fail("EOF");
      return word;
    }
    if (IsWhiteSpace(c)) {
      if (word.empty()) continue;
      return word;
    }
    word.push_back(c);
  }
}

}  // namespace quillmark
