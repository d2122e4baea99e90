#pragma once
// What the stand-in React instance tells the view model when it loads and unloads.
#include <string>
#include <utility>
#include <vector>

#include "platform/react.h"

namespace plat::standin {

// On the JavaScript thread, once the instance's modules are initialized: each component's
// provider configures its builder now, and the instance becomes the one tests mount views in.
void ViewComponentsLoaded(const ReactContext& context,
                          const std::vector<std::pair<std::wstring, ReactViewComponentProvider>>& components);
// On the JavaScript thread, when the instance unloads: its views are destroyed on its UI thread.
void ViewsUnloading(const ReactContext& context);

}  // namespace plat::standin
