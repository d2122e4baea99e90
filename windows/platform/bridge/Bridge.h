#pragma once
// The headless JavaScript side of the stand-in: one JSON object per line on standard input and
// output. Calls reach the native modules on the instance's JavaScript thread; results, constants
// and events come back as lines; "sim" lines act on the simulated platform as a person or
// Windows would.
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "platform/json.h"
#include "platform/react.h"

namespace plat::bridge {

// A "sim" action: returns an error text, or nothing when it was carried out. Runs on the
// bridge's reader thread; `mainWindow` is the instance's top-level window.
using SimAction = std::function<std::optional<std::string>(const JSValue& request, HWND mainWindow)>;

// A person acts on what the screen shows, so an action normally waits until the calls made
// before it have answered (at most 30 s). An action that answers a call still pending (a dialog
// the call opened) must not wait. An action that feeds or drives the till's audio or speech does
// not wait for a pending "speak" of "LiveAudio", whose answer comes once its audio has played:
// the till keeps hearing and playing while it speaks.
enum class SimTiming { AfterEarlierAnswers, AtOnce, WhileSpeaking };

void AddSimAction(std::string name, SimAction action, SimTiming timing = SimTiming::AfterEarlierAnswers);

struct RegisteredSim {
  SimAction action;
  SimTiming timing = SimTiming::AfterEarlierAnswers;
};
using SimActions = std::map<std::string, RegisteredSim, std::less<>>;

// The actions added so far, by name (a copy).
SimActions RegisteredSimActions();

// Registers a "sim" action during static initialisation: each area's actions live in a
// <Area>Sim.cpp of their own beside the bridge.
struct SimActionRegistrar {
  SimActionRegistrar(std::string name, SimAction action, SimTiming timing = SimTiming::AfterEarlierAnswers);
};

// Runs `check` on the main window's thread once the work queued there, low priority included,
// has run; `lowPriorityRounds` passes through that thread's low-priority work as many times
// (work that queues one more refresh needs more than one). An error text when the window or
// its thread is gone or does not answer within 10 s.
std::optional<std::string> AfterQueuedWork(HWND window, std::function<std::optional<std::string>()> check,
                                           int lowPriorityRounds = 1);

// Makes the bridge the instance's JavaScript side; it starts reading once the instance loads.
void Install();

// Once WinMain has returned: waits (at most 5 s) until every call made has answered (those the
// end of the session stopped or settled: a running download, a registration's wait, a pending
// "speak"), so that each answer is written before the process ends.
void Finish();

}  // namespace plat::bridge
