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

// `line` as printLine shows it on a terminal: each C0 and C1 control character and DEL (as a
// byte, or as the UTF-8 of a C1 control) written as \t, \n, \r or \xHH, so that a name can
// neither steer the terminal nor forge a line. Every other byte, valid UTF-8 or not, stays.
std::string terminalText(const std::string& line);

}  // namespace grendlock
