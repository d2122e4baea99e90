// A process of its own that holds a file open for writing through the stand-in's streams, as
// another copy of the app would, for the tests of file sharing between processes. Given a Linux
// path, it opens the file as a stream for writing and says "open" on standard output (or
// "refused 0x<HRESULT>" and exits 1), keeps the stream open until its standard input ends, then
// closes it and says "closed".
#include <cstdio>
#include <iostream>
#include <string>

#include "platform/storage.h"
#include "platform/storagefiles.h"
#include "platform/testing/async.h"
#include "platform/testing/storage.h"

namespace {

template <typename Async>
auto Finish(const Async& async) {
  plat::testing::RunUntilIdle();
  return async.GetResults();
}

void Say(const char* text) {
  std::puts(text);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s LINUX_PATH\n", argv[0]);
    return 2;
  }
  try {
    auto file = Finish(plat::StorageFile::GetFileFromPathAsync(plat::testing::WindowsPath(argv[1])));
    auto stream = Finish(file.OpenAsync(plat::FileAccessMode::ReadWrite));
    Say("open");
    for (std::string line; std::getline(std::cin, line);) {
    }
    stream.Close();
    Say("closed");
    return 0;
  } catch (const plat::hresult_error& error) {
    char text[32];
    std::snprintf(text, sizeof text, "refused 0x%08X", static_cast<unsigned>(error.code()));
    Say(text);
    return 1;
  }
}
