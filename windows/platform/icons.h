#pragma once
// Icons: images loaded from a module's icon resources at the size asked for, and the icons a
// window shows, set with WM_SETICON (ICON_SMALL: the one in its title bar). An icon handle is
// valid until DestroyIcon; the system hands a destroyed icon's handle out again to a later icon.
#include <cstdint>

#include "platform/win32.h"

namespace plat {

struct HICON__;
using HICON = HICON__*;

constexpr UINT IMAGE_ICON = 1;
constexpr UINT LR_DEFAULTCOLOR = 0x0000;
constexpr UINT WM_GETICON = 0x007F;
constexpr UINT WM_SETICON = 0x0080;
constexpr WPARAM ICON_SMALL = 0;
constexpr WPARAM ICON_BIG = 1;

// A resource named by its number.
inline const wchar_t* MAKEINTRESOURCEW(uint16_t id) {
  return reinterpret_cast<const wchar_t*>(static_cast<uintptr_t>(id));
}

// The icon of the icon group `name` in `module`, drawn from the group's image nearest in size
// and scaled to exactly cx x cy pixels (0: the image's own size). Null on failure with the last
// error: ERROR_RESOURCE_TYPE_NOT_FOUND (1813) for a module without icons or a type other than
// IMAGE_ICON, ERROR_RESOURCE_NAME_NOT_FOUND (1814) for a group it does not have.
HANDLE LoadImageW(HINSTANCE module, const wchar_t* name, UINT type, int cx, int cy, UINT flags);
// FALSE with ERROR_INVALID_CURSOR_HANDLE (1402) for a handle that is no (longer an) icon.
BOOL DestroyIcon(HICON icon);

}  // namespace plat
