// A test program of the cross build, run under wine64 by the wine tests: the helper's reading of
// "wait" built as the helper ships (mingw-w64, its C runtime and libstdc++). Each line of standard
// input is base64 of one text; each output line is DescribeHelperReading and DescribeWait of that
// text, separated by a blank. The native side compares them with the whole text's exact reading.
#include <cstdio>
#include <iostream>
#include <string>

#include "Base64.h"
#include "WaitTexts.h"

int main() {
  using namespace quorvel::printer;
  std::string line;
  while (std::getline(std::cin, line)) {
    const std::string text = Base64Decode(line);
    const std::string described = testing::DescribeHelperReading(text) + " " + testing::DescribeWait(text);
    std::fwrite(described.data(), 1, described.size(), stdout);
    std::fputc('\n', stdout);
  }
  std::fflush(stdout);
  return 0;
}
