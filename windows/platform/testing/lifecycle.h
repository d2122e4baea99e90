#pragma once
// Test controls for application-instance keys: simulated copies of the program that hold a key,
// activations handed to this process by another copy, and the session in which keys are shared
// between real processes.
#include <functional>
#include <string>

#include "platform/win32.h"

namespace plat::testing {

// How a simulated copy answers an activation handed to it.
enum class HandOver {
  Accept,       // takes it, and restores its main window and brings it to the front (which
                // only comes to the front when the copy may take the foreground)
  Fail,         // the hand-over fails
  NeverAnswer,  // it stays pending
  RefuseAsItEnds,  // the copy is ending: it has given its key up and the hand-over fails, while
                   // its process runs on until EndProcess
  EndProcess,   // the copy's process ends first; the broken hand-over fails 100 ms later on
                // the platform clock (so never, under a ManualClock the test does not advance)
  EndProcessFailingWithIt,  // the copy's process ends and the broken hand-over fails together:
                            // a waiter watching both finds the two at its next look, as one that
                            // a busy machine held back would
};

// The simulated process `processId` (from AddProcess) holds `key`. A holder added while another
// holds the key waits in line and takes the key when the one before it has ended, as a copy that
// started meanwhile would.
void HoldInstanceKey(const std::wstring& key, DWORD processId, HandOver answer);
// Activations the simulated copy `processId` has taken.
int AcceptedActivations(DWORD processId);

// Whether this process holds `key`.
bool HoldsInstanceKey(const std::wstring& key);
// Another copy of the program hands a launch to this process: when this process holds `key`,
// Activated is raised on a background thread and the result is true. That copy, just launched by
// the user, first lets this process take the foreground, as the program does.
bool ActivateFromAnotherCopy(const std::wstring& key);

// From now on this process registers and finds keys in the user's session, where every process
// that joined it sees them: as Unix-domain sockets in the folder named by QUORVEL_SESSION_DIR,
// else in $XDG_RUNTIME_DIR/quorvel, else in ~/.local/state/quorvel-session. A folder of the
// user's own that is open to others is made private; one that is not the user's, or below a
// folder that someone else could change, is passed over for the next (when none is left, key
// look-ups fail). The process's top-level
// windows are seen by the others there too, and theirs by it.
void ShareInstanceKeysWithSession();

// This process's session has begun to end (its JavaScript side is gone): it takes no more
// activations, and later copies wait for its process to end before one of them serves.
void EndTakingActivations();

// The next registration of a key in the session runs `hook` once the key is this process's and
// before its socket takes hand-overs, as a copy stopped at that moment would.
void DuringNextKeyRegistration(std::function<void()> hook);

}  // namespace plat::testing
