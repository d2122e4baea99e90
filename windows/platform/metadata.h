#pragma once
// What the running system offers: API contracts by name and major version, runtime types by name.
#include <cstdint>

#include "platform/text.h"

namespace plat::ApiInformation {

// True when the system has the contract at `majorVersion` or a later one.
bool IsApiContractPresent(const hstring& contractName, uint16_t majorVersion);
// True when the system has the runtime type of this full name.
bool IsTypePresent(const hstring& typeName);

}  // namespace plat::ApiInformation
