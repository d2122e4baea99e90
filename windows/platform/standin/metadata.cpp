/*
 * Answers API contract and type presence queries from a process-wide table that tests edit. A
 * contract query succeeds when the contract is listed with a major version at least the one asked
 * for. A type counts as present unless it has been marked missing, but an empty name is never
 * present.
 */
#include "platform/metadata.h"

#include <map>
#include <mutex>
#include <set>

#include "platform/testing/metadata.h"

namespace plat {

namespace {

struct ContractModel {
  std::mutex mutex;
  std::map<std::wstring, uint16_t> contracts{{L"Windows.Foundation.UniversalApiContract", 19}};
  std::set<std::wstring> missingTypes;
};

ContractModel& Model() {
  // The model is allocated on the heap and never freed, so queries made during static destruction
  // still find it.
  static auto* model = new ContractModel();
  return *model;
}

}  // namespace

bool ApiInformation::IsApiContractPresent(const hstring& contractName, uint16_t majorVersion) {
  std::lock_guard lock(Model().mutex);
  auto it = Model().contracts.find(contractName);
  return it != Model().contracts.end() && it->second >= majorVersion;
}

bool ApiInformation::IsTypePresent(const hstring& typeName) {
  std::lock_guard lock(Model().mutex);
  return !typeName.empty() && !Model().missingTypes.contains(typeName);
}

void testing::SetTypePresent(const std::wstring& typeName, bool present) {
  std::lock_guard lock(Model().mutex);
  if (present)
    Model().missingTypes.erase(typeName);
  else
    Model().missingTypes.insert(typeName);
}

void testing::SetApiContractVersion(const std::wstring& contractName, std::optional<uint16_t> majorVersion) {
  std::lock_guard lock(Model().mutex);
  if (majorVersion)
    Model().contracts[contractName] = *majorVersion;
  else
    Model().contracts.erase(contractName);
}

}  // namespace plat
