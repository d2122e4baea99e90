// "sim" actions around an update: a folder served over HTTPS on loopback (optionally cutting
// the first answer short), the package the process runs from, its age, and how the system's
// next staging and registration go.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/bridge/Bridge.h"
#include "platform/testing/deployment.h"
#include "platform/testing/http.h"
#include "platform/testing/package.h"
#include "platform/testing/processlife.h"

namespace plat::bridge {
namespace {

// An integer, or a double that holds one within the 64-bit range (-2^63 to below 2^63).
std::optional<int64_t> WholeNumber(const JSValue& value) {
  if (auto number = value.TryGetInt64()) return *number;
  if (auto number = value.TryGetDouble();
      number && *number >= -0x1p63 && *number < 0x1p63 && *number == std::trunc(*number))
    return static_cast<int64_t>(*number);
  return std::nullopt;
}

// {"folder": a Linux path, "port": 1-65535, "dropAfter": bytes (optional)}: the files under the
// folder at https://127.0.0.1:<port>/<relative path>, with the server's certificate trusted.
// The servers live until the process exits.
SimActionRegistrar serveFolder("serve-folder", [](const JSValue& request, HWND) -> std::optional<std::string> {
  auto folder = request["folder"].TryGetString();
  if (!folder || !std::filesystem::is_directory(*folder)) return "\"folder\" must name a folder";
  auto port = WholeNumber(request["port"]);
  if (!port || *port < 1 || *port > 65535) return "\"port\" must be 1 to 65535";
  testing::ServedResponse shape;
  if (!request["dropAfter"].IsNull()) {
    auto drop = WholeNumber(request["dropAfter"]);
    if (!drop || *drop < 0) return "\"dropAfter\" must be a byte count";
    shape.dropAfter = static_cast<size_t>(*drop);
  }
  try {
    static auto* servers = new std::vector<std::unique_ptr<testing::LoopbackServer>>();
    static std::once_flag stopAtExit;
    std::call_once(stopAtExit, [] { std::atexit([] { servers->clear(); }); });
    auto server = std::make_unique<testing::LoopbackServer>(static_cast<uint16_t>(*port));
    server->ServeFolder(*folder, shape);
    servers->push_back(std::move(server));
  } catch (const std::exception& e) {
    return e.what();
  }
  return std::nullopt;
});

// {"name", "version": "a.b.c.d", "architecture": number, "fullName"}: the package identity of
// the process; {"name": null} takes it away.
SimActionRegistrar packageIdentity("package-identity", [](const JSValue& request, HWND) -> std::optional<std::string> {
  if (request["name"].IsNull()) {
    testing::SetPackageIdentity(std::nullopt);
    return std::nullopt;
  }
  auto name = request["name"].TryGetString();
  if (!name || name->empty()) return "\"name\" must be a string";
  PackageVersion version{1, 0, 0, 0};
  if (auto text = request["version"].TryGetString()) {
    unsigned parts[4] = {};
    if (std::sscanf(text->c_str(), "%u.%u.%u.%u", &parts[0], &parts[1], &parts[2], &parts[3]) != 4)
      return "\"version\" must be four numbers joined by \".\"";
    version = {static_cast<uint16_t>(parts[0]), static_cast<uint16_t>(parts[1]), static_cast<uint16_t>(parts[2]),
               static_cast<uint16_t>(parts[3])};
  }
  int architecture = static_cast<int>(WholeNumber(request["architecture"]).value_or(9));
  std::wstring wideName = to_hstring(*name);
  std::wstring fullName = wideName + L"_" + std::to_wstring(version.Major) + L"." + std::to_wstring(version.Minor) +
                          L"." + std::to_wstring(version.Build) + L"." + std::to_wstring(version.Revision) +
                          L"_x64__8q3rv2k0m1tzc";
  if (auto given = request["fullName"].TryGetString()) fullName = to_hstring(*given);
  testing::SetPackageIdentity(wideName);
  testing::SetPackageIdDetails(version, architecture, fullName);
  return std::nullopt;
});

// {"seconds": N}: the process was started N seconds ago.
SimActionRegistrar processAge("process-age", [](const JSValue& request, HWND) -> std::optional<std::string> {
  auto seconds = WholeNumber(request["seconds"]);
  if (!seconds || *seconds < 0) return "\"seconds\" must be a number of seconds";
  testing::SetProcessAge(std::chrono::seconds(*seconds));
  return std::nullopt;
});

// {"progress": [percentages], "error": HRESULT as a number (0: completes), "errorText", "hold"}.
std::optional<std::string> ReadScript(const JSValue& request, testing::DeploymentScript& script) {
  if (auto progress = request["progress"].TryGetArray()) {
    script.progress.clear();
    for (auto& value : *progress) {
      auto percentage = WholeNumber(value);
      if (!percentage || *percentage < 0 || *percentage > 100) return "\"progress\" must hold percentages";
      script.progress.push_back(static_cast<uint32_t>(*percentage));
    }
  }
  if (!request["error"].IsNull()) {
    auto error = WholeNumber(request["error"]);
    if (!error) return "\"error\" must be a number";
    script.error = static_cast<HRESULT>(static_cast<uint32_t>(*error));
  }
  if (auto text = request["errorText"].TryGetString()) script.errorText = to_hstring(*text);
  if (auto hold = request["hold"].TryGetBoolean()) script.hold = *hold;
  return std::nullopt;
}

SimActionRegistrar nextStaging("next-staging", [](const JSValue& request, HWND) -> std::optional<std::string> {
  testing::DeploymentScript script;
  if (auto error = ReadScript(request, script)) return error;
  testing::ScriptNextStaging(std::move(script));
  return std::nullopt;
});

SimActionRegistrar nextRegistration("next-registration", [](const JSValue& request, HWND) -> std::optional<std::string> {
  testing::DeploymentScript script;
  if (auto error = ReadScript(request, script)) return error;
  testing::ScriptNextRegistration(std::move(script));
  return std::nullopt;
});

// Lets every held staging or registration go on.
SimActionRegistrar releaseDeployments("release-deployments", [](const JSValue&, HWND) -> std::optional<std::string> {
  testing::ReleaseHeldDeployments();
  return std::nullopt;
});

}  // namespace
}  // namespace plat::bridge
