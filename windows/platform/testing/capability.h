#pragma once
// Test controls for the app's capability access: the status of each capability, what the user
// answers when asked, and the failures the system gives.
#include <string>
#include <thread>

#include "platform/capability.h"
#include "platform/error.h"

namespace plat::testing {

// The status of the capability from now on; every capability is Allowed at first. While the
// "microphone" status is DeniedBySystem, NotDeclaredByApp or DeniedByUser, everything that opens
// the microphone is refused: capture initialisation fails with E_ACCESSDENIED, audio-graph
// device input nodes are AccessDenied and recognition sessions fail to start with E_ACCESSDENIED.
void SetCapabilityAccess(const std::wstring& capabilityName, AppCapabilityAccessStatus status);
// What the user answers the next prompts with; Allowed at first. The answer becomes the status.
void SetPromptAnswer(AppCapabilityAccessStatus answer);
// Later access checks, or requests, fail with this HRESULT (S_OK: they succeed, as at first).
void FailAccessChecks(HRESULT failure);
void FailAccessRequests(HRESULT failure);
// How many times the user was asked so far, and the thread that asked last.
int AccessPromptsShown();
std::thread::id LastAccessPromptThread();

}  // namespace plat::testing
