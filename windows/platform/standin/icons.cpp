// Icons of the model: the executable's icon groups, icons loaded from them, and the icons each
// window shows. Handles are slots of one table; a destroyed icon's slot is handed out again to
// the next icon loaded, as the system reuses handles, so a handle used after DestroyIcon may
// name another icon.
#include "platform/icons.h"

#include <algorithm>
#include <array>
#include <map>
#include <mutex>
#include <vector>

#include "platform/standin/desktop.h"
#include "platform/standin/window_model.h"
#include "platform/testing/icons.h"

namespace plat {

namespace {

constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr DWORD ERROR_INVALID_PARAMETER = 87;
constexpr DWORD ERROR_INVALID_CURSOR_HANDLE = 1402;
constexpr DWORD ERROR_RESOURCE_TYPE_NOT_FOUND = 1813;
constexpr DWORD ERROR_RESOURCE_NAME_NOT_FOUND = 1814;

constexpr uintptr_t kFirstHandle = 0x30000;

struct IconGroup {
  uint16_t id;
  std::vector<int> sizes;  // square images, pixels, as stored: largest first
};

// The icon resources built into the executable.
const std::vector<IconGroup>& ExecutableIcons() {
  static const std::vector<IconGroup> groups = {
      {1008, {256, 128, 64, 48, 32, 24, 16}},  // the application's icon
      {1009, {256, 64, 48, 40, 32, 24, 20, 16}},  // the title-bar icon
  };
  return groups;
}

struct IconRecord {
  bool live = false;
  testing::IconImage image;
};

struct IconModel {
  std::mutex mutex;
  std::vector<IconRecord> slots;
  std::vector<size_t> freeSlots;  // the last destroyed first
  std::map<HWND, std::array<HICON, 2>> windowIcons;  // ICON_SMALL, ICON_BIG
  bool failLoads = false;
};

IconModel& Model() {
  static auto* model = new IconModel();
  return *model;
}

void SetError(DWORD error) { standin::Desktop::lastError = error; }

HICON HandleOf(size_t slot) { return reinterpret_cast<HICON>(kFirstHandle + (slot + 1) * 4); }

// The slot of a live icon; nothing for any other handle.
IconRecord* Find(IconModel& m, HICON icon) {
  auto value = reinterpret_cast<uintptr_t>(icon);
  if (value <= kFirstHandle || (value - kFirstHandle) % 4) return nullptr;
  size_t slot = (value - kFirstHandle) / 4 - 1;
  if (slot >= m.slots.size() || !m.slots[slot].live) return nullptr;
  return &m.slots[slot];
}

}  // namespace

HANDLE LoadImageW(HINSTANCE module, const wchar_t* name, UINT type, int cx, int cy, UINT) {
  auto& m = Model();
  std::lock_guard lock(m.mutex);
  if (m.failLoads) {
    SetError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  if (type != IMAGE_ICON || module != GetModuleHandleW(nullptr)) {
    SetError(ERROR_RESOURCE_TYPE_NOT_FOUND);
    return nullptr;
  }
  auto id = reinterpret_cast<uintptr_t>(name);
  if (id > 0xFFFF) {  // a group named by text: the executable has none
    SetError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return nullptr;
  }
  auto& groups = ExecutableIcons();
  auto group = std::find_if(groups.begin(), groups.end(), [&](const IconGroup& g) { return g.id == id; });
  if (group == groups.end()) {
    SetError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return nullptr;
  }
  if (cx < 0 || cy < 0) {
    SetError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // The smallest image at least as large as asked for, else the largest.
  int wanted = std::max(cx, cy);
  int source = group->sizes.front();
  for (int size : group->sizes)
    if (size >= wanted) source = size;
  testing::IconImage image{group->id, cx ? cx : source, cy ? cy : source, source};
  size_t slot;
  if (!m.freeSlots.empty()) {
    slot = m.freeSlots.back();
    m.freeSlots.pop_back();
  } else {
    slot = m.slots.size();
    m.slots.emplace_back();
  }
  m.slots[slot] = {true, image};
  return reinterpret_cast<HANDLE>(HandleOf(slot));
}

BOOL DestroyIcon(HICON icon) {
  auto& m = Model();
  std::lock_guard lock(m.mutex);
  auto* record = Find(m, icon);
  if (!record) {
    SetError(ERROR_INVALID_CURSOR_HANDLE);
    return FALSE;
  }
  record->live = false;
  m.freeSlots.push_back(static_cast<size_t>(record - m.slots.data()));
  return TRUE;
}

namespace standin {

LRESULT IconWindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (wParam != ICON_SMALL && wParam != ICON_BIG) return 0;
  auto& m = Model();
  std::lock_guard lock(m.mutex);
  auto& icons = m.windowIcons[hwnd];
  HICON previous = icons[wParam];
  if (message == WM_SETICON) icons[wParam] = reinterpret_cast<HICON>(lParam);
  return reinterpret_cast<LRESULT>(previous);
}

}  // namespace standin

namespace testing {

std::optional<IconImage> WindowIcon(HWND window, WPARAM which) {
  auto& m = Model();
  std::lock_guard lock(m.mutex);
  auto it = m.windowIcons.find(window);
  if (it == m.windowIcons.end() || which > ICON_BIG) return std::nullopt;
  auto* record = Find(m, it->second[which]);
  if (!record) return std::nullopt;
  return record->image;
}

int LiveIcons() {
  auto& m = Model();
  std::lock_guard lock(m.mutex);
  return static_cast<int>(std::count_if(m.slots.begin(), m.slots.end(), [](const IconRecord& r) { return r.live; }));
}

void FailIconLoads(bool fail) {
  auto& m = Model();
  std::lock_guard lock(m.mutex);
  m.failLoads = fail;
}

}  // namespace testing

}  // namespace plat
