#pragma once
// What the running system offers: API contracts by name and major version.
#include <cstdint>

#include "platform/text.h"

namespace plat::ApiInformation {

// True when the system has the contract at `majorVersion` or a later one.
bool IsApiContractPresent(const hstring& contractName, uint16_t majorVersion);

}  // namespace plat::ApiInformation
