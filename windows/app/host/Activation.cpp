/*
 * Creates runtime class instances by name. The system's activation factory is asked first. When
 * that fails, DLLs named after ever shorter dot-separated prefixes of the class name are loaded
 * and asked through DllGetActivationFactory, and the first factory returned activates the
 * instance.
 */
#include "app/host/Activation.h"

#include <string>

#include "platform/win32.h"

namespace quorvel {

namespace {

plat::IActivationFactory* FactoryFromLibraries(std::wstring_view classId) {
  const std::wstring id(classId);
  std::wstring prefix = id;
  // For "A.B.C" this tries A.B.dll and then A.dll; a name without a dot tries nothing.
  for (auto dot = prefix.rfind(L'.'); dot != std::wstring::npos; dot = prefix.rfind(L'.')) {
    prefix.resize(dot);
    plat::HMODULE library = plat::LoadLibraryW((prefix + L".dll").c_str());
    if (!library) continue;
    auto getFactory = reinterpret_cast<plat::DllGetActivationFactoryFn>(
        plat::GetProcAddress(library, "DllGetActivationFactory"));
    if (!getFactory) continue;
    plat::IActivationFactory* factory = nullptr;
    if (plat::SUCCEEDED(getFactory(id.c_str(), &factory)) && factory) return factory;
  }
  return nullptr;
}

}  // namespace

std::shared_ptr<plat::IInspectable> ActivateInstance(std::wstring_view classId) {
  plat::IActivationFactory* factory = nullptr;
  plat::HRESULT hr = plat::RoGetActivationFactory(classId, &factory);
  if (plat::FAILED(hr)) {
    factory = FactoryFromLibraries(classId);
    // The error raised is the system's, not the libraries'.
    if (!factory) throw plat::hresult_error(hr);
  }
  return factory->ActivateInstance();
}

}  // namespace quorvel
