#pragma once
// Whether the voice modules may and can open the microphone: the app's capability access
// status, the user's answer when the system has to ask, and a capture probe that opens a
// capture device for speech and closes it again.
#include <memory>
#include <string>

#include "platform/async.h"

namespace quorvel::Voice {

// Filled by one check; shared by the caller and the running check, read by the caller once the
// check has finished. Never shared between two checks.
struct MicrophoneCheck {
  // Empty when the microphone can be opened for speech, else "denied", "no_device" or "error".
  std::string error;
  // The capability access status as text: "denied_by_system", "not_declared", "denied_by_user",
  // "prompt", "allowed" or "unknown". Written at most once, by the check's access part.
  std::string access = "unknown";
  // The user was asked for permission during this check; only ever turns true.
  bool prompted = false;
};

// Whether the system has the app capability access API; false on any error.
bool IsAppCapabilityAvailable() noexcept;

// The microphone's access status as text (see MicrophoneCheck::access); "unknown" when the API
// is missing or the status cannot be read. Never asks the user, never throws.
std::string MicrophoneAccessStatus() noexcept;

// Fills the record: access status (asking the user when the system requires it), then the
// capture probe. To be started on the UI thread, since the permission prompt may appear; the
// check comes back to that thread after the user's answer. Its failures land in the record.
plat::IAsyncAction CheckMicrophoneAsync(std::shared_ptr<MicrophoneCheck> check);

// Runs CheckMicrophoneAsync on the UI thread of the React context the live audio module stored,
// and completes (on a thread-pool thread) once that check has finished; a check that fails as a
// whole there leaves `error` "error". Without a stored context or UI dispatcher the check runs
// on the calling thread. Fails only when the dispatcher cannot be read or the post fails (or, on
// the direct path, when the check itself fails).
plat::IAsyncAction CheckMicrophoneOnUiAsync(std::shared_ptr<MicrophoneCheck> check);

}  // namespace quorvel::Voice
