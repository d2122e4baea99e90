/*
 * Installs WH_KEYBOARD and WH_CALLWNDPROC hooks on the test's own thread and drives key presses
 * and sent messages at a window made on that thread. Each test then compares what the hook
 * procedures recorded with what the window received. The procedures record into globals because a
 * HOOKPROC takes no context. Each one passes the message on with the handle kept in gOlder or
 * gNewer, and TearDown unhooks whatever those still hold.
 */
#include "platform/hooks.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/dispatch.h"
#include "platform/react.h"
#include "platform/testing/async.h"
#include "platform/testing/hooks.h"
#include "platform/testing/input.h"

using namespace plat;
namespace pt = plat::testing;

namespace {

// What the hook procedures saw, in order; they run on the window's thread (the test's).
std::vector<std::string> gSeen;
HHOOK gOlder = nullptr, gNewer = nullptr;
bool gNewerSwallows = false;

// Reads the repeat count from bits 0-15 of lParam, and wasDown and up from bits 30 and 31. A first
// F11 key down gives "key 122 repeat 1 wasDown 0 up 0"; its key up sets both bits.
std::string Describe(const char* who, int code, WPARAM key, LPARAM flags) {
  auto bits = static_cast<uint32_t>(flags);
  return std::string(who) + " code " + std::to_string(code) + " key " + std::to_string(key) + " repeat " +
         std::to_string(bits & 0xFFFF) + " wasDown " + std::to_string((bits >> 30) & 1) + " up " +
         std::to_string(bits >> 31);
}

LRESULT OlderHook(int code, WPARAM wParam, LPARAM lParam) {
  gSeen.push_back(Describe("older", code, wParam, lParam));
  return CallNextHookEx(gOlder, code, wParam, lParam);
}

LRESULT NewerHook(int code, WPARAM wParam, LPARAM lParam) {
  gSeen.push_back(Describe("newer", code, wParam, lParam));
  // Returning 1 without calling CallNextHookEx swallows the message, so neither the older hook nor
  // the window sees it. HC_NOREMOVE calls are never swallowed.
  if (gNewerSwallows && code == HC_ACTION) return 1;
  return CallNextHookEx(gNewer, code, wParam, lParam);
}

struct HookTest : ::testing::Test {
  DispatcherQueueController controller = DispatcherQueueController::CreateOnCurrentThread();
  AppWindow window = ReactNativeWindow::CreateFromCompositor(Compositor()).AppWindow();
  HWND hwnd = GetWindowFromWindowId(window.Id());

  void TearDown() override {
    for (HHOOK hook : {gOlder, gNewer})
      if (hook) UnhookWindowsHookEx(hook);
  }
};

}  // namespace

TEST_F(HookTest, KeyMessagesPassTheThreadsHooksNewestFirstAndASwallowedOneNeverReachesTheWindow) {
  gOlder = SetWindowsHookExW(WH_KEYBOARD, &OlderHook, nullptr, GetCurrentThreadId());
  // Installed second, so it runs first.
  gNewer = SetWindowsHookExW(WH_KEYBOARD, &NewerHook, nullptr, GetCurrentThreadId());
  ASSERT_TRUE(gOlder && gNewer);
  EXPECT_EQ(pt::InstalledHooks(WH_KEYBOARD), 2);

  // One press with one repeat yields three messages (down, repeated down, up), each seen by the
  // newer hook and then the older one: six lines.
  pt::PressKey(hwnd, VK_F11, {.repeats = 1});
  pt::RunUntilIdle();
  EXPECT_EQ(gSeen, (std::vector<std::string>{
                       "newer code 0 key 122 repeat 1 wasDown 0 up 0", "older code 0 key 122 repeat 1 wasDown 0 up 0",
                       "newer code 0 key 122 repeat 1 wasDown 1 up 0", "older code 0 key 122 repeat 1 wasDown 1 up 0",
                       "newer code 0 key 122 repeat 1 wasDown 1 up 1", "older code 0 key 122 repeat 1 wasDown 1 up 1"}));
  auto received = pt::KeysReceived(hwnd);
  ASSERT_EQ(received.size(), 3u);
  EXPECT_EQ(received[0].message, WM_KEYDOWN);
  EXPECT_EQ(received[2].message, WM_KEYUP);

  gSeen.clear();
  gNewerSwallows = true;
  pt::SetKeyDown(VK_MENU, true);
  // With lookedAtFirst, both hooks first see each message with code 3. Then the newer hook alone
  // sees it with code 0 and swallows it, so the window's count stays at 3.
  pt::PressKey(hwnd, 'A', {.lookedAtFirst = true});
  pt::RunUntilIdle();
  pt::SetKeyDown(VK_MENU, false);
  EXPECT_EQ(gSeen, (std::vector<std::string>{
                       "newer code 3 key 65 repeat 1 wasDown 0 up 0", "older code 3 key 65 repeat 1 wasDown 0 up 0",
                       "newer code 0 key 65 repeat 1 wasDown 0 up 0", "newer code 3 key 65 repeat 1 wasDown 1 up 1",
                       "older code 3 key 65 repeat 1 wasDown 1 up 1", "newer code 0 key 65 repeat 1 wasDown 1 up 1"}));
  EXPECT_EQ(pt::KeysReceived(hwnd).size(), 3u) << "the swallowed key never reached the window";

  EXPECT_TRUE(UnhookWindowsHookEx(gNewer));
  // The second unhook fails because the handle is no longer a hook. Clearing gNewer keeps TearDown
  // from unhooking it again.
  EXPECT_FALSE(UnhookWindowsHookEx(gNewer));
  gNewer = nullptr;
  gSeen.clear();
  // A plain press gives a down and an up, one line each from the older hook, and the window's keys
  // grow from 3 to 5.
  pt::PressKey(hwnd, 'A');
  pt::RunUntilIdle();
  EXPECT_EQ(gSeen.size(), 2u) << "only the older hook is left";
  auto keys = pt::KeysReceived(hwnd);
  ASSERT_EQ(keys.size(), 5u);
  EXPECT_EQ(keys[3].message, WM_KEYDOWN);
}

TEST_F(HookTest, HooksAreThoseOfOneThreadOfThisProcess) {
  EXPECT_EQ(SetWindowsHookExW(WH_KEYBOARD, &OlderHook, nullptr, 0), nullptr) << "every thread needs a module";
  EXPECT_EQ(GetLastError(), 1428u);
  EXPECT_EQ(SetWindowsHookExW(WH_KEYBOARD, &OlderHook, nullptr, 0x7FFFFFF0), nullptr);
  EXPECT_EQ(GetLastError(), 87u);

  // A hook of another thread does not see the keys this thread takes.
  DWORD other = 0;
  // The hook belongs to the other thread, which ends at join, so keys taken by this thread must
  // not reach it.
  std::thread([&] {
    other = GetCurrentThreadId();
    gOlder = SetWindowsHookExW(WH_KEYBOARD, &OlderHook, nullptr, other);
  }).join();
  ASSERT_TRUE(gOlder);
  EXPECT_NE(other, GetCurrentThreadId());
  pt::PressKey(hwnd, VK_F11);
  pt::RunUntilIdle();
  EXPECT_TRUE(gSeen.empty());
  EXPECT_EQ(pt::KeysReceived(hwnd).size(), 2u);
}

namespace {
std::vector<CWPSTRUCT> gSent;
// Starts at 99, so the later check for 0 passes only once the hook has written the flag for the
// cross-thread send.
WPARAM gSentByThisThread = 99;
LRESULT SentMessageHook(int code, WPARAM wParam, LPARAM lParam) {
  if (code == HC_ACTION && lParam) {
    gSent.push_back(*reinterpret_cast<const CWPSTRUCT*>(lParam));
    gSentByThisThread = wParam;
  }
  return CallNextHookEx(gOlder, code, wParam, lParam);
}
}  // namespace

TEST_F(HookTest, SentMessagesPassTheWindowThreadsHooksAndAreHandledOnThatThread) {
  gOlder = SetWindowsHookExW(WH_CALLWNDPROC, &SentMessageHook, nullptr, GetCurrentThreadId());
  constexpr UINT kSomeMessage = 0x0400;
  EXPECT_EQ(SendMessageW(hwnd, kSomeMessage, 1, 2), 0);
  ASSERT_EQ(gSent.size(), 1u);
  EXPECT_EQ(gSent[0].hwnd, hwnd);
  EXPECT_EQ(gSent[0].message, kSomeMessage);
  EXPECT_EQ(gSent[0].wParam, 1u);
  EXPECT_EQ(gSent[0].lParam, 2);
  EXPECT_NE(gSentByThisThread, 0u);

  // From another thread the sender waits while the window's thread handles it.
  std::thread sender([&] { SendMessageW(hwnd, kSomeMessage, 3, 4); });
  while (gSent.size() < 2) pt::RunUntilIdle();
  sender.join();
  EXPECT_EQ(gSent[1].wParam, 3u);
  EXPECT_EQ(gSentByThisThread, 0u);

  // A handle that is not a window gives 0 and reaches no hook.
  EXPECT_EQ(SendMessageW(reinterpret_cast<HWND>(0x4), kSomeMessage, 0, 0), 0);
  EXPECT_EQ(gSent.size(), 2u);
}
