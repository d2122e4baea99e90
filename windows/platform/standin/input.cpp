// The keyboard: which keys the user holds down. One state for the whole desktop, as the input of
// the window being used.
#include "platform/input.h"

#include <array>
#include <atomic>

#include "platform/testing/input.h"

namespace plat {

namespace {
std::array<std::atomic<bool>, 256>& KeysDown() {
  static std::array<std::atomic<bool>, 256> keys{};
  return keys;
}
}  // namespace

SHORT GetKeyState(int virtualKey) {
  if (virtualKey < 0 || virtualKey > 255) return 0;
  return KeysDown()[static_cast<size_t>(virtualKey)].load() ? static_cast<SHORT>(0x8000) : SHORT{0};
}

namespace testing {

void SetKeyDown(int virtualKey, bool down) {
  if (virtualKey >= 0 && virtualKey <= 255) KeysDown()[static_cast<size_t>(virtualKey)] = down;
}

}  // namespace testing

}  // namespace plat
