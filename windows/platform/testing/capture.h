#pragma once
// Test controls for media capture: whether initialising a capture device succeeds, and what the
// system's code did with the devices it opened.
#include <vector>

#include "platform/capture.h"
#include "platform/testing/recorder.h"

namespace plat::testing {

// Later initialisations fail with this HRESULT whatever the microphone (S_OK: they fail only
// while there is no microphone or its access is denied, see testing/mediadevices.h and
// testing/capability.h).
void FailCaptureInitialization(HRESULT failure);

// One capture object that the system's code made.
struct CaptureRecord {
  bool initialized = false;  // InitializeAsync was called
  StreamingCaptureMode mode = StreamingCaptureMode::AudioAndVideo;
  MediaCategory category = MediaCategory::Other;
  bool opened = false;  // the initialisation succeeded
  bool closed = false;  // Close was called
  bool released = false;  // the last reference went
};
// While one lives, every capture object made is kept with what it went through.
struct CaptureRecords;
using CaptureRecorder = Recorder<CaptureRecords>;
// Every capture object made while a CaptureRecorder lived, oldest first.
std::vector<CaptureRecord> CaptureObjects();
// Capture devices open right now (initialised, not yet closed or released).
int OpenCaptureDevices();

}  // namespace plat::testing
