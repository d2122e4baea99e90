// The printer helper's request loop over its stand-in system, fed as standard input in random
// splits. Checked: "ready" comes first; one answer per complete non-blank line, in order, each
// ending in CR LF; every answer is base64 of one line of JSON that a strict reader accepts once
// the echoed id (a number token copied as written) is set aside; the id is the one the request
// carried; the bytes a "raw" or "serial" request printed are what the reference decoder gives.
//
// Input: byte 0 chooses the mode (bit 0: the rest is JSON texts, one per LF, that the target
// encodes as request lines; otherwise it is standard input as it is; bit 1: a message-mode pipe),
// byte 1 seeds the read sizes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "Base64.h"
#include "Json.h"
#include "RequestLoop.h"
#include "StandIn.h"
#include "printer_reference.h"

using namespace quorvel;

namespace {

[[noreturn]] void Fail(const char* what, const std::string& detail = "") {
  std::fprintf(stderr, "property failed: %s\n%s\n", what, detail.c_str());
  std::abort();
}

void SetUpWorld() {
  auto& world = printer::standin::TheWorld();
  world = {};
  printer::standin::AddPrinter(u"P", u"LPT1:");
  printer::standin::AddPrinter(u"Off", u"USB001", 0x400);
  printer::standin::AddSerialPort(u"COM3");
  world.deviceNodes = {
      {u"BTHENUM\\DEV_0011223344AA\\7&1&0&BLUETOOTHDEVICE_0011223344AA", u"Cocina"},
      {u"BTHENUM\\{00001101-0000-1000-8000-00805F9B34FB}_LOCALMFG&0002\\8&2&0&0011223344AA_C00000000",
       u"Link (COM3)"},
  };
}

// The lines the framing gives: split at LF, one CR dropped, leading blanks and tabs skipped,
// blank lines and an unterminated tail dropped.
std::vector<std::string> ExpectedLines(const std::string& input) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (;;) {
    const std::size_t lf = input.find('\n', start);
    if (lf == std::string::npos) break;
    std::size_t end = lf;
    if (end > start && input[end - 1] == '\r') --end;
    std::size_t begin = start;
    while (begin < end && (input[begin] == ' ' || input[begin] == '\t')) ++begin;
    if (begin < end) lines.push_back(input.substr(begin, end - begin));
    start = lf + 1;
  }
  return lines;
}

std::string ExpectedId(const fuzz::ReferenceObject& request) {
  const auto id = request.find("id");
  if (id == request.end()) return "null";
  if (id->second.kind == 2) return id->second.text;
  if (id->second.kind == 3) return printer::JsonQuote(id->second.text);
  return "null";
}

// Checks one answer against its request line; adds what the request printed to `printed`.
void CheckAnswer(const std::string& line, const std::string& answer, std::string& expectedJobs,
                 std::string& expectedSerial) {
  const std::string failure = ",\"ok\":false,\"error\":";
  const std::optional<std::string> request = fuzz::ReferenceBase64Decode(line);
  std::optional<fuzz::ReferenceObject> object;
  if (request) object = fuzz::ReferenceParseObject(*request);
  const std::string id = object ? ExpectedId(*object) : "null";
  const std::string head = "{\"id\":" + id;
  if (answer.compare(0, head.size(), head) != 0) Fail("the answer does not echo the id", line + "\n" + answer);
  const std::string rest = answer.substr(head.size());
  if (!fuzz::StrictJsonIsValid("{\"id\":0" + rest)) Fail("the answer is no valid JSON", answer);
  if (!request) {
    if (rest != failure + "\"El pedido no es base64 valido.\"}") Fail("bad base64 answer", answer);
    return;
  }
  if (!object) {
    if (rest != failure + "\"El pedido no es un JSON valido.\"}") Fail("bad JSON answer", answer);
    return;
  }
  const bool ok = rest.starts_with(",\"ok\":true,\"result\":");
  if (!ok && !rest.starts_with(failure)) Fail("the answer is neither success nor failure", answer);
  const std::string op = fuzz::ReferenceFieldText(*object, "op");
  const std::optional<std::string> data = fuzz::ReferenceBase64Decode(fuzz::ReferenceFieldText(*object, "data"));
  if (op == "raw" || op == "serial") {
    if (ok && !data) Fail("a request with bad data printed", answer);
    if (ok) (op == "raw" ? expectedJobs : expectedSerial) += *data;
    if (op == "raw" && fuzz::ReferenceFieldText(*object, "printer") == "P" && !data &&
        rest != failure + "\"El pedido no es base64 valido.\"}") {
      Fail("bad data of an installed printer is not the base64 failure", answer);
    }
  } else if (op != "bt_list") {
    if (ok) Fail("an unknown operation succeeded", answer);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint8_t mode = data[0];
  std::uint32_t seed = data[1] * 2654435761u + 1;
  std::string body(reinterpret_cast<const char*>(data + 2), size - 2);

  std::string input;
  if (mode & 1) {
    std::size_t start = 0;
    while (start <= body.size()) {
      std::size_t lf = body.find('\n', start);
      if (lf == std::string::npos) lf = body.size();
      input += printer::Base64Encode(std::string_view(body).substr(start, lf - start));
      input += (seed & 1) ? "\r\n" : "\n";
      seed = seed * 1103515245u + 12345u;
      start = lf + 1;
    }
  } else {
    input = body;
  }

  SetUpWorld();
  auto& world = printer::standin::TheWorld();
  world.inputIsMessages = (mode & 2) != 0;
  for (std::size_t at = 0; at < input.size();) {
    seed = seed * 1103515245u + 12345u;
    const std::size_t piece = 1 + (seed >> 8) % ((mode & 4) ? 70000 : 64);
    world.inputChunks.push_back(input.substr(at, piece));
    at += piece;
  }
  if (printer::RunRequestLoop() != 0) Fail("exit code");

  const std::string& out = world.output;
  if (!out.starts_with("ready\r\n")) Fail("ready is not first", out);
  std::vector<std::string> answers;
  for (std::size_t start = 7; start < out.size();) {
    const std::size_t lf = out.find('\n', start);
    if (lf == std::string::npos || lf == start || out[lf - 1] != '\r') Fail("an answer does not end in CR LF", out);
    const std::string encoded = out.substr(start, lf - 1 - start);
    const std::optional<std::string> answer = fuzz::ReferenceBase64Decode(encoded);
    if (!answer || printer::Base64Encode(*answer) != encoded) Fail("an answer is no standard base64", encoded);
    if (answer->find('\n') != std::string::npos || answer->find('\r') != std::string::npos) {
      Fail("an answer holds a line break", *answer);
    }
    answers.push_back(*answer);
    start = lf + 1;
  }
  const std::vector<std::string> lines = ExpectedLines(input);
  if (answers.size() != lines.size()) {
    Fail("not one answer per line", std::to_string(lines.size()) + " lines, " + std::to_string(answers.size()) + " answers");
  }
  std::string expectedJobs;
  std::string expectedSerial;
  for (std::size_t i = 0; i < lines.size(); ++i) CheckAnswer(lines[i], answers[i], expectedJobs, expectedSerial);
  std::string printed;
  for (const auto& job : world.jobs) printed += job.bytes;
  if (printed != expectedJobs) Fail("the spooler got other bytes than the requests decode to");
  const auto* port = printer::standin::FindSerialPort(u"COM3");
  if (port == nullptr || port->received != expectedSerial) Fail("the serial port got other bytes than the requests decode to");
  return 0;
}
