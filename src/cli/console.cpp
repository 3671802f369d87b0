// The command line's console writer and its one report of a standard output that fails.
#include "console.h"

#include <cerrno>
#include <cstring>
#include <iostream>

namespace grendlock {

void printLine(const std::string& line) {
  const bool wasGood = !std::cout.fail();
  std::cout << line << std::endl;
  if (wasGood && std::cout.fail()) {
    const int error = errno;
    std::cerr << "ERROR: Couldn't write to standard output: " << std::strerror(error) << std::endl;
  }
}

bool consoleFailed() { return std::cout.fail(); }

}  // namespace grendlock
