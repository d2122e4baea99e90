#pragma once
// Records of what the simulated world did that only tests read (the files the shell opened, the
// toasts shown, the speech asked for, ...). The stand-in keeps them only while a recorder of
// their kind lives, from the first recorder made until the last is gone, which forgets them;
// without one nothing is kept, so a till that runs for weeks pays nothing for them. A test that
// reads a list holds its recorder first. What the platform itself keeps (the open dialogs, the
// action center, a running session, open devices, graphs not closed) is kept either way. Each
// area names its kind in its own test header (`Recorder<ShellRecords>`).
namespace plat::testing {

template <class Records>
class Recorder {
 public:
  Recorder();
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;
};

}  // namespace plat::testing
