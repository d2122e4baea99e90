/*
 * Drives AppStartup through a test React instance with a faked package identity and a faked
 * startup task, then checks the string each promise resolves with and, where it matters, the task
 * state left behind. Every call goes through the Call helper, which runs pending work until idle
 * and expects the promise to have resolved. A rejection or a call left pending therefore fails the
 * test, even when the expected string is "unavailable".
 */
#include <gtest/gtest.h>

#include "app/host/ModuleRegistry.h"
#include "platform/testing/async.h"
#include "platform/testing/package.h"
#include "platform/testing/react.h"

using namespace plat;
namespace pt = plat::testing;

namespace {

// Must match kStartupTaskId in AppStartup.cpp, or every call finds no task and resolves
// "unavailable".
const std::wstring kTask = L"QuorvelStartup";

struct AppStartupTest : ::testing::Test {
  // Each test starts with a package identity; the last test removes it to reach the no-identity
  // path.
  AppStartupTest() { pt::SetPackageIdentity(L"Quorvel"); }
  pt::TestReactInstance instance{{std::make_shared<quorvel::CompReactPackageProvider>()}};

  JSValue Call(const char* method, JSValueArray args = {}) {
    auto call = instance.Js().Call("AppStartup", method, std::move(args));
    pt::RunUntilIdle();
    EXPECT_EQ(call->outcome.kind, pt::CallOutcome::Kind::Resolved);
    return call->outcome.value;
  }
};

}  // namespace

// Numbers 0 to 4 are the states in the order the expected names give them; 7 has no named case and
// falls to "disabled".
TEST_F(AppStartupTest, GetStateNamesEveryStateAndUnknownValuesReadAsDisabled) {
  struct Case {
    int state;
    const char* name;
  } cases[] = {{0, "disabled"},           {1, "disabled_by_user"},  {2, "enabled"},
               {3, "disabled_by_policy"}, {4, "enabled_by_policy"}, {7, "disabled"}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Redeclaring the task replaces its state, so each case starts from the value shown.
    pt::DeclareStartupTask(kTask, c.state);
    EXPECT_EQ(Call("getState"), JSValue(c.name));
  }
}

TEST_F(AppStartupTest, AStateThatCannotBeReadIsUnavailable) {
  pt::DeclareStartupTask(kTask, 2);
  pt::FailStartupTaskStateRead(kTask, true);
  EXPECT_EQ(Call("getState"), JSValue("unavailable"));
  // A refused request falls back on reading the state, which fails too.
  pt::FailStartupTaskRequest(kTask, true);
  EXPECT_EQ(Call("setEnabled", {JSValue(true)}), JSValue("unavailable"));
  // Once reads succeed again, "enabled" shows that the refused request left the task as declared.
  pt::FailStartupTaskStateRead(kTask, false);
  EXPECT_EQ(Call("getState"), JSValue("enabled"));
}

TEST_F(AppStartupTest, EnablingReportsTheStateAfterTheRequestIncludingARefusal) {
  pt::DeclareStartupTask(kTask, 0);
  EXPECT_EQ(Call("setEnabled", {JSValue(true)}), JSValue("enabled"));
  // The request did change the task: 2 is the value that reads as "enabled" in the first test.
  EXPECT_EQ(pt::StartupTaskStateValue(kTask), 2);

  pt::DeclareStartupTask(kTask, 1);  // the user turned it off in the system settings
  // The request returns the user's setting, so enabling resolves "disabled_by_user" rather than
  // "enabled".
  EXPECT_EQ(Call("setEnabled", {JSValue(true)}), JSValue("disabled_by_user"));

  pt::DeclareStartupTask(kTask, 0);
  pt::FailStartupTaskRequest(kTask, true);  // a failed request reports the state read after it
  EXPECT_EQ(Call("setEnabled", {JSValue(true)}), JSValue("disabled"));
}

TEST_F(AppStartupTest, DisablingAlwaysDisablesAndAMissingArgumentMeansDisable) {
  pt::DeclareStartupTask(kTask, 2);
  // No argument reads as false, so an empty call disables the task.
  EXPECT_EQ(Call("setEnabled"), JSValue("disabled"));
  EXPECT_EQ(pt::StartupTaskStateValue(kTask), 0);

  pt::DeclareStartupTask(kTask, 4);  // policy keeps it on
  // Disable runs, but the state read afterwards still reports the policy's choice.
  EXPECT_EQ(Call("setEnabled", {JSValue(false)}), JSValue("enabled_by_policy"));

  pt::FailStartupTaskStateRead(kTask, true);
  // Disable succeeds but the state read after it throws, so the promise resolves "unavailable".
  EXPECT_EQ(Call("setEnabled", {JSValue(false)}), JSValue("unavailable"));
}

TEST_F(AppStartupTest, WithoutPackageIdentityOrTaskEverythingIsUnavailable) {
  EXPECT_EQ(Call("getState"), JSValue("unavailable"));  // no task declared
  pt::DeclareStartupTask(kTask, 2);
  pt::SetPackageIdentity(std::nullopt);
  EXPECT_EQ(Call("getState"), JSValue("unavailable"));
  EXPECT_EQ(Call("setEnabled", {JSValue(true)}), JSValue("unavailable"));
  // The state is still 2, so without identity setEnabled never reached the task.
  EXPECT_EQ(pt::StartupTaskStateValue(kTask), 2);
}
