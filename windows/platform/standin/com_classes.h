#pragma once
// The COM classes the stand-in offers to CoCreateInstance, each made by its own area.
#include "platform/com.h"

namespace plat::standin {

// The framework input pane (platform/inputpane.h); REGDB_E_CLASSNOTREG while a test has made it
// unavailable.
HRESULT CreateFrameworkInputPane(REFIID riid, void** object);

}  // namespace plat::standin
