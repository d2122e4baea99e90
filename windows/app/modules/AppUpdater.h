// "AppUpdater" rules that need no package or file, for the module's own use and its tests.
#pragma once

#include <string>

namespace quorvel {

// The text of "host-version.json" handed to JavaScript as UTF-8, from the file's bytes: after an
// FF FE byte-order mark, the UTF-16LE code units that follow converted (an odd last byte
// dropped); otherwise the bytes without an EF BB BF byte-order mark, unchanged.
std::string HostManifestText(std::string bytes);

}  // namespace quorvel
