// Entry point: sets the process up, hands the command line over and maps the outcome to the
// exit status.
#include <csignal>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include "file_system.h"
#include "grendlock.h"

int main(int argc, char** argv) {
  // A closed standard output must fail its writes, not hand its number to an output file.
  grendlock::reserveStandardDescriptors();
#ifdef __GLIBC__
  // Every pair frees its depth buffers and allocates the same sizes again: keep them in the
  // heap rather than map and fault in fresh pages from the system for each pair.
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 128 << 20);
#endif
  // Beyond a file-size limit a write then fails and is reported like a full disk, instead of
  // the signal killing the run halfway through a file.
  std::signal(SIGXFSZ, SIG_IGN);
  // SIGPIPE, SIGINT and SIGTERM keep their usual actions: a closed pipe on standard output ends
  // the run as it ends any Unix tool, and the file writers hold the other two back only while
  // a temporary file exists.
  switch (grendlock::run(argc, argv)) {
    case grendlock::Outcome::Evaluated:
      return 0;
    case grendlock::Outcome::Usage:
      return 1;
    case grendlock::Outcome::Failed:
      break;
  }
  return 2;
}
