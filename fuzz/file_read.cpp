// The file readers and writers on arbitrary content: what WriteFileAtomically and ReplacingFile
// write, ReadWholeFile and ReadRegularFile read back unchanged, and the size cap holds exactly.
// The first byte of the input chooses the cap.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "platform/file.h"

namespace {

const std::string& Folder() {
  static const std::string folder = [] {
    std::string pattern = "/tmp/quillmark-fuzz-file-XXXXXX";
    return std::string(::mkdtemp(pattern.data()));
  }();
  return folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t cap = static_cast<size_t>(data[0]) * 4;
  std::string_view content(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string path = Folder() + "/file";

  auto written = quillmark::WriteFileAtomically(path, content, 0600);
  FUZZ_CHECK_MSG(written.has_value(), written ? "" : written.error().message);
  auto whole = quillmark::ReadWholeFile(path);
  FUZZ_CHECK(whole.has_value() && *whole == content);

  auto capped = quillmark::ReadRegularFile(path, cap);
  if (content.size() <= cap) {
    FUZZ_CHECK(capped.has_value() && *capped == content);
  } else {
    FUZZ_CHECK(!capped.has_value() &&
               capped.error().message == "read " + path + ": file larger than " +
                                             std::to_string(cap) + " bytes");
  }

  // A replacement that starts over half way gives exactly the bytes written after the restart.
  {
    auto file = quillmark::ReplacingFile::Open(path);
    FUZZ_CHECK(file.has_value() && !file->direct());
    FUZZ_CHECK(quillmark::WriteAll(file->fd(), content.substr(0, content.size() / 2), path));
    FUZZ_CHECK(file->Restart().has_value());
    FUZZ_CHECK(quillmark::WriteAll(file->fd(), content, path).has_value());
    FUZZ_CHECK(file->Commit().has_value());
  }
  auto replaced = quillmark::ReadWholeFile(path);
  FUZZ_CHECK(replaced.has_value() && *replaced == content);
  ::unlink(path.c_str());
  return 0;
}
