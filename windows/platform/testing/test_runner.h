// Runs a gtest program's cases each in a process of its own (see test_runner.cpp).
#pragma once

namespace quorvel::testing {

// Takes the place of RUN_ALL_TESTS in a main: parses gtest's flags and runs the selected cases.
int RunTestProgram(int argc, char** argv);

}  // namespace quorvel::testing
