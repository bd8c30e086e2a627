#pragma once

namespace quibbet {

// Starts the program and runs it until the last window is gone. Returns the
// process's exit code (101 when start-up fails).
int run(int argc, char** argv);

}  // namespace quibbet
