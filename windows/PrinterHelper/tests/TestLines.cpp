/*
 * Builds base64 request lines, runs the request loop on input chunks queued in the standin world,
 * and splits the captured output into lines and decoded answers, alongside the success and failure
 * envelopes that answers are compared with. RunLoop queues the chunks and clears World::output
 * before calling RunRequestLoop, so a transcript holds only that run's output. The first output
 * line is taken as the ready line and every later one is base64-decoded as an answer.
 */
#include "TestLines.h"

#include "Base64.h"
#include "Json.h"
#include "RequestLoop.h"
#include "StandIn.h"

namespace quorvel::printer::testing {

std::string RequestLine(std::string_view json) { return Base64Encode(json) + "\n"; }

Transcript RunLoop(std::vector<std::string> chunks) {
  auto& world = standin::TheWorld();
  for (auto& chunk : chunks) world.inputChunks.push_back(std::move(chunk));
  world.output.clear();
  Transcript transcript;
  transcript.exitCode = RunRequestLoop();
  const std::string& out = world.output;
  std::size_t start = 0;
  while (start < out.size()) {
    const std::size_t lf = out.find('\n', start);
    const std::size_t end = lf == std::string::npos ? out.size() : lf;
    // A line counts as ending in CR LF only when it has a LF and a CR just before it; an empty
    // line or an unterminated tail clears allEndInCrLf.
    if (lf == std::string::npos || end == start || out[end - 1] != '\r') transcript.allEndInCrLf = false;
    const std::size_t textEnd = (end > start && out[end - 1] == '\r') ? end - 1 : end;
    transcript.lines.push_back(out.substr(start, textEnd - start));
    start = end + 1;
  }
  // Starts at 1 because the first line is the ready line, which is not base64.
  for (std::size_t i = 1; i < transcript.lines.size(); ++i) {
    transcript.answers.push_back(Base64Decode(transcript.lines[i]));
  }
  return transcript;
}

std::string Answer(std::string_view json) {
  const Transcript transcript = RunLoop({RequestLine(json)});
  // Any other count returns a text such as "<2 answers>", so a comparison fails showing how many
  // answers came.
  if (transcript.answers.size() == 1) return transcript.answers[0];
  return std::string("<").append(std::to_string(transcript.answers.size())).append(" answers>");
}

std::string SuccessEnvelope(std::string_view id, std::string_view result) {
  return "{\"id\":" + std::string(id) + ",\"ok\":true,\"result\":" + std::string(result) + "}";
}

std::string FailureEnvelope(std::string_view id, std::string_view message) {
  return "{\"id\":" + std::string(id) + ",\"ok\":false,\"error\":" + JsonQuote(message) + "}";
}

}  // namespace quorvel::printer::testing
