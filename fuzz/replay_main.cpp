// The entry point of a fuzz target built without libFuzzer: hands every file named on the command
// line, and every file inside a folder named there, to LLVMFuzzerTestOneInput once, in name
// order. Any compiler builds it, so the committed seeds run as ordinary tests (ctest -L fuzz); a
// failed property check aborts as it does under libFuzzer, and the name of the input that caused
// it is the last line on standard error.
//
//   <target> PATH...
//
// Exits 0 when every input ran, 1 when a path cannot be read or names no input, 2 without paths.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

namespace fs = std::filesystem;

// The inputs `path` stands for: the path itself when it is a file, else the regular files of the
// folder (not its subfolders), sorted. Empty with `error` set when the path cannot be listed.
std::vector<fs::path> InputsOf(const fs::path& path, std::error_code& error) {
  if (!fs::is_directory(path, error)) {
    if (error) return {};
    return {path};
  }
  std::vector<fs::path> inputs;
  for (fs::directory_iterator it(path, error), end; !error && it != end; it.increment(error)) {
    if (it->is_regular_file(error)) inputs.push_back(it->path());
  }
  if (error) return {};
  std::sort(inputs.begin(), inputs.end());
  return inputs;
}

// Runs one input; false when the file cannot be read. The bytes sit in a buffer of exactly their
// size, so that a sanitizer build notices a read past the end.
bool Replay(const fs::path& input) {
  std::ifstream file(input, std::ios::binary);
  if (!file) return false;
  std::string bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  if (file.bad()) return false;
  std::unique_ptr<uint8_t[]> buffer(new uint8_t[bytes.size()]);
  std::copy(bytes.begin(), bytes.end(), buffer.get());
  std::fprintf(stderr, "replaying %s\n", input.string().c_str());
  LLVMFuzzerTestOneInput(buffer.get(), bytes.size());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FILE_OR_FOLDER...\n", argv[0]);
    return 2;
  }
  size_t replayed = 0;
  for (int i = 1; i < argc; ++i) {
    std::error_code error;
    std::vector<fs::path> inputs = InputsOf(argv[i], error);
    if (error) {
      std::fprintf(stderr, "%s: cannot read %s: %s\n", argv[0], argv[i], error.message().c_str());
      return 1;
    }
    // A folder without inputs is most likely a wrong path; passing then would test nothing.
    if (inputs.empty()) {
      std::fprintf(stderr, "%s: no input in %s\n", argv[0], argv[i]);
      return 1;
    }
    for (const fs::path& input : inputs) {
      if (!Replay(input)) {
        std::fprintf(stderr, "%s: cannot read %s\n", argv[0], input.string().c_str());
        return 1;
      }
      ++replayed;
    }
  }
  std::printf("%zu inputs replayed\n", replayed);
  return 0;
}
