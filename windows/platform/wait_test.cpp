/*
 * Tests CoWaitForMultipleObjects on events, simulated processes and a real forked child. The
 * checks cover which index a wait reports, what a wait takes from auto-reset and manual-reset
 * events, timeouts counted on the test clock, and argument errors. Each test makes its own handles
 * and closes them at its end.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "platform/async.h"
#include "platform/testing/async.h"
#include "platform/testing/desktop.h"
#include "platform/win32.h"

using namespace plat;
namespace pt = plat::testing;
using namespace std::chrono_literals;

TEST(CoWaitForMultipleObjects, ReturnsTheLowestSignalledHandleAndTakesOnlyItsSignal) {
  HANDLE first = CreateEventW(nullptr, FALSE, FALSE, nullptr);   // auto-reset
  HANDLE second = CreateEventW(nullptr, FALSE, FALSE, nullptr);  // auto-reset
  // The second event is set first, so index 0 on the next wait shows that the lowest index wins
  // whatever order the signals came in.
  SetEvent(second);
  SetEvent(first);
  HANDLE both[] = {first, second};
  DWORD index = 99;
  ASSERT_EQ(CoWaitForMultipleObjects(CWMO_DEFAULT, 0, 2, both, &index), S_OK);
  EXPECT_EQ(index, 0u);
  ASSERT_EQ(CoWaitForMultipleObjects(CWMO_DEFAULT, 0, 2, both, &index), S_OK);
  EXPECT_EQ(index, 1u) << "the second event kept its signal";
  // Both signals are now taken; with a zero timeout the wait answers RPC_S_CALLPENDING instead of
  // blocking.
  EXPECT_EQ(CoWaitForMultipleObjects(CWMO_DEFAULT, 0, 2, both, &index), RPC_S_CALLPENDING);
  CloseHandle(first);
  CloseHandle(second);
}

TEST(CoWaitForMultipleObjects, WakesWhenAnotherThreadSetsTheEvent) {
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  auto setter = ThreadPool::RunAsync([event] { SetEvent(event); });
  DWORD index = 99;
  EXPECT_EQ(CoWaitForMultipleObjects(CWMO_DISPATCH_CALLS, INFINITE, 1, &event, &index), S_OK);
  EXPECT_EQ(index, 0u);
  EXPECT_EQ(CoWaitForMultipleObjects(CWMO_DEFAULT, 0, 1, &event, &index), S_OK) << "a manual-reset event stays set";
  // Lets the pool task that sets the event finish before the handle is closed.
  pt::RunUntilIdle();
  CloseHandle(event);
}

TEST(CoWaitForMultipleObjects, TimesOutOnThePlatformClock) {
  pt::ManualClock clock;
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::atomic<bool> done{false};
  HRESULT result = S_OK;
  std::thread waiter([&] {
    DWORD index = 0;
    result = CoWaitForMultipleObjects(CWMO_DEFAULT, 1000, 1, &event, &index);
    done = true;
  });
  // Waits until the waiter is blocked, so both advances count against its 1000 ms: after 999 ms it
  // is still waiting, and the next 1 ms reaches the timeout.
  pt::WaitForBlockedWaits();
  clock.Advance(999ms);
  EXPECT_FALSE(done.load());
  clock.Advance(1ms);
  waiter.join();
  EXPECT_EQ(result, RPC_S_CALLPENDING);
  CloseHandle(event);
}

TEST(CoWaitForMultipleObjects, RefusesWhatCannotBeWaitedOn) {
  HANDLE event = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  HANDLE none = nullptr;
  DWORD index = 0;
  // A zero count and a null index pointer are refused with E_INVALIDARG; a null handle gets its
  // own error.
  EXPECT_EQ(CoWaitForMultipleObjects(CWMO_DEFAULT, 0, 0, &event, &index), E_INVALIDARG);
  EXPECT_EQ(CoWaitForMultipleObjects(CWMO_DEFAULT, 0, 1, &event, nullptr), E_INVALIDARG);
  EXPECT_EQ(CoWaitForMultipleObjects(CWMO_DEFAULT, 0, 1, &none, &index), static_cast<HRESULT>(0x80070006));
  CloseHandle(event);
}

TEST(ProcessHandle, IsSignalledWhenTheSimulatedProcessEnds) {
  DWORD other = pt::AddProcess(L"C:\\Other\\other.exe");
  HWND window = pt::AddWindow(other);
  HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, other);
  ASSERT_NE(process, nullptr);
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE handles[] = {event, process};
  DWORD index = 99;
  EXPECT_EQ(CoWaitForMultipleObjects(CWMO_DEFAULT, 0, 2, handles, &index), RPC_S_CALLPENDING);
  // Ending the simulated process signals its handle, takes its windows with it and frees its id,
  // so a later OpenProcess of it fails.
  pt::EndProcess(other);
  EXPECT_EQ(CoWaitForMultipleObjects(CWMO_DEFAULT, INFINITE, 2, handles, &index), S_OK);
  EXPECT_EQ(index, 1u);
  EXPECT_FALSE(IsWindow(window)) << "its windows went with it";
  EXPECT_EQ(OpenProcess(SYNCHRONIZE, FALSE, other), nullptr);
  CloseHandle(process);
  CloseHandle(event);
}

TEST(ProcessHandle, OfAnotherRealProgramIsSignalledWhenItExits) {
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    char c;
    close(pipeFds[1]);
    (void)!read(pipeFds[0], &c, 1);  // until the test closes its end
    _exit(0);
  }
  close(pipeFds[0]);
  HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(child));
  ASSERT_NE(process, nullptr);
  DWORD index = 99;
  EXPECT_EQ(CoWaitForMultipleObjects(CWMO_DEFAULT, 0, 1, &process, &index), RPC_S_CALLPENDING);
  // Closing the last write end ends the child's read, so it exits and its handle becomes
  // signalled.
  close(pipeFds[1]);
  EXPECT_EQ(CoWaitForMultipleObjects(CWMO_DEFAULT, INFINITE, 1, &process, &index), S_OK);
  EXPECT_EQ(index, 0u);
  CloseHandle(process);
  // Reaps the child so it is not left a zombie.
  waitpid(child, nullptr, 0);
}
