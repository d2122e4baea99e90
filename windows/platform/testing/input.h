#pragma once
// Test controls for the keyboard: the user holds a key down or lets it go.
#include "platform/input.h"

namespace plat::testing {

void SetKeyDown(int virtualKey, bool down);

}  // namespace plat::testing
