// Transcript helpers of the native tests: request lines in, answer lines out, through the
// request loop and the stand-in system.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quorvel::printer::testing {

// The base64 request line of a JSON text, with its LF.
std::string RequestLine(std::string_view json);

struct Transcript {
  int exitCode = -1;
  std::vector<std::string> lines;    // output lines without their CR LF
  std::vector<std::string> answers;  // lines after "ready", base64-decoded
  bool allEndInCrLf = true;
};

// Feeds the chunks to standard input, one per read, and runs the request loop to its end.
Transcript RunLoop(std::vector<std::string> chunks);
// One request line in, its decoded answer out.
std::string Answer(std::string_view json);

std::string SuccessEnvelope(std::string_view id, std::string_view result);
std::string FailureEnvelope(std::string_view id, std::string_view message);

}  // namespace quorvel::printer::testing
