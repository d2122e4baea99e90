/*
 * Answers base64 request lines from standard input with exactly one base64 answer line each on
 * standard output, after a first "ready" line. RunInputLoop puts the blocks it reads into a
 * LineFramer. Each complete line then goes through HandleRequestLine, AnswerRequestLine and
 * DispatchRequest to the handler its "op" names, and the result or the failure is wrapped in an
 * envelope that echoes the request's id. Lines are decoded and parsed in place, so the parsed
 * object points into the framer's buffer and must be used up before the next Append or NextLine. A
 * line lost because memory ran out is answered with a fixed envelope, in its turn among the
 * others.
 */
#include "RequestLoop.h"

#include <cstring>
#include <stdexcept>
#include <vector>

#include "Base64.h"
#include "BluetoothSerial.h"
#include "PrinterSystem.h"
#include "RequestError.h"
#include "SpoolerPrinting.h"
#include "TextHelpers.h"

namespace quorvel::printer {
namespace {

// The answer to a line whose failure could not even be told (memory ran out).
constexpr std::string_view kUnknownFailureEnvelope =
    "{\"id\":null,\"ok\":false,\"error\":\"Error desconocido del programa de impresion.\"}";

}  // namespace

std::size_t LineFramer::Append(std::string_view bytes) {
  // The rest of a line dropped in an earlier call is skipped up to its LF; a block without an LF
  // belongs wholly to that line, so nothing is kept and no new line counts as dropped.
  if (discarding_) {
    const std::size_t lf = bytes.find('\n');
    if (lf == std::string_view::npos) return 0;
    discarding_ = false;
    bytes.remove_prefix(lf + 1);
  }
  std::size_t dropped = 0;
  for (;;) {
    // Each pass tries the remaining bytes; a failure drops the line being received and the next
    // pass takes what follows its LF, so one call can drop several lines.
    try {
      AppendPending(bytes);
      return dropped;
    } catch (...) {
      // Only memory can run out here, and every complete line was taken before: what is pending
      // is the start of one line. It is dropped with the rest of that line, up to its LF, and the
      // bytes after that LF are tried again.
      std::string().swap(pending_);
      // Both indexes reset because pending_, which they index, is now empty.
      start_ = scan_ = 0;
      ++dropped;
      const std::size_t lf = bytes.find('\n');
      if (lf == std::string_view::npos) {
        discarding_ = true;
        return dropped;
      }
      bytes.remove_prefix(lf + 1);
    }
  }
}

void LineFramer::AppendPending(std::string_view bytes) {
  // When every byte has been taken, the buffer is emptied without moving anything and keeps its
  // capacity.
  if (start_ == pending_.size()) {
    pending_.clear();
    start_ = scan_ = 0;
  } else if (start_ > 0 && start_ >= pending_.size() - start_) {
    bytesMoved_ += pending_.size() - start_;
    pending_.erase(0, start_);
    // scan_ shifts with start_ so the LF search still resumes where it stopped.
    scan_ -= start_;
    start_ = 0;
  }
  pending_.append(bytes);
}

void LineFramer::GiveBackSpareCapacity() {
  const std::size_t kept = pending_.size() - start_;
  // With a capacity of 4 MiB and 1000 bytes kept, the buffer shrinks to 1000 bytes; a capacity of
  // at most 1 MiB, or kept bytes above a quarter of the capacity, keep the buffer as it is.
  if (pending_.capacity() <= kKeptPendingCapacity || kept > pending_.capacity() / 4) return;
  try {
    // The kept bytes are copied first and swapped in only when the copy succeeds, so a failed
    // allocation leaves pending_ and its indexes unchanged.
    std::string smaller(pending_, start_);
    pending_.swap(smaller);
  } catch (...) {
    return;  // memory ran out: the large buffer stays until a later line
  }
  bytesMoved_ += kept;
  scan_ -= start_;
  start_ = 0;
}

bool LineFramer::NextLine(char*& line, std::size_t& size) {
  for (;;) {
    char* const base = pending_.data();
    // The search starts at scan_, so bytes already known to hold no LF are not searched again.
    const auto* lf = static_cast<char*>(std::memchr(base + scan_, '\n', pending_.size() - scan_));
    if (lf == nullptr) {
      // The whole tail is now known to hold no LF, so the next search starts at the bytes Append
      // adds.
      scan_ = pending_.size();
      GiveBackSpareCapacity();
      return false;
    }
    std::size_t begin = start_;
    std::size_t end = static_cast<std::size_t>(lf - base);
    // Both indexes move past the LF before the line is trimmed, so a skipped blank line is
    // consumed too.
    start_ = scan_ = end + 1;
    // Only one CR right before the LF is dropped: "a\r\r\n" gives "a\r", and "\r\n" gives an empty
    // line.
    if (end > begin && base[end - 1] == '\r') --end;
    while (begin < end && (base[begin] == ' ' || base[begin] == '\t')) ++begin;
    // A line holding only blanks, tabs and that CR (e.g. "\t\r\n") is passed over, and the search
    // goes on.
    if (begin == end) continue;
    line = base + begin;
    size = end - begin;
    return true;
  }
}

// A numeric id is echoed as its own text from the request and a string id is quoted again; a
// missing, bool or null id answers with null.
std::string EchoedId(const JsonObject& request) {
  const auto id = request.find("id");
  if (id == request.end()) return "null";
  switch (id->second.kind) {
    case JsonValueKind::Number: return std::string(id->second.text);
    case JsonValueKind::String: return JsonQuote(id->second.text);
    case JsonValueKind::Bool:
    case JsonValueKind::Null: break;
  }
  return "null";
}

JsonObject ParseRequestLine(char* line, std::size_t size) {
  // The decoded request replaces the line's first bytes, and the object's names and texts point
  // into them, so the line must outlive the object.
  const std::size_t length = Base64DecodeInPlace(line, size);
  return JsonReader(line, length).ParseObject();
}

std::string_view DecodeDataField(const JsonObject& request, std::string& storage) {
  const std::string_view text = FieldView(request, "data");
  char* bytes = nullptr;
  if (FieldIsInRequestBytes(request, "data")) {
    // The text is part of the line's writable bytes, and no other member overlaps it.
    bytes = const_cast<char*>(text.data());
  } else {
    storage.assign(text);  // "True", "False" or nothing
    bytes = storage.data();
  }
  // The view ends at the decoded length, inside the bytes the base64 text occupied.
  return std::string_view(bytes, Base64DecodeInPlace(bytes, text.size()));
}

std::string HandleRawOperation(JsonObject& request) {
  const std::string printer = GetFieldText(request, "printer");
  const std::u16string printerName = Utf8ToWide(printer);
  // The printer is checked before the data is decoded, so a missing or offline printer fails
  // without touching the data member.
  const auto installed = FindInstalledPrinter(printerName);
  if (!installed) throw RequestError("La impresora \"" + printer + "\" no esta instalada en este equipo.");
  if (installed->offline) {
    throw RequestError("Windows tiene la impresora \"" + printer + "\" marcada como sin conexion.");
  }
  std::string storage;
  const std::string_view data = DecodeDataField(request, storage);
  const std::u16string document = Utf8ToWide(GetFieldText(request, "document"));
  const std::uint32_t job = PrintRawToSpooler(printerName, data, document);
  // "port" is the printer's Port registry value, empty when it has none.
  return "{\"printer_name\":" + JsonQuote(printer) + ",\"bytes\":" + std::to_string(data.size()) +
         ",\"job\":" + std::to_string(job) + ",\"port\":" + JsonQuote(WideToUtf8(installed->port)) + "}";
}

std::string HandleBtListOperation(JsonObject&) {
  std::string result = "{\"devices\":[";
  bool first = true;
  for (const BluetoothDevice& device : EnumerateBluetoothDevices()) {
    if (!first) result += ",";
    first = false;
    result += "{\"address\":" + JsonQuote(WideToUtf8(device.address)) + ",\"name\":" + JsonQuote(WideToUtf8(device.name)) +
              ",\"port\":" + JsonQuote(WideToUtf8(device.port)) + ",\"status\":" + JsonQuote(WideToUtf8(device.status)) +
              "}";
  }
  return result + "]}";
}

std::string HandleSerialOperation(JsonObject& request) {
  const std::string address = GetFieldText(request, "address");
  const std::u16string label = Utf8ToWide(GetFieldText(request, "label"));
  const std::u16string port = ResolveBluetoothComPort(Utf8ToWide(address), label);
  std::string storage;
  const std::string_view data = DecodeDataField(request, storage);
  const std::int32_t wait = GetWaitMilliseconds(request);
  // A wait of zero or less becomes 0 ms: -5 gives 0, while 250 gives 250.
  WriteToSerialPort(port, data, wait < 1 ? 0u : static_cast<std::uint32_t>(wait));
  return "{\"address\":" + JsonQuote(address) + ",\"port\":" + JsonQuote(WideToUtf8(port)) +
         ",\"bytes\":" + std::to_string(data.size()) + "}";
}

std::string DispatchRequest(char* line, std::size_t size, std::string& echoedId) {
  JsonObject request = ParseRequestLine(line, size);
  // The id is set right after parsing, so every later failure is answered with the request's id; a
  // line that fails to parse is answered with null.
  echoedId = EchoedId(request);
  const std::string op = GetFieldText(request, "op");
  if (op == "raw") return HandleRawOperation(request);
  if (op == "bt_list") return HandleBtListOperation(request);
  if (op == "serial") return HandleSerialOperation(request);
  throw RequestError("Operacion desconocida: " + op);
}

std::string AnswerRequestLine(char* line, std::size_t size) {
  std::string echoedId = "null";
  try {
    const std::string result = DispatchRequest(line, size, echoedId);
    return "{\"id\":" + echoedId + ",\"ok\":true,\"result\":" + result + "}";
  } catch (const RequestError& failure) {
    return "{\"id\":" + echoedId + ",\"ok\":false,\"error\":" + JsonQuote(failure.Text()) + "}";
  } catch (const std::exception& failure) {
    return "{\"id\":" + echoedId + ",\"ok\":false,\"error\":" + JsonQuote(failure.what()) + "}";
  } catch (...) {
    return "{\"id\":" + echoedId + ",\"ok\":false,\"error\":\"Error desconocido del programa de impresion.\"}";
  }
}

bool WriteOutputLine(std::string_view text) {
  std::string line;
  // The text and its CR LF are built in one buffer, so the line end goes out in the same writes as
  // the answer.
  line.reserve(text.size() + 2);
  line.append(text);
  line.append("\r\n");
  std::size_t done = 0;
  while (done < line.size()) {
    const std::size_t rest = line.size() - done;
    // Each piece is at most kMaxWritePiece bytes, so any answer length fits the 32-bit count of
    // each call.
    const auto count = static_cast<std::uint32_t>(rest < kMaxWritePiece ? rest : kMaxWritePiece);
    std::uint32_t written = 0;
    // A write that reports 0 bytes ends the output like a failure, since repeating it could go on
    // forever on a dead pipe.
    if (!sys::WriteStandardOutput(line.data() + done, count, written) || written == 0) return false;
    // written is clamped to count, so done never passes the line's end.
    done += written < count ? written : count;
  }
  return true;
}

bool HandleRequestLine(char* line, std::size_t size) {
  std::string encoded;
  try {
    encoded = Base64Encode(AnswerRequestLine(line, size));
  } catch (...) {
    // Only memory can run out here; the fixed answer still fits.
    encoded = Base64Encode(kUnknownFailureEnvelope);
  }
  return WriteOutputLine(encoded);
}

namespace {

int RunInputLoop() {
  // "ready" is written before any input is read; if it cannot be written, the helper ends at once.
  if (!WriteOutputLine("ready")) return 0;
  LineFramer framer;
  std::vector<char> block(kInputBlockSize);
  for (;;) {
    std::uint32_t read = 0;
    // A failed read with ERROR_MORE_DATA still delivered a full block of a longer pipe message, so
    // it is handled as input; any other failed read ends the loop.
    if (!sys::ReadStandardInput(block.data(), kInputBlockSize, read) && sys::LastErrorCode() != sys::kErrorMoreData) {
      return 0;
    }
    // A read that delivers zero bytes is the end of input.
    if (read == 0) return 0;
    // Each line memory could not hold gets its one answer now, before the lines after it.
    for (std::size_t dropped = framer.Append(std::string_view(block.data(), read)); dropped > 0; --dropped) {
      if (!WriteOutputLine(Base64Encode(kUnknownFailureEnvelope))) return 0;
    }
    char* line = nullptr;
    std::size_t size = 0;
    // Every complete line is answered before the next read, so each line's bytes are used before
    // Append can move the buffer.
    while (framer.NextLine(line, size)) {
      if (!HandleRequestLine(line, size)) return 0;
    }
  }
}

}  // namespace

int RunRequestLoop() {
  try {
    return RunInputLoop();
  } catch (...) {
    // Memory ran out where no answer can be given (the input block, an answer's output line):
    // the helper ends as it does when an answer cannot be written.
    return 0;
  }
}

}  // namespace quorvel::printer
