#pragma once
// Test controls for the API contracts and runtime types the system reports.
#include <cstdint>
#include <optional>
#include <string>

#include "platform/metadata.h"

namespace plat::testing {

// The major version of a contract the system has; nullopt: it has none of that name. By default
// the system has "Windows.Foundation.UniversalApiContract" at 19.
void SetApiContractVersion(const std::wstring& contractName, std::optional<uint16_t> majorVersion);
// Whether the system has the runtime type of this full name. By default it has every type but
// those the test removed.
void SetTypePresent(const std::wstring& typeName, bool present);

}  // namespace plat::testing
