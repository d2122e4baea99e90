#pragma once
// The platform error a call raises, for tests of failure paths.
#include <functional>

#include "platform/error.h"

namespace plat::testing {

// The code of the hresult_error the action raises; S_OK when it raises none.
inline HRESULT CodeOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const hresult_error& e) {
    return e.code();
  }
  return S_OK;
}

}  // namespace plat::testing
