// A process of its own that registers an application-instance key in the user session, as a
// copy of the app does, for the tests of keys shared across processes. It joins the session
// (QUORVEL_SESSION_DIR) and looks the key (its first argument) up:
// - it says "holding" once it holds the key, or "found <process id>" when another process does
//   (and then ends);
// - with "--stop-while-registering" it stops itself (SIGSTOP) once the key is its own and before
//   it takes hand-overs, as a copy the system stops at that moment would;
// - it says "activated" for each activation handed to it;
// - on the line "give-up" it gives the key up, as a copy whose window has gone does as it ends,
//   and says "given-up"; it goes on living until the end of its input.
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>

#include "platform/lifecycle.h"
#include "platform/testing/lifecycle.h"
#include "platform/text.h"

namespace pt = plat::testing;
using plat::AppLifecycle::AppActivationArguments;
using plat::AppLifecycle::AppInstance;

namespace {

std::mutex gOutput;

void Say(const std::string& text) {
  std::lock_guard lock(gOutput);
  std::puts(text.c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::wstring key = plat::to_hstring(argv[1]);
  const bool stopWhileRegistering = argc > 2 && std::strcmp(argv[2], "--stop-while-registering") == 0;
  pt::ShareInstanceKeysWithSession();
  if (stopWhileRegistering) pt::DuringNextKeyRegistration([] { raise(SIGSTOP); });
  AppInstance instance = AppInstance::FindOrRegisterForKey(key);
  if (!instance.IsCurrent()) {
    Say("found " + std::to_string(instance.ProcessId()));
    return 0;
  }
  instance.Activated([](const AppInstance&, const AppActivationArguments&) { Say("activated"); });
  Say("holding");
  for (std::string line; std::getline(std::cin, line);) {
    if (line == "give-up") {
      instance.UnregisterKey();
      Say("given-up");
    }
  }
  return 0;
}
