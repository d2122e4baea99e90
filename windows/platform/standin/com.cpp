/*
 * Creates COM objects: it checks the arguments as COM does, makes only the framework input pane,
 * and reports any other class as not registered.
 */
#include "platform/com.h"

#include "platform/inputpane.h"
#include "platform/standin/com_classes.h"

namespace plat {

HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID riid, void** object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  if (outer) return CLASS_E_NOAGGREGATION;
  if ((context & CLSCTX_ALL) == 0) return E_INVALIDARG;
  if (clsid == CLSID_FrameworkInputPane) return standin::CreateFrameworkInputPane(riid, object);
  return REGDB_E_CLASSNOTREG;
}

}  // namespace plat
