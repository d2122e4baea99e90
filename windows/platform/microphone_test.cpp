// The machine's one microphone as the three areas that open it see it: media capture, audio-graph
// device input nodes and recognition sessions agree with the device queries and the app's access.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio.h"
#include "platform/capability.h"
#include "platform/capture.h"
#include "platform/language.h"
#include "platform/mediadevices.h"
#include "platform/speech.h"
#include "platform/testing/async.h"
#include "platform/testing/audio.h"
#include "platform/testing/capability.h"
#include "platform/testing/capture.h"
#include "platform/testing/errors.h"
#include "platform/testing/mediadevices.h"
#include "platform/testing/speech.h"

using namespace plat;
namespace pt = plat::testing;

namespace {

// Pumps pt::RunUntilIdle in a loop, not just once, so an operation still Started after one pass is
// driven further before its results are read.
template <typename T>
T Wait(IAsyncOperation<T> operation) {
  while (operation.Status() == AsyncStatus::Started) pt::RunUntilIdle();
  return operation.GetResults();
}

// Runs the queued work, then turns the action's outcome into an HRESULT through pt::CodeOf, so a
// refused start is compared as a code (E_ACCESSDENIED, kNoDevice) instead of leaving the test as
// an exception.
HRESULT WaitFor(const IAsyncAction& action) {
  pt::RunUntilIdle();
  return pt::CodeOf([&] { action.GetResults(); });
}

// Opens an audio-only capture for the Speech category and returns the initialisation's code. The
// MediaCapture is local, so it is gone once this returns; the last test relies on that when one
// call leaves OpenCaptureDevices unchanged.
HRESULT InitializeCapture() {
  MediaCaptureInitializationSettings settings;
  settings.StreamingCaptureMode(StreamingCaptureMode::Audio);
  settings.MediaCategory(MediaCategory::Speech);
  MediaCapture capture;
  return WaitFor(capture.InitializeAsync(settings));
}

// Creates a Communications render graph. A failed creation is recorded with EXPECT_EQ but does not
// stop the caller.
AudioGraph Graph() {
  auto created = Wait(AudioGraph::CreateAsync(AudioGraphSettings(AudioRenderCategory::Communications)));
  EXPECT_EQ(created.Status(), AudioGraphCreationStatus::Success);
  return created.Graph();
}

// A recognizer with its session started; the start's outcome.
HRESULT StartSession(SpeechRecognizer& recognizer) {
  // Assigns into the caller's object, so the recognizer and its session stay with the caller after
  // the start's code is returned; es-ES is the one language SetUp registers.
  recognizer = SpeechRecognizer(Language(L"es-ES"));
  return WaitFor(recognizer.ContinuousRecognitionSession().StartAsync());
}

// Holds a pt::SpeechRecorder for each test's whole run and registers es-ES as a recognition
// language before the body runs, which StartSession needs.
struct Microphone : ::testing::Test {
  pt::SpeechRecorder speechRecorder;
  void SetUp() override { pt::SetRecognitionLanguages({L"es-ES"}); }
};

// Runs one table of device and access settings through the default-device query, capture
// initialisation, input node creation and a recognition session, so all three ways of opening must
// agree. A missing device wins over refused access ("none plugged in and denied" expects kNoDevice
// and DeviceNotAvailable), and UserPromptRequired opens like Allowed.
TEST_F(Microphone, EveryWayInFindsItMissingOrRefusedAlike) {
  // The code the table expects from capture initialisation and from session start whenever no
  // default capture device is set.
  constexpr HRESULT kNoDevice = static_cast<HRESULT>(0xC00DABE0);
  struct Case {
    const char* name;
    std::wstring device;
    AppCapabilityAccessStatus access;
    HRESULT opened;  // capture initialisation and session start
    // A status read from the node creation's result, unlike opened, which is a code caught from
    // the operation.
    AudioDeviceNodeCreationStatus node;
  } cases[] = {
      {"plugged in and allowed", L"capture-0", AppCapabilityAccessStatus::Allowed, S_OK,
       AudioDeviceNodeCreationStatus::Success},
      {"not asked yet", L"capture-0", AppCapabilityAccessStatus::UserPromptRequired, S_OK,
       AudioDeviceNodeCreationStatus::Success},
      {"denied by the user", L"capture-0", AppCapabilityAccessStatus::DeniedByUser, E_ACCESSDENIED,
       AudioDeviceNodeCreationStatus::AccessDenied},
      {"denied by the system", L"capture-0", AppCapabilityAccessStatus::DeniedBySystem, E_ACCESSDENIED,
       AudioDeviceNodeCreationStatus::AccessDenied},
      {"not declared", L"capture-0", AppCapabilityAccessStatus::NotDeclaredByApp, E_ACCESSDENIED,
       AudioDeviceNodeCreationStatus::AccessDenied},
      {"none plugged in", L"", AppCapabilityAccessStatus::Allowed, kNoDevice,
       AudioDeviceNodeCreationStatus::DeviceNotAvailable},
      {"none plugged in and denied", L"", AppCapabilityAccessStatus::DeniedByUser, kNoDevice,
       AudioDeviceNodeCreationStatus::DeviceNotAvailable},
  };
  // One graph serves every row, so node creation is checked against the device and access set for
  // that row.
  AudioGraph graph = Graph();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both settings are replaced on each row, so no row inherits the previous row's device or
    // access.
    pt::SetDefaultCaptureDevice(c.device);
    pt::SetCapabilityAccess(L"microphone", c.access);
    EXPECT_EQ(MediaDevice::GetDefaultAudioCaptureId(AudioDeviceRole::Default), c.device);
    EXPECT_EQ(InitializeCapture(), c.opened);
    EXPECT_EQ(Wait(graph.CreateDeviceInputNodeAsync(MediaCategory::Communications)).Status(), c.node);
    // Starts empty and is filled by StartSession.
    SpeechRecognizer recognizer(nullptr);
    EXPECT_EQ(StartSession(recognizer), c.opened);
    // The last recognizer made belongs to this row; it runs only when the start returned S_OK.
    EXPECT_EQ(pt::SpeechRecognizers().back().IsRunning(), c.opened == S_OK);
  }
}

// A request made while the status is UserPromptRequired returns the configured answer, and
// initialisation then sees that denial. Setting Allowed afterwards, with no new request, is enough
// for the next initialisation to succeed.
TEST_F(Microphone, ThePromptAnswerDecidesWhetherItOpens) {
  pt::SetCapabilityAccess(L"microphone", AppCapabilityAccessStatus::UserPromptRequired);
  pt::SetPromptAnswer(AppCapabilityAccessStatus::DeniedByUser);
  auto capability = AppCapability::Create(L"microphone");
  EXPECT_EQ(Wait(capability.RequestAccessAsync()), AppCapabilityAccessStatus::DeniedByUser);
  EXPECT_EQ(InitializeCapture(), E_ACCESSDENIED);
  // The user allows it later in the settings.
  pt::SetCapabilityAccess(L"microphone", AppCapabilityAccessStatus::Allowed);
  EXPECT_EQ(InitializeCapture(), S_OK);
}

// One graph captures into a frame output node, a second graph only plays, and a recognition
// session listens. Clearing the default device must raise AudioDeviceLost once on the capturing
// graph and end the session with MicrophoneUnavailable, while the playing graph sees nothing.
TEST_F(Microphone, UnpluggingItEndsWhatListensAndOnlyThat) {
  // One quantum delivers 160 samples, so of the 320 samples injected below, 160 are still waiting
  // when the device is removed; the zero-length frame later depends on that.
  pt::SetAudioGraphFormat(16000, 1, 160);
  AudioGraph graph = Graph();
  auto input = Wait(graph.CreateDeviceInputNodeAsync(MediaCategory::Communications)).DeviceInputNode();
  AudioEncodingProperties mono = graph.EncodingProperties();
  // The frame node is mono, so each float in a frame is one sample and the length divided by
  // sizeof(float) counts samples.
  mono.ChannelCount(1);
  auto heard = graph.CreateFrameOutputNode(mono);
  input.AddOutgoingConnection(heard);
  std::vector<AudioGraphUnrecoverableError> errors;
  graph.UnrecoverableErrorOccurred(
      [&](const AudioGraph&, const AudioGraphUnrecoverableErrorOccurredEventArgs& args) { errors.push_back(args.Error()); });
  // A graph that only plays is not touched.
  AudioGraph playing = Graph();
  int playingErrors = 0;
  playing.UnrecoverableErrorOccurred([&](const AudioGraph&, const AudioGraphUnrecoverableErrorOccurredEventArgs&) {
    ++playingErrors;
  });
  graph.Start();
  playing.Start();
  SpeechRecognizer recognizer(nullptr);
  ASSERT_EQ(StartSession(recognizer), S_OK);
  std::vector<SpeechRecognitionResultStatus> completions;
  recognizer.ContinuousRecognitionSession().Completed(
      [&](const SpeechContinuousRecognitionSession&, const SpeechContinuousRecognitionCompletedEventArgs& args) {
        completions.push_back(args.Status());
      });

  // Reads the next frame from heard and counts its floats: 160 means a full quantum reached it, 0
  // means nothing did.
  auto frameSize = [&] { return heard.GetFrame().LockBuffer(AudioBufferAccessMode::Read).Length() / sizeof(float); };
  pt::InjectMicrophoneSamples(std::vector<float>(320, 0.5f));
  pt::RunAudioQuanta(1, 0);
  EXPECT_EQ(frameSize(), 160u);

  // Clearing the default device is the unplug. The checks that follow run without RunUntilIdle, so
  // the error and the completion must arrive during this call.
  pt::SetDefaultCaptureDevice(L"");
  EXPECT_EQ(errors, std::vector<AudioGraphUnrecoverableError>{AudioGraphUnrecoverableError::AudioDeviceLost});
  EXPECT_EQ(playingErrors, 0);
  EXPECT_EQ(completions, std::vector<SpeechRecognitionResultStatus>{SpeechRecognitionResultStatus::MicrophoneUnavailable});
  EXPECT_FALSE(pt::SpeechRecognizers().back().IsRunning());
  pt::RunAudioQuanta(1, 0);
  EXPECT_EQ(frameSize(), 0u);  // the lost device feeds nothing, though samples wait for it

  // Plugged in again: the lost node stays lost, a new one hears; nothing is raised again.
  pt::SetDefaultCaptureDevice(L"capture-0");
  // The lost node cannot be reused, so a new node is made and connected to the same heard node.
  // Frames of 160 samples return, and errors still holds one entry.
  auto again = Wait(graph.CreateDeviceInputNodeAsync(MediaCategory::Communications));
  ASSERT_EQ(again.Status(), AudioDeviceNodeCreationStatus::Success);
  again.DeviceInputNode().AddOutgoingConnection(heard);
  pt::RunAudioQuanta(1, 0);
  EXPECT_EQ(frameSize(), 160u);
  EXPECT_EQ(errors.size(), 1u);
}

}  // namespace

// A till checks the microphone before every dictation: the objects it made are listed only while
// a recorder lives, and one it still holds open is counted either way.
TEST(CaptureStandIn, CaptureObjectsAreKeptOnlyWhileARecorderLivesAndOpenOnesAreCountedAlways) {
  // Unlike InitializeCapture, no media category is set here.
  MediaCaptureInitializationSettings settings;
  settings.StreamingCaptureMode(StreamingCaptureMode::Audio);
  // Stays initialised from before the recorder until after it is listed, so it is the one device
  // counted as open throughout.
  MediaCapture open;
  EXPECT_EQ(WaitFor(open.InitializeAsync(settings)), S_OK);
  EXPECT_EQ(InitializeCapture(), S_OK);  // made, opened and released
  // Only open is counted, because the helper's capture was released on return.
  EXPECT_EQ(pt::OpenCaptureDevices(), 1);

  // Held in an optional so that reset() can end the recorder before the test does, showing that
  // the listing empties with it.
  std::optional<pt::CaptureRecorder> recorder(std::in_place);
  EXPECT_TRUE(pt::CaptureObjects().empty()) << "made before any recorder";
  {
    // Made, opened and closed inside this scope while the recorder lives, so it is listed with
    // opened, closed and released all true.
    MediaCapture closed;
    EXPECT_EQ(WaitFor(closed.InitializeAsync(settings)), S_OK);
    // Two while this one is open: open plus closed.
    EXPECT_EQ(pt::OpenCaptureDevices(), 2);
    closed.Close();
  }
  auto objects = pt::CaptureObjects();
  // Only the object made while the recorder lived is listed; open and the helper's capture were
  // made before it.
  ASSERT_EQ(objects.size(), 1u);
  EXPECT_TRUE(objects[0].opened);
  EXPECT_TRUE(objects[0].closed);
  EXPECT_TRUE(objects[0].released);
  EXPECT_EQ(pt::OpenCaptureDevices(), 1);
  // Closing the last open capture brings the count to zero, whatever the recorder still lists.
  open.Close();
  EXPECT_EQ(pt::OpenCaptureDevices(), 0);
  recorder.reset();
  EXPECT_TRUE(pt::CaptureObjects().empty());
}
