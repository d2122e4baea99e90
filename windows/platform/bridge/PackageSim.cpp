// The bridge program runs from an installed package when QUORVEL_PACKAGE_IDENTITY names one, as
// the till's app does on Windows; without it, it runs unpackaged, as a program started from its
// build folder does.
#include <cstdlib>
#include <optional>
#include <string>

#include "platform/testing/package.h"
#include "platform/text.h"

namespace plat::bridge {
namespace {

struct PackageIdentity {
  PackageIdentity() {
    const char* name = std::getenv("QUORVEL_PACKAGE_IDENTITY");
    if (name && *name) testing::SetPackageIdentity(to_hstring(std::string(name)));
  }
} packageIdentity;

}  // namespace
}  // namespace plat::bridge
