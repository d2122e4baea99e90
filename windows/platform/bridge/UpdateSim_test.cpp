#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/bridge/Bridge.h"

using namespace plat;

// Whole numbers may come as doubles ("1e3"); one past the 64-bit range is refused, not converted.
TEST(UpdateSim, NumbersAreWholeNumbersWithinThe64BitRange) {
  const auto sims = bridge::RegisteredSimActions();
  struct Case {
    const char* sim;
    const char* request;
    std::optional<std::string> error;
  } cases[] = {
      {"process-age", R"({"seconds":1e3})", std::nullopt},
      {"next-staging", R"({"error":-9223372036854775808.0})", std::nullopt},
      {"process-age", R"({"seconds":9223372036854775808.0})", "\"seconds\" must be a number of seconds"},
      {"process-age", R"({"seconds":1e300})", "\"seconds\" must be a number of seconds"},
      {"process-age", R"({"seconds":1.5})", "\"seconds\" must be a number of seconds"},
      {"next-staging", R"({"error":-1e300})", "\"error\" must be a number"},
      {"next-staging", R"({"progress":[50,1e19]})", "\"progress\" must hold percentages"},
      {"next-staging", R"({"progress":[50,100.0],"error":-2147024894.0})", std::nullopt},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(std::string(c.sim) + " " + c.request);
    EXPECT_EQ(sims.at(c.sim).action(ParseJson(c.request), nullptr), c.error);
  }
}
