// The bridge program runs from an installed package when QUORVEL_PACKAGE_IDENTITY names one, as
// the till's app does on Windows, and is the program the package starts for its app; without it,
// it runs unpackaged, as a program started from its build folder does.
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
    const char* name = std::getenv("QUORVEL_PACKAGE_IDENTITY");
    if (!name || !*name) return;
    testing::SetPackageIdentity(to_hstring(std::string(name)));
    testing::SetPackageApplication(standin::ExecutablePath());
  }
} packageIdentity;

}  // namespace
}  // namespace plat::bridge
