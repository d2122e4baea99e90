#pragma once
// What the live audio tests share: a React instance with every module, the JavaScript side's
// view of "LiveAudio" (calls, events by name), audio quanta run on the graph's thread, and a job
// that holds the audio job queue until the test lets it go.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/host/ModuleRegistry.h"
#include "app/voice/LiveAudioState.h"
#include "platform/async.h"
#include "platform/crypto.h"
#include "platform/json.h"
#include "platform/testing/async.h"
#include "platform/testing/audio.h"
#include "platform/testing/json.h"
#include "platform/testing/react.h"
#include "platform/testing/speech.h"
#include "platform/text.h"

namespace quorvel::Voice::testing {

namespace pt = plat::testing;

// Base64 of the samples as 16-bit little-endian PCM.
inline std::string Pcm16Base64(const std::vector<int16_t>& samples) { return EncodeChunk(samples); }

// The samples of a "LiveAudioChunk" payload.
inline std::vector<int16_t> ChunkSamples(const plat::JSValue& payload) {
  std::vector<uint8_t> bytes;
  plat::CryptographicBuffer::CopyToByteArray(
      plat::CryptographicBuffer::DecodeFromBase64String(plat::to_hstring(payload["data"].AsString())), bytes);
  std::vector<int16_t> samples;
  for (size_t i = 0; i + 1 < bytes.size(); i += 2)
    samples.push_back(static_cast<int16_t>(static_cast<uint16_t>(bytes[i] | (bytes[i + 1] << 8))));
  return samples;
}

// A promise whose outcome the test reads back, for calls made without JavaScript.
template <typename T>
struct ObservedPromise {
  struct Outcome {
    std::mutex mutex;
    int settled = 0;
    bool resolved = false;
    plat::JSValue value;  // the resolved value, or the error object
  };
  std::shared_ptr<Outcome> outcome = std::make_shared<Outcome>();

  ReactPromise<T> Make() const {
    auto o = outcome;
    auto record = [o](bool resolved) {
      return [o, resolved](const plat::JSValue& outputs) {
        std::lock_guard lock(o->mutex);
        ++o->settled;
        o->resolved = resolved;
        o->value = outputs.AsArray().empty() ? plat::JSValue() : outputs.AsArray()[0];
      };
    };
    return ReactPromise<T>(record(true), record(false));
  }
  int Settled() const {
    std::lock_guard lock(outcome->mutex);
    return outcome->settled;
  }
  bool Resolved() const {
    std::lock_guard lock(outcome->mutex);
    return outcome->resolved;
  }
  plat::JSValue Value() const {
    std::lock_guard lock(outcome->mutex);
    return outcome->value;
  }
};

// Holds the audio job queue: the job's action completes only when Release is called.
struct BlockingJob {
  plat::AsyncCompletion<void> completion;
  void Enqueue() {
    auto c = completion;
    EnqueueAudioJob([c] { return c.Async(); });
  }
  void Release() { completion.Complete(); }
};

struct LiveAudioFixture : ::testing::Test {
  pt::SpeechRecorder speechRecorder;
  pt::AudioRecorder audioRecorder;
  std::optional<pt::TestReactInstance> instance;
  size_t seenEvents = 0;

  void Load() {
    instance.emplace(std::vector<std::shared_ptr<plat::IReactPackageProvider>>{
        std::make_shared<quorvel::CompReactPackageProvider>()});
    pt::RunUntilIdle();
  }

  std::shared_ptr<pt::RecordingJavaScriptSide::PendingCall> Start(const char* method, plat::JSValueArray args = {}) {
    if (!instance) Load();
    return instance->Js().Call("LiveAudio", method, std::move(args));
  }

  // Calls, runs until idle and expects the promise resolved.
  plat::JSValue Resolve(const char* method, plat::JSValueArray args = {}) {
    auto call = Start(method, std::move(args));
    pt::RunUntilIdle();
    EXPECT_TRUE(call->done) << method;
    EXPECT_EQ(call->outcome.kind, pt::CallOutcome::Kind::Resolved) << method << " " << ToJson(call->outcome.value);
    return call->outcome.value;
  }

  // The rejection message.
  std::string Reject(const char* method, plat::JSValueArray args = {}) {
    auto call = Start(method, std::move(args));
    pt::RunUntilIdle();
    EXPECT_TRUE(call->done) << method;
    EXPECT_EQ(call->outcome.kind, pt::CallOutcome::Kind::Rejected) << method << " " << ToJson(call->outcome.value);
    return call->outcome.value["message"].AsString();
  }

  // Payloads of the events of this name received since the test began.
  std::vector<plat::JSValue> Events(const std::string& name) const {
    std::vector<plat::JSValue> payloads;
    if (!instance) return payloads;
    for (auto& event : const_cast<pt::TestReactInstance&>(*instance).Js().Events())
      if (event.name == name) payloads.push_back(event.payload.value_or(plat::JSValue()));
    return payloads;
  }
  // Names of the "LiveAudio*" events in arrival order.
  std::vector<std::string> EventNames() const {
    return instance ? const_cast<pt::TestReactInstance&>(*instance).Js().EventNames() : std::vector<std::string>{};
  }

  std::vector<bool> PlaybackReports() const {
    std::vector<bool> reports;
    for (auto& payload : Events("LiveAudioPlayback")) reports.push_back(payload["playing"].AsBoolean());
    return reports;
  }

  // Runs quanta on the latest graph's thread, then delivers what they posted.
  int Quanta(int count) {
    int ran = pt::RunAudioQuanta(count);
    pt::RunUntilIdle();
    return ran;
  }
};

}  // namespace quorvel::Voice::testing
