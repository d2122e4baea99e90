// The bridge program runs from an installed package when QUORVEL_PACKAGE_IDENTITY names one, as
// the till's app does on Windows; without it, it runs unpackaged, as a program started from its
// build folder does, until the "package-identity" sim gives it one. Whichever way it becomes
// packaged, it is the program the package starts for its app (a click on a toast the app no
// longer holds starts it); while it runs unpackaged nothing starts.
#include <cstdlib>
#include <optional>
#include <string>

#include "platform/standin/desktop.h"
#include "platform/testing/package.h"
#include "platform/text.h"

namespace plat::bridge {
namespace {

struct PackageIdentity {
  PackageIdentity() {
    testing::SetPackageApplication(standin::ExecutablePath());
    const char* name = std::getenv("QUORVEL_PACKAGE_IDENTITY");
    if (!name || !*name) return;
    testing::SetPackageIdentity(to_hstring(std::string(name)));
  }
} packageIdentity;

}  // namespace
}  // namespace plat::bridge
