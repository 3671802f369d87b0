// Entry point: hands the command line over and maps the outcome to the exit status.
#include "grendlock.h"

int main(int argc, char** argv) {
  switch (run(argc, argv)) {
    case Outcome::Evaluated:
      return 0;
    case Outcome::Usage:
      return 1;
    case Outcome::Failed:
      break;
  }
  return 2;
}
