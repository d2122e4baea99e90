/*
 * Tests ShellExecuteW against a recording test double. In the first test, a call from a thread
 * outside a single-threaded apartment fails with SE_ERR_ACCESSDENIED. After CoInitializeEx,
 * opening an existing file returns more than 32 and records the verb, file, parameters and show
 * command. Missing files, missing folders and an unknown verb return the matching shell codes and
 * add nothing to the record. The second test shows that records are kept only while at least one
 * ShellRecorder is alive, and are cleared when the last one is destroyed.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <thread>

#include "platform/shell.h"
#include "platform/testing/shell.h"
#include "platform/testing/storage.h"

using namespace plat;
namespace pt = plat::testing;

TEST(Shell, AnExistingFileIsHandedOnAndFailuresGiveTheShellsCodes) {
  unsetenv("QUORVEL_SHELL_OPEN");
  pt::ShellRecorder recorder;
  pt::TemporaryAppData files;
  auto report = files.Root() / "cierre.pdf";
  pt::WriteFileBytes(report, {'%'});
  const std::wstring path = pt::WindowsPath(report);
  // Turns the returned handle into the integer outcome, which is then compared with 32 or with an
  // SE_ERR_* code.
  auto code = [](HINSTANCE result) { return reinterpret_cast<intptr_t>(result); };
  // Outside a single-threaded apartment (the JavaScript thread, the pool) nothing opens.
  std::thread([&] {
    EXPECT_EQ(code(ShellExecuteW(nullptr, L"open", path.c_str(), nullptr, nullptr, SW_SHOWNORMAL)),
              SE_ERR_ACCESSDENIED);
  }).join();
  EXPECT_TRUE(pt::ShellExecutions().empty());
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);  // as a UI thread is

  EXPECT_GT(code(ShellExecuteW(nullptr, L"open", path.c_str(), nullptr, nullptr, SW_SHOWNORMAL)), 32);
  EXPECT_GT(code(ShellExecuteW(nullptr, nullptr, path.c_str(), L"/S", nullptr, SW_SHOW)), 32);
  auto executions = pt::ShellExecutions();
  ASSERT_EQ(executions.size(), 2u);
  EXPECT_EQ(executions[0].verb, L"open");
  EXPECT_EQ(executions[0].file, path);
  EXPECT_EQ(executions[0].showCommand, SW_SHOWNORMAL);
  // A null verb is recorded as an empty string.
  EXPECT_EQ(executions[1].verb, L"");
  EXPECT_EQ(executions[1].parameters, L"/S");

  struct Case {
    const wchar_t* verb;
    std::wstring file;
    intptr_t result;
  } cases[] = {{L"open", pt::WindowsPath(files.Root() / "no-existe.pdf"), SE_ERR_FNF},
               {L"open", pt::WindowsPath(files.Root() / "no" / "existe.pdf"), SE_ERR_PNF},
               {L"open", L"C:\\Windows\\notepad.exe", SE_ERR_FNF},
               {L"imprimir", path, SE_ERR_NOASSOC}};
  for (auto& c : cases) {
    // Labels any failure in this iteration with the file path.
    SCOPED_TRACE(to_string(c.file));
    EXPECT_EQ(code(ShellExecuteW(nullptr, c.verb, c.file.c_str(), nullptr, nullptr, SW_SHOWNORMAL)), c.result);
  }
  // The failing calls were not recorded, so only the two successful calls remain.
  EXPECT_EQ(pt::ShellExecutions().size(), 2u);
}

TEST(Shell, WhatWasHandedOnIsKeptOnlyWhileARecorderLives) {
  unsetenv("QUORVEL_SHELL_OPEN");
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  pt::TemporaryAppData files;
  auto report = files.Root() / "cierre.pdf";
  pt::WriteFileBytes(report, {'%'});
  const std::wstring path = pt::WindowsPath(report);
  auto open = [&](const wchar_t* parameters) {
    return reinterpret_cast<intptr_t>(ShellExecuteW(nullptr, L"open", path.c_str(), parameters, nullptr, SW_SHOW));
  };

  EXPECT_GT(open(L"/antes"), 32) << "handed on without a recorder too";
  // Built in place inside an optional so it can be destroyed partway through the test by reset.
  std::optional<pt::ShellRecorder> first(std::in_place);
  EXPECT_TRUE(pt::ShellExecutions().empty()) << "nothing was kept before the recorder";
  open(L"/primero");
  {
    pt::ShellRecorder second;
    open(L"/segundo");
  }
  auto executions = pt::ShellExecutions();
  ASSERT_EQ(executions.size(), 2u) << "kept until the last recorder goes";
  EXPECT_EQ(executions[0].parameters, L"/primero");
  EXPECT_EQ(executions[1].parameters, L"/segundo");

  first.reset();
  // This call happens with no recorder alive, so `later` starts with an empty record.
  open(L"/despues");
  pt::ShellRecorder later;
  EXPECT_TRUE(pt::ShellExecutions().empty()) << "the last recorder's going forgot them";
}
