// quorvel-speech: espeak-ng in a process of its own, so that a crash or a hang inside it costs
// one speech, not the program. Started by the program's speech engine with its process id as
// the only argument and the protocol's socket as fd 3; it ends with its parent (SIGKILL) or
// when the socket closes.
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <string>

#include "platform/speechworker/protocol.h"
#include "platform/speechworker/synthesis.h"

namespace sw = plat::speechworker;

namespace {

void SendAll(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t sent = send(sw::kWorkerSocket, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) _exit(0);  // the program is gone
    bytes.remove_prefix(static_cast<size_t>(sent));
  }
}

void ReadAll(char* at, size_t count) {
  while (count > 0) {
    ssize_t got = recv(sw::kWorkerSocket, at, count, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) _exit(0);
    at += got;
    count -= static_cast<size_t>(got);
  }
}

// The next frame from the program; ends the worker when the socket closes.
char ReadFrame(std::string& payload) {
  char header[sw::kFrameHeaderBytes];
  ReadAll(header, sizeof header);
  const uint32_t length = sw::ReadU32(header + 1);
  if (length > sw::kMostFrameBytes) _exit(1);
  payload.resize(length);
  ReadAll(payload.data(), length);
  return header[0];
}

// True when a cancel has arrived: polled at every buffer of sound.
bool CancelArrived() {
  pollfd fd{sw::kWorkerSocket, POLLIN, 0};
  while (poll(&fd, 1, 0) > 0) {
    std::string payload;
    if (ReadFrame(payload) == 'C') return true;
    fd.revents = 0;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (argc != 2 || getppid() != static_cast<pid_t>(std::atol(argv[1]))) return 1;  // its parent already ended
  std::signal(SIGPIPE, SIG_IGN);

  const int rate = sw::StartEngine();
  std::string ready;
  sw::AppendU32(ready, static_cast<uint32_t>(rate));
  SendAll(sw::Frame('R', ready));
  if (rate <= 0) return 1;

  std::string voiceSet, payload, sound;
  for (;;) {
    if (ReadFrame(payload) != 'S' || payload.size() < 8) continue;
    SendAll(sw::Frame('K', {}));
    const uint32_t wordsPerMinute = sw::ReadU32(payload.data());
    const uint32_t voiceLength = sw::ReadU32(payload.data() + 4);
    if (voiceLength > payload.size() - 8) _exit(1);
    const std::string voice = payload.substr(8, voiceLength);
    const std::string_view text = std::string_view(payload).substr(8 + voiceLength);
    // espeak-ng keeps a few hundred bytes for good each time a voice is set: only on a change.
    if (voice != voiceSet) {
      voiceSet.clear();
      if (!sw::SetVoice(voice)) {
        SendAll(sw::Frame('E', std::string(1, static_cast<char>(sw::SpeechEnd::NoVoice))));
        continue;
      }
      voiceSet = voice;
    }
    SendAll(sw::Frame('V', sw::CurrentVoiceLanguages()));
    const sw::Spoken spoken = sw::SpeakText(text, static_cast<int>(wordsPerMinute), [&](const short* samples, int count) {
      sound.clear();
      for (int i = 0; i < count; ++i) {
        const auto v = static_cast<uint16_t>(samples[i]);
        sound.push_back(static_cast<char>(v & 0xFF));
        sound.push_back(static_cast<char>(v >> 8));
      }
      SendAll(sw::Frame('A', sound));
      return !CancelArrived();
    });
    const sw::SpeechEnd end = spoken == sw::Spoken::Done      ? sw::SpeechEnd::Done
                              : spoken == sw::Spoken::Stopped ? sw::SpeechEnd::Stopped
                                                              : sw::SpeechEnd::Failed;
    SendAll(sw::Frame('E', std::string(1, static_cast<char>(end))));
  }
}
