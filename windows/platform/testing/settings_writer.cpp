// A process of its own that changes the app's local settings, as another copy of the app would,
// for the tests of settings shared between processes. Its settings are those of its
// XDG_DATA_HOME.
//   change KEY ROUNDS  says "ready", waits for a line on standard input, then stores the Int32
//                      values 1 to ROUNDS under KEY one after the other; before each change it
//                      reads KEY back and counts the times it no longer held the value this
//                      process last stored (a change of another process undid it). Says
//                      "done <ROUNDS> lost <count>".
//   hold KEY VALUE     stores the Int32 VALUE under KEY, stopping in the middle of the change
//                      (the settings held for every process) to say "holding" and wait for its
//                      standard input to end; then finishes the change and says "changed".
// A failure says "refused 0x<HRESULT>" and exits 1.
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>

#include "platform/settings.h"
#include "platform/testing/settings.h"
#include "platform/text.h"

namespace {

void Say(const std::string& text) {
  std::puts(text.c_str());
  std::fflush(stdout);
}

plat::ApplicationDataContainerSettings Values() { return plat::ApplicationData::Current().LocalSettings().Values(); }

std::optional<int32_t> Stored(const std::wstring& key) {
  auto value = Values().TryLookup(key);
  if (!value) return std::nullopt;
  return plat::unbox_value<int32_t>(value);
}

int Change(const std::wstring& key, int32_t rounds) {
  std::optional<int32_t> last = Stored(key);
  Say("ready");
  std::string go;
  if (!std::getline(std::cin, go)) return 2;
  int lost = 0;
  for (int32_t round = 1; round <= rounds; ++round) {
    if (Stored(key) != last) ++lost;
    Values().Insert(key, plat::box_value(round));
    last = round;
  }
  Say("done " + std::to_string(rounds) + " lost " + std::to_string(lost));
  return 0;
}

int Hold(const std::wstring& key, int32_t value) {
  plat::testing::DuringNextSettingsChange([] {
    Say("holding");
    for (std::string line; std::getline(std::cin, line);) {
    }
  });
  Values().Insert(key, plat::box_value(value));
  Say("changed");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc == 4 ? argv[1] : "";
  if (mode != "change" && mode != "hold") {
    std::fprintf(stderr, "usage: %s change KEY ROUNDS | hold KEY VALUE\n", argv[0]);
    return 2;
  }
  try {
    const std::wstring key = plat::to_hstring(argv[2]);
    const auto number = static_cast<int32_t>(std::stol(argv[3]));
    return mode == "change" ? Change(key, number) : Hold(key, number);
  } catch (const plat::hresult_error& error) {
    char text[32];
    std::snprintf(text, sizeof text, "refused 0x%08X", static_cast<unsigned>(error.code()));
    Say(text);
    return 1;
  }
}
