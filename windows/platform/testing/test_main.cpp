// The main of every test program: each selected case runs in a process of its own, by hand as
// under ctest.
#include "test_runner.h"

int main(int argc, char** argv) { return quorvel::testing::RunTestProgram(argc, argv); }
