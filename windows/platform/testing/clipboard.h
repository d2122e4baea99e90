#pragma once
// Test controls for the clipboard: what is on it, and another program getting in the way.
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/clipboard.h"

namespace plat::testing {

struct ClipboardState {
  bool hasContent = false;
  DataPackageOperation operation = DataPackageOperation::None;
  // The bitmap's bytes as a pasting program reads them; none when the content has no bitmap.
  std::optional<std::vector<uint8_t>> bitmap;
  bool flushed = false;  // rendered by Flush since it was set
};
ClipboardState Clipboard();

// While set, another program holds the clipboard open: SetContent fails.
void HoldClipboardOpen(bool held);
// While set, Flush fails (the content stays set).
void FailClipboardFlush(bool fail);

}  // namespace plat::testing
