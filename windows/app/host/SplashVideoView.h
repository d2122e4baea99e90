#pragma once
// The native view component "SplashVideoView": the packaged splash video, muted and looping,
// covering the view.
#include "platform/react.h"

namespace quorvel {

// Adds the component to the package. Never throws: on any error the component is missing and
// nothing else changes.
void RegisterSplashVideoComponent(plat::IReactPackageBuilder& builder) noexcept;

}  // namespace quorvel
