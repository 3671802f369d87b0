// The command line's run, beside the core: what the program does with its arguments.
#pragma once

namespace grendlock {

enum class Outcome { Evaluated, Failed, Usage };

// The whole run over the PNG files of both directories, paired by sorted position, with its
// console lines; main maps the outcome to the exit status. The first failing pair ends the run.
// A standard output that fails is reported once, on standard error, and makes a run Failed,
// though the run goes on to its end and writes its statistics.
Outcome run(int argc, char** argv);

}  // namespace grendlock
