#pragma once
// Keyboard state as window code reads it while it handles input.
#include <cstdint>

#include "platform/win32.h"

namespace plat {

using SHORT = int16_t;

constexpr int VK_SHIFT = 0x10;
constexpr int VK_CONTROL = 0x11;
constexpr int VK_MENU = 0x12;

// The key's state as of the input being handled: the high bit (a negative value) while it is
// down, the low bit while a toggle key is on.
SHORT GetKeyState(int virtualKey);

}  // namespace plat
