// The request loop of the printer helper: framing of standard input into request lines, the
// request and answer envelopes, and the choice of operation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "Json.h"

namespace quorvel::printer {

// Standard input is read in blocks of this many bytes.
inline constexpr std::uint32_t kInputBlockSize = 65536;

// Pending input beyond this many bytes of capacity is given back once every complete line in it
// is answered, so one large line does not keep its memory for the helper's life.
inline constexpr std::size_t kKeptPendingCapacity = std::size_t{1} << 20;

// Pending input split at LF. Linear in the input: the LF search goes on where the last one
// stopped, and consumed bytes are dropped from the front only when they are at least as many as
// the bytes kept, so every byte is moved at most about once. When no complete line is left, a
// capacity above kKeptPendingCapacity that is at least four times the bytes kept is given back
// (the bytes kept move to a buffer of their size); a copy that memory cannot hold leaves it.
class LineFramer {
 public:
  // The number of lines dropped because memory ran out, each to be answered by the caller before
  // the lines NextLine gives: the line being received is dropped, together with its bytes still
  // to come up to its LF, and so is every later line of these bytes that memory cannot hold.
  std::size_t Append(std::string_view bytes);
  // The next request line: the bytes before an LF, one CR before it dropped, leading blanks and
  // tabs skipped; blank lines are passed over. The bytes stay valid and writable until the next
  // call of Append or NextLine. False when no complete line is pending.
  bool NextLine(char*& line, std::size_t& size);

  std::size_t PendingSize() const { return pending_.size() - start_; }
  std::size_t BytesMoved() const { return bytesMoved_; }

 private:
  void AppendPending(std::string_view bytes);
  void GiveBackSpareCapacity();

  std::string pending_;
  std::size_t start_ = 0;  // first byte not yet taken as a line
  std::size_t scan_ = 0;   // no LF in [start_, scan_)
  std::size_t bytesMoved_ = 0;
  bool discarding_ = false;  // dropping input up to the next LF
};

// The text written after "id" in the answer, from a parsed request.
std::string EchoedId(const JsonObject& request);

// Decodes, parses and runs one request line (decoded in place, so the line's bytes are spent);
// returns the result object's JSON text and sets `echoedId` as soon as the request is parsed.
// Every failure is thrown.
std::string DispatchRequest(char* line, std::size_t size, std::string& echoedId);

// The base64 request line decoded and parsed in place (the first two steps of DispatchRequest);
// the object's names and texts point into the line.
JsonObject ParseRequestLine(char* line, std::size_t size);
// The base64 "data" member decoded where it stands in the line (or, when it is not text of the
// line, in `storage`); the bytes stay valid as long as the line and `storage`.
std::string_view DecodeDataField(const JsonObject& request, std::string& storage);

std::string HandleRawOperation(JsonObject& request);
std::string HandleBtListOperation(JsonObject& request);
std::string HandleSerialOperation(JsonObject& request);

// The answer envelope's JSON text (before base64) for one line; never throws.
std::string AnswerRequestLine(char* line, std::size_t size);

// Writes text + CR LF completely; false when a write fails or writes nothing.
bool WriteOutputLine(std::string_view text);
// Answers one line with exactly one output line; false when it could not be written.
bool HandleRequestLine(char* line, std::size_t size);

// "ready", then the input loop; returns the exit code 0 at the end of input, on a failed read
// (ERROR_MORE_DATA is no failure: its bytes are input), after an answer could not be written, or
// when memory ran out outside a line's answer.
int RunRequestLoop();

}  // namespace quorvel::printer
