#pragma once
// The URI launcher: hands a URI ("ms-settings:...", "https://...") to the program that handles
// its scheme.
#include "platform/async.h"
#include "platform/foundation.h"

namespace plat::Launcher {

// Completes with whether a program took the URI; completes on a thread-pool thread.
IAsyncOperation<bool> LaunchUriAsync(const Uri& uri);

}  // namespace plat::Launcher
