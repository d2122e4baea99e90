// A community package provider that adds nothing: enough for the host to activate it by name.
#include <cwchar>

#include "platform/react.h"

namespace {

struct PackageProvider : plat::IReactPackageProvider {
  void CreatePackage(plat::IReactPackageBuilder&) override {}
};

struct Factory : plat::IActivationFactory {
  std::shared_ptr<plat::IInspectable> ActivateInstance() override { return std::make_shared<PackageProvider>(); }
};

}  // namespace

extern "C" __attribute__((visibility("default"))) plat::HRESULT DllGetActivationFactory(
    const wchar_t* classId, plat::IActivationFactory** factory) {
  static Factory instance;
  if (!classId || std::wcscmp(classId, COMMUNITY_CLASS_ID) != 0) return plat::REGDB_E_CLASSNOTREG;
  *factory = &instance;
  return plat::S_OK;
}
