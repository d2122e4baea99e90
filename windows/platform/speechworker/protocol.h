#pragma once
// The speech worker's protocol, over one stream socket (fd 3 in the worker): frames of one kind
// byte, a 32-bit little-endian payload length and the payload.
//   to the worker:   'S' speak: u32 words a minute, u32 voice length, voice identifier, UTF-8 text
//                    'C' cancel the speech being spoken (ignored between speeches)
//   from the worker: 'R' ready: u32 sample rate in Hz, 0 when espeak-ng could not start
//                    'K' the speak frame was read whole: the text is the worker's now (first,
//                        before anything else of that speech)
//                    'V' the languages of the voice espeak-ng speaks the text with
//                    'A' sound: 16-bit little-endian samples
//                    'E' end of the speech: one byte, a `SpeechEnd`
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace plat::speechworker {

inline constexpr const char* kWorkerFileName = "quorvel-speech";
inline constexpr int kWorkerSocket = 3;
inline constexpr size_t kFrameHeaderBytes = 5;
// A frame longer than this is not ours: the peer is ended.
inline constexpr uint32_t kMostFrameBytes = 1u << 30;

enum class SpeechEnd : uint8_t { Done = 0, Stopped = 1, NoVoice = 2, Failed = 3 };

inline void AppendU32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
inline uint32_t ReadU32(const char* at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(at[i]);
  return v;
}
inline std::string Frame(char kind, std::string_view payload) {
  std::string frame(1, kind);
  AppendU32(frame, static_cast<uint32_t>(payload.size()));
  frame.append(payload);
  return frame;
}

}  // namespace plat::speechworker
