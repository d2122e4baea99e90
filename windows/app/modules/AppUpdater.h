// "AppUpdater" rules that need no package or file, for the module's own use and its tests, and
// the one point where a test can step into a download's end.
#pragma once

#include <functional>
#include <string>

namespace quorvel {

// The text of "host-version.json" handed to JavaScript as UTF-8, from the file's bytes: after an
// FF FE byte-order mark, the UTF-16LE code units that follow converted (an odd last byte
// dropped); otherwise the bytes without an EF BB BF byte-order mark, unchanged.
std::string HostManifestText(std::string bytes);

// Called on a download's thread once the download has freed its slot (a new "download" is
// accepted from then on) and before it settles its promise. Empty in the product: a test sets it
// before it starts the download, to act in that moment.
extern std::function<void()> DownloadFreedHook;

}  // namespace quorvel
