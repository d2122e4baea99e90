// "AppProfile": constants telling JavaScript which profile and which package it runs in.
#include <string>

#include "app/host/ModuleRegistry.h"
#include "platform/package.h"

using namespace plat;

namespace quorvel {

namespace {

// Empty without package identity, or on any error.
std::string GetPackageName() {
  try {
    return to_string(Package::Current().Id().Name());
  } catch (...) {
    return {};
  }
}

}  // namespace

class AppProfile {
 public:
  static void RegisterMembers(ModuleMembers<AppProfile>& members) { members.Constants(&AppProfile::GetConstants); }

  // Read anew each time the provider runs.
  void GetConstants(IJSValueWriter& writer) {
    writer.WritePropertyName("profile");
    writer.WriteString(std::string_view("restaurant"));
    writer.WritePropertyName("packageName");
    writer.WriteString(std::string_view(GetPackageName()));
  }
};

static ModuleRegistrationOf<AppProfile> AppProfile_ModuleRegistration(L"AppProfile");

}  // namespace quorvel
