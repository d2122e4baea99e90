#pragma once
// Activating runtime classes by name, with the fallback to libraries named after the class.
#include <memory>
#include <string_view>

#include "platform/activation.h"

namespace quorvel {

// The system's factory first; when the system does not know the class, the libraries named
// after successively shorter dot-separated prefixes of its name (for "RNSVG.ReactPackageProvider",
// RNSVG.dll) are asked through DllGetActivationFactory. When none answers, the system's error
// is raised.
std::shared_ptr<plat::IInspectable> ActivateInstance(std::wstring_view classId);

}  // namespace quorvel
