#include "platform/shell.h"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <filesystem>
#include <thread>

#include "platform/standin/recorder.h"
#include "platform/standin/storage_model.h"
#include "platform/standin/thread_owner.h"
#include "platform/testing/shell.h"

extern char** environ;

namespace plat {

namespace testing {
struct ShellRecords {
  std::vector<ShellExecution> executions;
};
template class Recorder<ShellRecords>;
}  // namespace testing

namespace {

constexpr intptr_t kHandedOn = 42;

standin::RecordKeeper<testing::ShellRecords>& Kept() { return standin::RecordKeeper<testing::ShellRecords>::Get(); }

HINSTANCE Result(intptr_t value) { return reinterpret_cast<HINSTANCE>(value); }

std::wstring TextOrEmpty(const wchar_t* text) { return text ? std::wstring(text) : std::wstring(); }

// With QUORVEL_SHELL_OPEN=xdg-open in the environment, a file opened without parameters is
// handed to the desktop's opener, which gets the path as its one argument (no shell reads it).
void HandToDesktop(const std::string& linuxPath) {
  const char* opener = std::getenv("QUORVEL_SHELL_OPEN");
  if (!opener || std::strcmp(opener, "xdg-open") != 0) return;
  std::string program = "xdg-open";
  std::string argument = linuxPath;
  char* argv[] = {program.data(), argument.data(), nullptr};
  pid_t child = -1;
  if (posix_spawnp(&child, "xdg-open", nullptr, nullptr, argv, environ) != 0) return;
  std::thread([child] {
    int status = 0;
    waitpid(child, &status, 0);
  }).detach();
}

}  // namespace

HINSTANCE ShellExecuteW(HWND owner, const wchar_t* verb, const wchar_t* file, const wchar_t* parameters,
                        const wchar_t* directory, int showCommand) {
  // The handlers that open a file are apartment-threaded COM objects: outside a single-threaded
  // apartment (the JavaScript thread, the pool) none can be made and nothing is opened.
  if (!standin::InSingleThreadedApartment()) return Result(SE_ERR_ACCESSDENIED);
  std::wstring verbText = TextOrEmpty(verb);
  if (!verbText.empty() && verbText != L"open" && verbText != L"runas") return Result(SE_ERR_NOASSOC);
  auto onDisk = file ? standin::LinuxPathOf(file) : std::nullopt;
  if (!onDisk) return Result(SE_ERR_FNF);
  struct stat info {};
  if (::stat(onDisk->c_str(), &info) != 0) {
    auto folder = std::filesystem::path(*onDisk).parent_path();
    return Result(::stat(folder.c_str(), &info) == 0 ? SE_ERR_FNF : SE_ERR_PNF);
  }
  // A program that a stream (of this process or another) still has open for writing cannot be
  // mapped to run: Windows refuses it with a sharing violation rather than run part of it.
  std::wstring extension = std::filesystem::path(*onDisk).extension().wstring();
  for (auto& c : extension) c = static_cast<wchar_t>(std::towlower(c));
  if (extension == L".exe" && S_ISREG(info.st_mode) && standin::OpenForWriting(*onDisk)) return Result(SE_ERR_SHARE);
  if (directory && *directory) {
    auto folder = standin::LinuxPathOf(directory);
    if (!folder || ::stat(folder->c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return Result(SE_ERR_PNF);
  }
  Kept().Keep([&](testing::ShellRecords& kept) {
    kept.executions.push_back(
        {owner, verbText, std::wstring(file), TextOrEmpty(parameters), TextOrEmpty(directory), showCommand});
  });
  if (!parameters || !*parameters) HandToDesktop(*onDisk);
  return Result(kHandedOn);
}

namespace testing {

std::vector<ShellExecution> ShellExecutions() {
  return Kept().Read([](const ShellRecords& kept) { return kept.executions; });
}

}  // namespace testing
}  // namespace plat
