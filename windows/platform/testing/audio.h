#pragma once
// Test controls for audio graphs: the default format and the answers of graph and device-node
// creation, the sound at the default microphone, what reached the default speaker, and the
// graph thread, which runs quanta only when the test asks for them.
#include <cstdint>
#include <vector>

#include "platform/audio.h"
#include "platform/testing/recorder.h"

namespace plat::testing {

// Format of graphs created from now on (defaults: 48000 Hz, 2 channels, 480 samples per quantum).
void SetAudioGraphFormat(uint32_t sampleRate, uint32_t channelCount, int32_t samplesPerQuantum);

// Answers of the next creations (each stays until changed; all start as Success).
void SetAudioGraphCreationStatus(AudioGraphCreationStatus status);
void SetDeviceOutputNodeStatus(AudioDeviceNodeCreationStatus status);
void SetDeviceInputNodeStatus(AudioDeviceNodeCreationStatus status);
// The next graph Start raises this (0: starts normally).
void FailAudioGraphStart(HRESULT failure);
// The next graph Stop, or Close of an open graph, raises this and changes nothing (0: as usual).
void FailAudioGraphStop(HRESULT failure);
void FailAudioGraphClose(HRESULT failure);

// Mono samples at the graph rate that the default microphone hears next; silence once used up.
void InjectMicrophoneSamples(const std::vector<float>& samples);
// While one lives, what the default speaker plays and the categories of device input nodes are
// kept.
struct AudioRecords;
using AudioRecorder = Recorder<AudioRecords>;
// Mono samples the default speaker played since the last call while an AudioRecorder lived
// (channels averaged, inputs summed, silence where the inputs had nothing), and forgets them.
std::vector<float> TakePlayedSamples();

// Graphs created, numbered from 0 in creation order; index -1 is the latest. A graph other than
// the latest that was closed, or released by the app, is gone: closed, not running, of category
// Other, and runs no quanta.
int AudioGraphCount();
bool AudioGraphRunning(int index = -1);  // started, not stopped, not closed
bool AudioGraphClosed(int index = -1);
AudioRenderCategory AudioGraphCategory(int index = -1);
// Category of the device input nodes created while an AudioRecorder lived; empty when none was.
std::vector<MediaCategory> DeviceInputNodeCategories();

// Runs `count` quanta of the graph on its own thread and returns once they have run; a graph that
// is not running runs none. Per quantum: the microphone feeds the frame output nodes, the graph's
// QuantumStarted is raised, then each frame input node's, then their frames are mixed to the
// speaker. Returns the quanta run.
int RunAudioQuanta(int count, int index = -1);

// Raises UnrecoverableErrorOccurred on the graph's thread and returns once its handlers have run.
void RaiseAudioGraphError(AudioGraphUnrecoverableError error, int index = -1);

// The arguments a frame input node's QuantumStarted carries, for calling a handler directly.
FrameInputNodeQuantumStartedEventArgs QuantumStartedArgs(int32_t requiredSamples);

}  // namespace plat::testing
