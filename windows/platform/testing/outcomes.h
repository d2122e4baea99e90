#pragma once
// Outcomes of calls that a test makes through RecordingJavaScriptSide, read with gtest checks.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/testing/async.h"
#include "platform/testing/json.h"
#include "platform/testing/react.h"

namespace plat::testing {

// Runs until idle; the call must have been answered by then.
inline CallOutcome Settle(const std::shared_ptr<RecordingJavaScriptSide::PendingCall>& call) {
  RunUntilIdle();
  EXPECT_TRUE(call->done);
  return call->outcome;
}

// The message of a rejection, which carries the promise contract's fixed code.
inline std::string Rejection(const CallOutcome& outcome) {
  EXPECT_EQ(outcome.kind, CallOutcome::Kind::Rejected) << "resolved with " << ToJson(outcome.value);
  EXPECT_EQ(outcome.value["code"], JSValue("EUNSPECIFIED"));
  return outcome.value["message"].AsString();
}

inline JSValue Resolved(const CallOutcome& outcome) {
  EXPECT_EQ(outcome.kind, CallOutcome::Kind::Resolved) << outcome.value["message"].AsString();
  return outcome.value;
}

}  // namespace plat::testing
