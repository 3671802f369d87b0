// Replays fuzz inputs without libFuzzer: every file named, and every file in a folder named, goes
// once through the fuzz target, so that a crasher replays in any build (sanitized or not, GCC or
// clang). Usage: fuzz_replay <file or folder>...
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

// The files to replay for one argument, a folder's in byte order; false when it can't be read.
bool inputsOf(const std::string& path, std::vector<std::string>& files) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  if (!S_ISDIR(st.st_mode)) {
    files.push_back(path);
    return true;
  }
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return false;
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir))
    if (entry->d_name[0] != '.') names.push_back(entry->d_name);
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) files.push_back(path + "/" + name);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <file or folder>...\n", argv[0]);
    return 2;
  }
  std::vector<std::string> files;
  for (int k = 1; k < argc; ++k)
    if (!inputsOf(argv[k], files)) {
      std::fprintf(stderr, "%s: %s\n", argv[k], std::strerror(errno));
      return 1;
    }
  for (const std::string& path : files) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) {
      std::fprintf(stderr, "%s: can't be read\n", path.c_str());
      return 1;
    }
    // Named before it runs, so that the input of a crash is the last one named.
    std::fprintf(stderr, "replaying %s\n", path.c_str());
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  }
  std::printf("Replayed %zu inputs\n", files.size());
  return 0;
}
