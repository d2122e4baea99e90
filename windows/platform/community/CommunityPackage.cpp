// A community package provider: activated by name, it adds its package's one module (with no
// members: the JavaScript side never calls it) when the instance asks for its package.
#include <cwchar>

#include "platform/react.h"

namespace {

struct PackageProvider : plat::IReactPackageProvider {
  void CreatePackage(plat::IReactPackageBuilder& builder) override {
    builder.AddTurboModule(COMMUNITY_MODULE, [](plat::IReactModuleBuilder&) { return std::make_shared<int>(0); });
  }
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
