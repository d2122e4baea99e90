/*
 * Tests the "process-age", "next-staging" and "package-identity" sim actions by calling them
 * directly with parsed JSON. Each case pairs a request with the exact refusal message it must
 * return, or nullopt when it is accepted. The identity cases run in order and share the
 * process-wide current package, so each expected full name depends on the last accepted case
 * before it.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/bridge/Bridge.h"
#include "platform/package.h"
#include "platform/text.h"

using namespace plat;

// Whole numbers may come as doubles ("1e3"); one past the field's range is refused, not converted.
TEST(UpdateSim, NumbersAreWholeNumbersWithinTheFieldsRange) {
  // Looked up with at(), so a sim that is not registered throws std::out_of_range and fails the
  // test.
  const auto sims = bridge::RegisteredSimActions();
  struct Case {
    const char* sim;
    const char* request;
    // nullopt when the action must accept the request, otherwise the exact message it must return.
    std::optional<std::string> error;
  } cases[] = {
      {"process-age", R"({"seconds":1e3})", std::nullopt},
      {"next-staging", R"({"error":-2147483648.0})", std::nullopt},
      {"next-staging", R"({"error":4294967295})", std::nullopt},
      {"next-staging", R"({"error":-9223372036854775808.0})",
       "\"error\" must be a whole number from -2147483648 to 4294967295"},
      {"next-staging", R"({"error":4294967296})", "\"error\" must be a whole number from -2147483648 to 4294967295"},
      {"process-age", R"({"seconds":9223372036854775808.0})", "\"seconds\" must be a whole number from 0 to 315360000"},
      {"process-age", R"({"seconds":1e300})", "\"seconds\" must be a whole number from 0 to 315360000"},
      {"process-age", R"({"seconds":1.5})", "\"seconds\" must be a whole number from 0 to 315360000"},
      {"process-age", R"({})", "\"seconds\" must be a whole number from 0 to 315360000"},
      {"next-staging", R"({"error":-1e300})", "\"error\" must be a whole number from -2147483648 to 4294967295"},
      {"next-staging", R"({"progress":[50,1e19]})", "\"progress\" must be a list of whole numbers from 0 to 100"},
      {"next-staging", R"({"progress":50})", "\"progress\" must be a list of whole numbers from 0 to 100"},
      {"next-staging", R"({"progress":[50,100.0],"error":-2147024894.0})", std::nullopt},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(std::string(c.sim) + " " + c.request);
    // A number passes when it is whole and inside the field's range, whatever its notation: 1e3
    // gives 1000 seconds and 100.0 a progress of 100, while 1.5, 1e300 and 9223372036854775808.0
    // are refused rather than rounded or wrapped. A missing "seconds" and a "progress" that is not
    // a list are refused too. The window argument is null here.
    EXPECT_EQ(sims.at(c.sim).action(ParseJson(c.request), nullptr), c.error);
  }
}

// The identity is one a package can have: its full name is made from its name, version and
// architecture, and what no package holds is refused by field, leaving the identity as it was.
TEST(UpdateSim, APackageIdentityIsOneAPackageCanHave) {
  const auto packageIdentity = bridge::RegisteredSimActions().at("package-identity").action;
  struct Case {
    const char* request;
    std::optional<std::string> error;
    // For a refused case this is the last accepted identity, since a refusal leaves it unchanged.
    const char* fullName;  // of the identity afterwards
    // Defaults to X64, so only cases ending with another architecture set it; the "Central0" case
    // relies on the "Q.P" identity being x64.
    ProcessorArchitecture architecture = ProcessorArchitecture::X64;
  } cases[] = {
      {R"({"name":"Quorvel.Pos"})", std::nullopt, "Quorvel.Pos_1.0.0.0_x64__8q3rv2k0m1tzc"},
      {R"({"name":"Quorvel.Pos","version":"1.02.3.65535","architecture":12})", std::nullopt,
       "Quorvel.Pos_1.2.3.65535_arm64__8q3rv2k0m1tzc", ProcessorArchitecture::Arm64},
      {R"({"name":"Quorvel.Pos","version":"2.0.0.0","architecture":5.0,"fullName":"Quorvel.Pos_2.0.0.0_arm_es-es_abc123"})",
       std::nullopt, "Quorvel.Pos_2.0.0.0_arm_es-es_abc123", ProcessorArchitecture::Arm},
      {R"({"name":"Quorvel.Pos","architecture":0})", std::nullopt, "Quorvel.Pos_1.0.0.0_x86__8q3rv2k0m1tzc",
       ProcessorArchitecture::X86},
      {R"({"name":"Quorvel.Pos","version":"1.2.3.99999"})",
       "\"version\" must be four numbers from 0 to 65535 joined by \".\"", "Quorvel.Pos_1.0.0.0_x86__8q3rv2k0m1tzc",
       ProcessorArchitecture::X86},
      {R"({"name":"Quorvel.Pos","version":"1.2.3"})", "\"version\" must be four numbers from 0 to 65535 joined by \".\"",
       "Quorvel.Pos_1.0.0.0_x86__8q3rv2k0m1tzc", ProcessorArchitecture::X86},
      {R"({"name":"Quorvel.Pos","version":"1.2.3.4.5"})",
       "\"version\" must be four numbers from 0 to 65535 joined by \".\"", "Quorvel.Pos_1.0.0.0_x86__8q3rv2k0m1tzc",
       ProcessorArchitecture::X86},
      {R"({"name":"Quorvel.Pos","version":1})", "\"version\" must be a string", "Quorvel.Pos_1.0.0.0_x86__8q3rv2k0m1tzc",
       ProcessorArchitecture::X86},
      {R"({"name":"Quorvel.Pos","architecture":"arm"})", "\"architecture\" must be a whole number from 0 to 65535",
       "Quorvel.Pos_1.0.0.0_x86__8q3rv2k0m1tzc", ProcessorArchitecture::X86},
      {R"({"name":"Quorvel.Pos","architecture":7})",
       "\"architecture\" must be 0 (x86), 5 (arm), 9 (x64), 11 (neutral) or 12 (arm64)",
       "Quorvel.Pos_1.0.0.0_x86__8q3rv2k0m1tzc", ProcessorArchitecture::X86},
      {R"({"name":"Quorvel.Pos","architecture":12,"fullName":"Quorvel.Pos_1.0.0.0_x64__abc123"})",
       "\"fullName\" must be \"Quorvel.Pos_1.0.0.0_arm64_<resource id>_<publisher id>\"",
       "Quorvel.Pos_1.0.0.0_x86__8q3rv2k0m1tzc", ProcessorArchitecture::X86},
      {R"({"name":"Quorvel.Pos","fullName":"Quorvel.Pos_1.0.0.0_x64__"})",
       "\"fullName\" must be \"Quorvel.Pos_1.0.0.0_x64_<resource id>_<publisher id>\"",
       "Quorvel.Pos_1.0.0.0_x86__8q3rv2k0m1tzc", ProcessorArchitecture::X86},
      {R"({"name":"Quorvel_Pos"})", "\"name\" must be a package name: 3 to 50 letters, digits, \".\" or \"-\"",
       "Quorvel.Pos_1.0.0.0_x86__8q3rv2k0m1tzc", ProcessorArchitecture::X86},
      {R"({"name":null,"version":"1.0.0.0"})", "\"version\" must be left out when \"name\" is null",
       "Quorvel.Pos_1.0.0.0_x86__8q3rv2k0m1tzc", ProcessorArchitecture::X86},
      // Names of 3 to 50 characters.
      {R"({"name":"QP"})", "\"name\" must be a package name: 3 to 50 letters, digits, \".\" or \"-\"",
       "Quorvel.Pos_1.0.0.0_x86__8q3rv2k0m1tzc", ProcessorArchitecture::X86},
      {R"({"name":"Q.P"})", std::nullopt, "Q.P_1.0.0.0_x64__8q3rv2k0m1tzc"},
      {R"({"name":"Quorvel.Restaurante.Terminal-De-Venta.Caja.Central0"})",
       "\"name\" must be a package name: 3 to 50 letters, digits, \".\" or \"-\"", "Q.P_1.0.0.0_x64__8q3rv2k0m1tzc"},
      {R"({"name":"Quorvel.Restaurante.Terminal-De-Venta.Caja.Central"})", std::nullopt,
       "Quorvel.Restaurante.Terminal-De-Venta.Caja.Central_1.0.0.0_x64__8q3rv2k0m1tzc"},
  };
  // Version parts are read as numbers, so "1.02.3.65535" becomes 1.2.3.65535. Names count 3 to 50
  // characters: "Q.P" passes, "QP" does not, and the 50-character name passes while appending "0"
  // makes 51.
  for (auto& c : cases) {
    SCOPED_TRACE(c.request);
    // A given fullName must agree with the name, version and architecture: an x64 full name with
    // architecture 12 is refused, as is one with nothing after its last underscore.
    EXPECT_EQ(packageIdentity(ParseJson(c.request), nullptr), c.error);
    // Read after every case, refused or not, to see the identity the action left behind.
    auto id = Package::Current().Id();
    EXPECT_EQ(to_string(id.FullName()), c.fullName);
    EXPECT_EQ(id.Architecture(), c.architecture);
  }
  // A null name with no other field is accepted and removes the identity, so Package::Current()
  // then throws.
  EXPECT_EQ(packageIdentity(ParseJson(R"({"name":null})"), nullptr), std::nullopt);
  EXPECT_THROW(Package::Current(), hresult_error) << "the identity was taken away";
}
