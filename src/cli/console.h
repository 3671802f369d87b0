// The command line's console: every line it prints goes through here.
#pragma once

#include <string>

namespace grendlock {

// Prints `line` and a line end on standard output, flushed at once so that it keeps its place
// among standard error's lines. The first line that can't be written is reported on standard
// error; the stream then stays failed, so that consoleFailed() shows it and nothing more is
// reported.
void printLine(const std::string& line);

// True once a line could not be written.
bool consoleFailed();

}  // namespace grendlock
