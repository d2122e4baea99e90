#pragma once
// The one microphone of the simulated machine as every area that opens it sees it: whether one
// is plugged in (the default capture device, mediadevices.cpp) and whether the app may use it
// (the capability access status of "microphone", capability.cpp, which the user's answer to the
// permission prompt sets). Capture initialisation, audio-graph input nodes and recognition
// sessions all ask here, so they never disagree with each other or with the device queries.
#include <cstdint>
#include <functional>

namespace plat::standin {

enum class MicrophoneAvailability {
  Usable,
  Missing,  // no capture device; wins over the access status
  Denied,   // denied by the system or the user, or not declared by the app
};

MicrophoneAvailability MicrophoneNow();

// True while the capability access status of "microphone" refuses the app.
bool MicrophoneAccessDenied();

// Called on the thread that unplugs the microphone (the default capture device goes away),
// after the change; never with a model mutex held. Handlers stay for the life of the process.
void OnMicrophoneUnplugged(std::function<void()> handler);

}  // namespace plat::standin
