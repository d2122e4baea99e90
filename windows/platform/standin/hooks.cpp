// Thread hooks, sent messages and the keyboard input of the model's windows. Hook chains are per
// thread and per kind; a message passes through a snapshot of its chain taken when it starts, so
// a hook removed on the way is skipped and one added on the way waits for the next message.
#include "platform/hooks.h"

#include <atomic>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "platform/dpi.h"
#include "platform/icons.h"
#include "platform/input.h"
#include "platform/standin/desktop.h"
#include "platform/standin/window_model.h"
#include "platform/testing/hooks.h"
#include "platform/testing/input.h"

namespace plat {

namespace {

constexpr DWORD ERROR_INVALID_PARAMETER = 87;
constexpr DWORD ERROR_INVALID_WINDOW_HANDLE = 1400;
constexpr DWORD ERROR_INVALID_HOOK_HANDLE = 1404;
constexpr DWORD ERROR_INVALID_HOOK_FILTER = 1426;
constexpr DWORD ERROR_HOOK_NEEDS_HMOD = 1428;

struct Hook {
  HHOOK handle = nullptr;
  int kind = 0;
  HOOKPROC proc = nullptr;
  DWORD thread = 0;
  std::atomic<bool> removed{false};
};

struct HookModel {
  std::mutex mutex;
  std::set<DWORD> threads;                                       // ids handed out so far
  std::map<HHOOK, std::shared_ptr<Hook>> hooks;                  // installed, not removed
  std::map<std::pair<DWORD, int>, std::vector<std::shared_ptr<Hook>>> chains;  // newest first
  uintptr_t nextHandle = 0x7000;
  std::map<HWND, std::vector<testing::KeyMessage>> keysReceived;
};

HookModel& Model() {
  static auto* model = new HookModel();
  return *model;
}

void SetError(DWORD error) { standin::Desktop::lastError = error; }

// The chain a message is going through on this thread, and how far it has got. Nested: a hook
// may send a message of its own.
struct Passage {
  std::vector<std::shared_ptr<Hook>> chain;
  size_t next = 0;
};
thread_local std::vector<Passage> tPassages;

LRESULT CallFrom(Passage& passage, int code, WPARAM wParam, LPARAM lParam) {
  while (passage.next < passage.chain.size()) {
    auto hook = passage.chain[passage.next++];
    if (!hook->removed.load()) return hook->proc(code, wParam, lParam);
  }
  return 0;
}

// The keystroke flags of a WH_KEYBOARD hook's lParam.
LPARAM KeyFlags(int virtualKey, bool wasDown, bool goingUp, bool alt) {
  uint32_t scan = virtualKey == VK_F11 ? 0x57 : 0;
  uint32_t flags = 1u | (scan << 16) | (alt ? 1u << 29 : 0) | (wasDown ? 1u << 30 : 0) | (goingUp ? 1u << 31 : 0);
  return static_cast<LPARAM>(flags);
}

}  // namespace

DWORD GetCurrentThreadId() {
  static std::atomic<DWORD> next{0x1100};
  thread_local DWORD id = 0;
  if (!id) {
    id = next.fetch_add(4);
    auto& m = Model();
    std::lock_guard lock(m.mutex);
    m.threads.insert(id);
  }
  return id;
}

HHOOK SetWindowsHookExW(int idHook, HOOKPROC proc, HINSTANCE module, DWORD threadId) {
  GetCurrentThreadId();  // the caller's thread is known from here on
  if (idHook != WH_KEYBOARD && idHook != WH_CALLWNDPROC) {
    SetError(ERROR_INVALID_HOOK_FILTER);
    return nullptr;
  }
  if (threadId == 0 && !module) {
    SetError(ERROR_HOOK_NEEDS_HMOD);
    return nullptr;
  }
  auto& m = Model();
  std::lock_guard lock(m.mutex);
  // A hook of every thread needs a library that Windows can load into each process; the model
  // has none to offer.
  if (!proc || threadId == 0 || !m.threads.count(threadId)) {
    SetError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto hook = std::make_shared<Hook>();
  hook->handle = reinterpret_cast<HHOOK>(m.nextHandle += 0x10);
  hook->kind = idHook;
  hook->proc = proc;
  hook->thread = threadId;
  m.hooks[hook->handle] = hook;
  auto& chain = m.chains[{threadId, idHook}];
  chain.insert(chain.begin(), hook);
  return hook->handle;
}

BOOL UnhookWindowsHookEx(HHOOK handle) {
  auto& m = Model();
  std::lock_guard lock(m.mutex);
  auto it = m.hooks.find(handle);
  if (it == m.hooks.end()) {
    SetError(ERROR_INVALID_HOOK_HANDLE);
    return FALSE;
  }
  auto hook = it->second;
  hook->removed = true;
  m.hooks.erase(it);
  std::erase(m.chains[{hook->thread, hook->kind}], hook);
  return TRUE;
}

LRESULT CallNextHookEx(HHOOK, int code, WPARAM wParam, LPARAM lParam) {
  if (tPassages.empty()) return 0;
  return CallFrom(tPassages.back(), code, wParam, lParam);
}

LRESULT SendMessageW(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  std::shared_ptr<detail::ThreadQueue> thread;
  bool ownWindow = false;
  {
    auto& d = standin::Desktop::Get();
    std::lock_guard lock(d.mutex);
    auto* w = d.Find(hwnd);
    if (!w) {
      SetError(ERROR_INVALID_WINDOW_HANDLE);
      return 0;
    }
    ownWindow = w->processId == GetCurrentProcessId();
    thread = w->thread.lock();
  }
  // A window of another process, or one whose thread has gone: only its procedure answers.
  if (!ownWindow || !thread) return standin::DefaultWindowProc(hwnd, message, wParam, lParam);
  auto deliver = [hwnd, message, wParam, lParam](WPARAM sentHere) {
    CWPSTRUCT sent{lParam, wParam, message, hwnd};
    standin::RunThreadHooks(WH_CALLWNDPROC, HC_ACTION, sentHere, reinterpret_cast<LPARAM>(&sent));
    return standin::DefaultWindowProc(hwnd, message, wParam, lParam);
  };
  if (thread->OnOwnerThread()) return deliver(1);
  auto answer = std::make_shared<std::promise<LRESULT>>();
  auto future = answer->get_future();
  if (!thread->Enqueue(DispatcherQueuePriority::High, [answer, deliver] { answer->set_value(deliver(0)); })) return 0;
  try {
    return future.get();
  } catch (const std::future_error&) {  // dropped by a queue that shut down before handling it
    return 0;
  }
}

namespace standin {

LRESULT DefaultWindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_GETICON:
    case WM_SETICON:
      return IconWindowProc(hwnd, message, wParam, lParam);
    case WM_DPICHANGED:
      DpiChangedWindowProc(hwnd, wParam, lParam);
      return 0;
    default:
      return 0;
  }
}

LRESULT RunThreadHooks(int idHook, int code, WPARAM wParam, LPARAM lParam) {
  Passage passage;
  DWORD thread = GetCurrentThreadId();
  {
    auto& m = Model();
    std::lock_guard lock(m.mutex);
    auto it = m.chains.find({thread, idHook});
    if (it == m.chains.end() || it->second.empty()) return 0;
    passage.chain = it->second;
  }
  tPassages.push_back(std::move(passage));
  struct Done {
    ~Done() { tPassages.pop_back(); }
  } done;
  return CallFrom(tPassages.back(), code, wParam, lParam);
}

bool OnWindowThread(HWND hwnd, std::function<void()> work) {
  std::shared_ptr<detail::ThreadQueue> thread;
  {
    auto& d = Desktop::Get();
    std::lock_guard lock(d.mutex);
    auto* w = d.Find(hwnd);
    if (!w) return false;
    thread = w->thread.lock();
  }
  if (!thread) {
    work();
    return true;
  }
  return thread->Enqueue(DispatcherQueuePriority::Normal, std::move(work));
}

}  // namespace standin

namespace testing {

void PressKey(HWND window, int virtualKey, KeyPress press) {
  standin::OnWindowThread(window, [window, virtualKey, press] {
    bool alt = GetKeyState(VK_MENU) < 0;
    auto deliver = [&](bool wasDown, bool goingUp) {
      SetKeyDown(virtualKey, !goingUp);
      LPARAM flags = KeyFlags(virtualKey, wasDown, goingUp, alt);
      if (press.lookedAtFirst) standin::RunThreadHooks(WH_KEYBOARD, HC_NOREMOVE, static_cast<WPARAM>(virtualKey), flags);
      if (standin::RunThreadHooks(WH_KEYBOARD, HC_ACTION, static_cast<WPARAM>(virtualKey), flags) != 0) return;
      UINT message = goingUp ? (alt ? WM_SYSKEYUP : WM_KEYUP) : (alt ? WM_SYSKEYDOWN : WM_KEYDOWN);
      auto& m = Model();
      std::lock_guard lock(m.mutex);
      m.keysReceived[window].push_back({message, static_cast<WPARAM>(virtualKey), flags});
    };
    deliver(false, false);
    for (int i = 0; i < press.repeats; ++i) deliver(true, false);
    deliver(true, true);
  });
}

std::vector<KeyMessage> KeysReceived(HWND window) {
  auto& m = Model();
  std::lock_guard lock(m.mutex);
  auto it = m.keysReceived.find(window);
  return it == m.keysReceived.end() ? std::vector<KeyMessage>{} : it->second;
}

int InstalledHooks(int idHook) {
  auto& m = Model();
  std::lock_guard lock(m.mutex);
  int count = 0;
  for (auto& [handle, hook] : m.hooks) count += hook->kind == idHook ? 1 : 0;
  return count;
}

}  // namespace testing

}  // namespace plat
