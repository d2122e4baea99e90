#pragma once
// The headless JavaScript side of the stand-in: one JSON object per line on standard input and
// output. Calls reach the native modules on the instance's JavaScript thread; results, constants
// and events come back as lines; "sim" lines act on the simulated platform as a person or
// Windows would.
#include <functional>
#include <optional>
#include <string>

#include "platform/json.h"
#include "platform/react.h"

namespace plat::bridge {

// A "sim" action: returns an error text, or nothing when it was carried out. Runs on the
// bridge's reader thread; `mainWindow` is the instance's top-level window.
using SimAction = std::function<std::optional<std::string>(const JSValue& request, HWND mainWindow)>;
void AddSimAction(std::string name, SimAction action);

// Registers a "sim" action during static initialisation: each area's actions live in a
// <Area>Sim.cpp of their own beside the bridge.
struct SimActionRegistrar {
  SimActionRegistrar(std::string name, SimAction action);
};

// Makes the bridge the instance's JavaScript side; it starts reading once the instance loads.
void Install();

}  // namespace plat::bridge
