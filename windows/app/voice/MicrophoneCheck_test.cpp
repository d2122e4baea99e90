/*
 * Tests the microphone check against the platform's testing layer: each test sets the capability
 * status, the prompt answer and capture failures through plat::testing, runs a check and compares
 * the record's access, prompted and error fields. The fixture's Check starts CheckMicrophoneAsync
 * on the test thread and pumps that thread's queue with RunUntilIdle until the action completes.
 * The last three tests await CheckMicrophoneOnUiAsync from a thread-pool thread: with no React
 * instance, with a loaded one, and with one torn down after its context was stored.
 */
#include "app/voice/MicrophoneCheck.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/host/ModuleRegistry.h"
#include "app/voice/LiveAudioState.h"
#include "platform/capability.h"
#include "platform/capture.h"
#include "platform/dispatch.h"
#include "platform/speech.h"
#include "platform/testing/async.h"
#include "platform/testing/capability.h"
#include "platform/testing/capture.h"
#include "platform/testing/metadata.h"
#include "platform/testing/react.h"

using namespace plat;
namespace pt = plat::testing;
using quorvel::Voice::CheckMicrophoneAsync;
using quorvel::Voice::CheckMicrophoneOnUiAsync;
using quorvel::Voice::MicrophoneAccessStatus;
using quorvel::Voice::MicrophoneCheck;

namespace {

// The type name IsAppCapabilityAvailable asks about; passing it to SetTypePresent with false takes
// the access API away.
constexpr const wchar_t* kCapabilityType = L"Windows.Security.Authorization.AppCapabilityAccess.AppCapability";
// A capture failure the probe maps to "no_device" (see the probe test's rows), used to tell the
// probe's outcome apart from the access outcome.
constexpr HRESULT kNoCaptureDevice = static_cast<HRESULT>(0xC00DABE0);

// The test thread is the UI thread: it owns a dispatcher queue, which RunUntilIdle pumps.
struct MicrophoneCheckTest : ::testing::Test {
  // Held for the whole test, since the tests read the capture records through CaptureObjects while
  // it lives.
  pt::CaptureRecorder captureRecorder;
  // The access prompt's answer resumes the check on this thread, so Check's RunUntilIdle has to
  // pump this queue for the check to finish.
  DispatcherQueueController ui = DispatcherQueueController::CreateOnCurrentThread();

  // Runs a check started here to its end.
  std::shared_ptr<MicrophoneCheck> Check(std::string callerAccess = "unknown") {
    auto check = std::make_shared<MicrophoneCheck>();
    // Preset so the test without the access API can show that the caller's text is kept.
    check->access = std::move(callerAccess);
    auto action = CheckMicrophoneAsync(check);
    pt::RunUntilIdle();
    // Completed rather than failed: a check's failures land in the record, not in the action.
    EXPECT_EQ(action.Status(), AsyncStatus::Completed);
    return check;
  }
};

TEST_F(MicrophoneCheckTest, AccessTextsPromptsAndFailuresOfTheAccessPart) {
  // One row per access path: the reported status, the user's answer if asked, failures injected
  // into reading the status and into asking, and the expected record.
  struct Case {
    const char* name;
    AppCapabilityAccessStatus status;
    AppCapabilityAccessStatus answer;  // when the user is asked
    HRESULT checkFailure, requestFailure;
    const char* access;
    bool prompted;
    const char* error;  // the machine refuses the capture while the access is denied
  };
  const auto Allowed = AppCapabilityAccessStatus::Allowed;
  const auto Prompt = AppCapabilityAccessStatus::UserPromptRequired;
  const auto ByUser = AppCapabilityAccessStatus::DeniedByUser;
  // Worked row "prompt refused": UserPromptRequired sets prompted and asks, the answer
  // DeniedByUser becomes "denied_by_user", and the capture then fails as "denied". The row cast
  // from 42 reaches AccessText's fallback "unknown".
  const Case cases[] = {
      {"allowed", Allowed, Allowed, S_OK, S_OK, "allowed", false, ""},
      {"denied by the system", AppCapabilityAccessStatus::DeniedBySystem, Allowed, S_OK, S_OK, "denied_by_system",
       false, "denied"},
      {"not declared", AppCapabilityAccessStatus::NotDeclaredByApp, Allowed, S_OK, S_OK, "not_declared", false,
       "denied"},
      {"denied by the user", ByUser, Allowed, S_OK, S_OK, "denied_by_user", false, "denied"},
      {"prompt accepted", Prompt, Allowed, S_OK, S_OK, "allowed", true, ""},
      {"prompt refused", Prompt, ByUser, S_OK, S_OK, "denied_by_user", true, "denied"},
      {"prompt left open", Prompt, Prompt, S_OK, S_OK, "prompt", true, ""},
      {"a status the table does not know", static_cast<AppCapabilityAccessStatus>(42), Allowed, S_OK, S_OK,
       "unknown", false, ""},
      {"status unreadable", Allowed, Allowed, E_FAIL, S_OK, "unknown", false, ""},
      {"request failing", Prompt, Allowed, S_OK, E_FAIL, "unknown", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pt::SetCapabilityAccess(L"microphone", c.status);
    pt::SetPromptAnswer(c.answer);
    // Both failure settings are written on every row, so one row's injected failure never carries
    // into the next.
    pt::FailAccessChecks(c.checkFailure);
    pt::FailAccessRequests(c.requestFailure);
    // Counted relative to the start of the row, as shown prompts add up across rows.
    int promptsBefore = pt::AccessPromptsShown();
    auto check = Check();
    EXPECT_EQ(check->access, c.access);
    EXPECT_EQ(check->prompted, c.prompted);
    // The probe runs whatever the access says, and alone decides the error.
    EXPECT_EQ(check->error, c.error);
    EXPECT_TRUE(pt::CaptureObjects().back().initialized);
    // A capture object is made in every row but closed only when it opened, that is when error is
    // empty.
    EXPECT_EQ(pt::CaptureObjects().back().closed, *c.error == '\0');
    // Only a request that did not fail is checked; the prompt must have been shown once, on the
    // test thread that plays the UI thread.
    if (c.prompted && c.requestFailure == S_OK) {
      EXPECT_EQ(pt::AccessPromptsShown(), promptsBefore + 1);
      EXPECT_EQ(pt::LastAccessPromptThread(), std::this_thread::get_id());
    }
  }
}

TEST_F(MicrophoneCheckTest, WithoutTheCapabilityApiTheCallersAccessTextStands) {
  // With the API gone, the prompt status set next is never read: nothing is asked and access keeps
  // the caller's text.
  pt::SetTypePresent(kCapabilityType, false);
  pt::SetCapabilityAccess(L"microphone", AppCapabilityAccessStatus::UserPromptRequired);
  auto fresh = Check();
  EXPECT_EQ(fresh->access, "unknown");
  EXPECT_FALSE(fresh->prompted);
  EXPECT_EQ(fresh->error, "");
  // A caller's own text passes through unchanged as well.
  EXPECT_EQ(Check("allowed")->access, "allowed");
  EXPECT_EQ(pt::AccessPromptsShown(), 0);
  EXPECT_EQ(MicrophoneAccessStatus(), "unknown");
}

TEST_F(MicrophoneCheckTest, TheProbeOpensASpeechCaptureDeviceAndNarrowsItsFailures) {
  struct Case {
    HRESULT failure;
    const char* error;
  };
  const Case cases[] = {
      {S_OK, ""},
      {E_ACCESSDENIED, "denied"},
      {kNoCaptureDevice, "no_device"},
      {HRESULT_SPEECH_NO_RECOGNIZER, "error"},     // "language" to the recognizer, not to the probe
      {HRESULT_SPEECH_PRIVACY_DECLINED, "error"},  // "privacy" likewise
      {E_FAIL, "error"},
  };
  for (const auto& c : cases) {
    // Names each row by its injected failure in hex.
    SCOPED_TRACE(::testing::Message() << std::hex << c.failure);
    pt::FailCaptureInitialization(c.failure);
    auto check = Check();
    EXPECT_EQ(check->error, c.error);
    // Capture failures never touch the access part.
    EXPECT_EQ(check->access, "allowed");
    auto capture = pt::CaptureObjects().back();
    EXPECT_EQ(capture.mode, StreamingCaptureMode::Audio);
    EXPECT_EQ(capture.category, MediaCategory::Speech);
    EXPECT_EQ(capture.closed, c.failure == S_OK);  // a capture that never opened is only released
    EXPECT_TRUE(capture.released);
    // Whatever the outcome, the capture object is released and no device stays open.
    EXPECT_EQ(pt::OpenCaptureDevices(), 0);
  }
}

TEST_F(MicrophoneCheckTest, NoCaptureDeviceWhateverTheAccessSays) {
  pt::SetCapabilityAccess(L"microphone", AppCapabilityAccessStatus::DeniedByUser);
  pt::FailCaptureInitialization(kNoCaptureDevice);
  auto check = Check();
  EXPECT_EQ(check->access, "denied_by_user");
  // The error comes from the probe alone, so "no_device" stands beside a user's denial.
  EXPECT_EQ(check->error, "no_device");
}

TEST(MicrophoneAccessStatus, ReadsWithoutAskingAndNeverThrows) {
  pt::SetCapabilityAccess(L"microphone", AppCapabilityAccessStatus::UserPromptRequired);
  EXPECT_EQ(MicrophoneAccessStatus(), "prompt");
  EXPECT_EQ(pt::AccessPromptsShown(), 0);
  pt::SetCapabilityAccess(L"microphone", AppCapabilityAccessStatus::DeniedBySystem);
  EXPECT_EQ(MicrophoneAccessStatus(), "denied_by_system");
  pt::FailAccessChecks(E_FAIL);
  EXPECT_EQ(MicrophoneAccessStatus(), "unknown");
}

// ---- on the UI thread of the live audio module's context ----

// Awaits the check from a thread-pool thread, as the live audio job queue does.
IAsyncAction CheckFromThePool(std::shared_ptr<MicrophoneCheck> check, std::shared_ptr<std::thread::id> resumedOn) {
  // Leaves the test thread first, so CheckMicrophoneOnUiAsync is awaited from a pool thread as the
  // app does.
  co_await resume_background();
  co_await CheckMicrophoneOnUiAsync(check);
  *resumedOn = std::this_thread::get_id();
}

TEST(CheckMicrophoneOnUi, WithoutALiveAudioContextTheCheckRunsOnTheCallingThread) {
  pt::SetCapabilityAccess(L"microphone", AppCapabilityAccessStatus::UserPromptRequired);
  pt::FailCaptureInitialization(kNoCaptureDevice);
  auto check = std::make_shared<MicrophoneCheck>();
  auto resumedOn = std::make_shared<std::thread::id>();
  auto action = CheckFromThePool(check, resumedOn);
  pt::RunUntilIdle();
  ASSERT_EQ(action.Status(), AsyncStatus::Completed);
  EXPECT_EQ(check->access, "allowed");
  EXPECT_TRUE(check->prompted);
  EXPECT_EQ(check->error, "no_device");
  // Without a stored context the check runs where it was awaited, so the prompt appears on the
  // pool thread, not here.
  EXPECT_NE(pt::LastAccessPromptThread(), std::this_thread::get_id());
}

TEST(CheckMicrophoneOnUi, WithTheLiveAudioContextThePromptShowsOnItsUiThread) {
  // Loading the instance on this thread makes it the UI thread and gives every module its
  // context.
  pt::TestReactInstance instance({std::make_shared<quorvel::CompReactPackageProvider>()});
  pt::RunUntilIdle();
  // Loading the package stores the live audio context that CheckMicrophoneOnUiAsync reads.
  ASSERT_TRUE(quorvel::Voice::CurrentLiveAudioContext());
  pt::SetCapabilityAccess(L"microphone", AppCapabilityAccessStatus::UserPromptRequired);
  pt::SetPromptAnswer(AppCapabilityAccessStatus::DeniedByUser);
  auto check = std::make_shared<MicrophoneCheck>();
  auto resumedOn = std::make_shared<std::thread::id>();
  auto action = CheckFromThePool(check, resumedOn);
  pt::RunUntilIdle();
  ASSERT_EQ(action.Status(), AsyncStatus::Completed);
  EXPECT_EQ(check->access, "denied_by_user");
  EXPECT_TRUE(check->prompted);
  EXPECT_EQ(check->error, "denied");
  EXPECT_EQ(pt::LastAccessPromptThread(), std::this_thread::get_id());
  // The prompt showed on the UI thread, yet the awaiting coroutine continues off it once the event
  // is signalled.
  EXPECT_NE(*resumedOn, std::this_thread::get_id());  // the waiter goes on on the pool
}

TEST(CheckMicrophoneOnUi, ACheckTheUiThreadNeverRunsStillReleasesTheWaiterWithAnError) {
  pt::CaptureRecorder captureRecorder;
  std::optional<pt::TestReactInstance> instance;
  instance.emplace(std::vector<std::shared_ptr<IReactPackageProvider>>{std::make_shared<quorvel::CompReactPackageProvider>()});
  pt::RunUntilIdle();
  // The instance goes and its UI thread's queue with it; the stored context stays.
  instance.reset();
  // The post still succeeds (the action completes rather than failing), but the callback is
  // dropped unrun, and the last reference to UiCheckDone signals the waiter and writes "error".
  ASSERT_TRUE(quorvel::Voice::CurrentLiveAudioContext());
  auto check = std::make_shared<MicrophoneCheck>();
  auto resumedOn = std::make_shared<std::thread::id>();
  auto action = CheckFromThePool(check, resumedOn);
  pt::RunUntilIdle();
  ASSERT_EQ(action.Status(), AsyncStatus::Completed);
  EXPECT_EQ(check->error, "error");
  EXPECT_FALSE(check->prompted);
  // No check ran: nobody was asked and no capture object was made, yet the waiter was released.
  EXPECT_TRUE(pt::CaptureObjects().empty());
}

}  // namespace
