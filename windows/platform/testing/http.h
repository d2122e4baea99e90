#pragma once
// Test controls for HTTP: a scripted server inside the stand-in answers each address with what
// the test provides; nothing goes to the network. Requests are recorded.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/http.h"

namespace plat::testing {

struct HttpRequestRecord {
  std::wstring method;
  std::wstring uri;
  std::vector<std::pair<std::wstring, std::wstring>> headers;
  // The value of a header (name without regard to case); nothing when it was not sent.
  std::optional<std::wstring> Header(std::wstring_view name) const;
};

struct ScriptedResponse {
  int status = 200;
  std::vector<uint8_t> body;
  bool sendContentLength = true;
  std::optional<HttpContentRangeHeaderValue> contentRange;
  // Most bytes one read of the body delivers (a network packet's worth).
  size_t chunkSize = 65536;
  // The connection breaks once this many body bytes have been read.
  std::optional<size_t> dropAfter;
  // The body stalls once this many bytes have been read, until ReleaseHeldResponses.
  std::optional<size_t> holdAfter;
};

using HttpHandler = std::function<ScriptedResponse(const HttpRequestRecord&)>;

// Requests for exactly this address are answered by the handler (on the sending thread-pool
// thread); any other address cannot be resolved.
void ServeUri(const std::wstring& uri, HttpHandler handler);
// A server holding `content`: a request with "Range: bytes=N-" gets 206, the bytes from N and
// their Content-Range (416 when N is at or past the end) unless `honourRange` is false, which always answers 200
// with everything. `shape` sets the chunking, drop and hold of every answer.
HttpHandler ServeContent(std::vector<uint8_t> content, bool honourRange = true, ScriptedResponse shape = {});

std::vector<HttpRequestRecord> HttpRequests();
// Reads waiting at a hold, and whether any is.
int HeldReadsWaiting();
// Lets every stalled body go on; the waiting reads complete on the thread pool.
void ReleaseHeldResponses();

}  // namespace plat::testing
