#pragma once
// Runtime classes: the objects activation hands out, and the system's activation factory.
#include <memory>
#include <string_view>

#include "platform/error.h"

namespace plat {

struct IInspectable {
  virtual ~IInspectable();
};

struct IActivationFactory {
  virtual ~IActivationFactory();
  virtual std::shared_ptr<IInspectable> ActivateInstance() = 0;
};

// The system's factory for a runtime class; REGDB_E_CLASSNOTREG when the class is unknown to it.
HRESULT RoGetActivationFactory(std::wstring_view classId, IActivationFactory** factory);

// The export a library offers for the classes it implements.
using DllGetActivationFactoryFn = HRESULT (*)(const wchar_t* classId, IActivationFactory** factory);

}  // namespace plat
