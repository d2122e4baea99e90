#pragma once
// Test controls for HTTP. The client is real (libcurl); tests serve it from a LoopbackServer:
// HTTPS on 127.0.0.1 at a port of its own, with a certificate made for it that the client
// trusts while the server exists. Requests are recorded on both sides: as the client sent them
// (while an HttpRequestRecorder lives) and as the server received them (LoopbackServer::Requests).
// A ConnectProxy stands for a network's proxy; the client goes through it while the process's
// https_proxy names it, and test programs start with no proxy variables set.
//
// A send or a body read waiting for the network is outstanding work for RunUntilIdle, unless a
// LoopbackServer holds at least as many bodies (or answers before their headers) back; what only
// the network decides is waited for with AwaitNetwork. The client's receive timeout runs on the
// platform clock, so a test with a ManualClock reaches it with Advance.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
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
  HttpCompletionOption completion = HttpCompletionOption::ResponseContentRead;
  uint64_t bodyBytesReceived = 0;  // so far, as the client took them off the network
  // The value of a header (name without regard to case); nothing when it was not sent.
  std::optional<std::wstring> Header(std::wstring_view name) const;
};
// While one lives, every send is recorded in it, in order, its received count kept up to date
// until its transfer ends. Without one no send is kept.
class HttpRequestRecorder {
 public:
  HttpRequestRecorder();
  ~HttpRequestRecorder();
  HttpRequestRecorder(const HttpRequestRecorder&) = delete;
  HttpRequestRecorder& operator=(const HttpRequestRecorder&) = delete;

  // The sends made since this recorder was created.
  std::vector<HttpRequestRecord> Requests() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

struct HttpReadRecord {
  std::wstring uri;
  uint32_t count = 0;
  InputStreamOptions options{};
};
// While one lives, every read of a response body is recorded in it, in order. Without one no
// read is kept, so a long download costs the process nothing per read.
class HttpReadRecorder {
 public:
  HttpReadRecorder();
  ~HttpReadRecorder();
  HttpReadRecorder(const HttpReadRecorder&) = delete;
  HttpReadRecorder& operator=(const HttpReadRecorder&) = delete;

  // The reads made since this recorder was created.
  std::vector<HttpReadRecord> Reads() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// A certificate (PEM) the client trusts besides the system's store, as a root installed on the
// machine would be.
void TrustCertificate(std::string pem);
void DistrustCertificate(const std::string& pem);
// While set, every name but loopback fails to resolve at once (0x80072EE7) without asking DNS:
// tests never depend on the machine's network.
void ResolveLoopbackOnly(bool only);

// Waits, in real time, until the condition holds (true) or `limit` has passed (false; the limit
// is as long as RunUntilIdle's, for slow sanitizer builds). For what only the network decides: a
// body reaching a hold, bytes reaching the client.
bool AwaitNetwork(const std::function<bool()>& condition,
                  std::chrono::milliseconds limit = std::chrono::milliseconds(60000));

// ---- the server ----

struct ServedRequest {
  std::string method;
  std::string target;  // path and query, as sent
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> Header(std::string_view name) const;
};

// An interim answer (a "103 Early Hints", say) sent ahead of the answer itself.
struct ServedInterim {
  int status = 103;
  std::vector<std::pair<std::string, std::string>> headers;
};

struct ServedResponse {
  int status = 200;
  std::vector<ServedInterim> interim;  // sent first, in order
  std::vector<uint8_t> body;
  bool sendContentLength = true;
  std::vector<std::pair<std::string, std::string>> headers;  // besides Content-Length
  // Sent as Transfer-Encoding headers, one per value in order, in place of Content-Length; when
  // the last coding is "chunked" the body goes in chunked framing, each write one chunk. The body
  // bytes are sent as they are: a test gives them already coded.
  std::vector<std::string> transferEncoding;
  // Most bytes written at once, and the pause after each write (a slow server).
  size_t chunkSize = 65536;
  std::chrono::milliseconds pause{0};
  // The connection is cut (no TLS close) once this many body bytes were sent.
  std::optional<size_t> dropAfter;
  // The body stalls once this many bytes were sent, until ReleaseHeld; and again at
  // holdAgainAfter (a larger count), until the next ReleaseHeld.
  std::optional<size_t> holdAfter;
  std::optional<size_t> holdAgainAfter;
  // The answer stalls before its headers (the request was read), until ReleaseHeld.
  bool holdBeforeHeaders = false;
};

using ServedHandler = std::function<ServedResponse(const ServedRequest&)>;

// 100 000 zero bytes in gzip, 132 bytes (as Python's gzip.compress(bytes(100000), mtime=0) makes
// them): a body that a client expanding it would write 750 times larger.
std::vector<uint8_t> GzipOf100000Zeros();

// A handler serving `content`: a request with "Range: bytes=N-" gets 206, the bytes from N and
// their Content-Range (416 when N is at or past the end) unless `honourRange` is false, which
// always answers 200 with everything. `shape` sets the chunking, pause, drop and hold.
ServedHandler ServeContent(std::vector<uint8_t> content, bool honourRange = true, ServedResponse shape = {});

class LoopbackServer {
 public:
  // On a port of its own, or on `port` (which must be free).
  explicit LoopbackServer(uint16_t port = 0);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // "https://127.0.0.1:<port>" + path.
  std::wstring Url(std::wstring_view path) const;
  uint16_t Port() const;
  // The server's certificate (PEM).
  std::string CertificatePem() const;

  // Requests for this path (the target without its query) are answered by the handler, on the
  // connection's own thread; any other path gets 404.
  void Serve(const std::string& path, ServedHandler handler);
  // Serves every file under the folder at its relative path, as ServeContent would, with
  // `shape`; the shape's drop and holds apply to the first answer only.
  void ServeFolder(const std::filesystem::path& folder, ServedResponse shape = {});

  std::vector<ServedRequest> Requests() const;
  // Bodies waiting at their hold.
  int HeldBodies() const;
  // Lets every stalled body go on.
  void ReleaseHeld();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// ---- a network's proxy ----

// An HTTP proxy on 127.0.0.1 that tunnels as a shop network's does: it reads a CONNECT request,
// answers "HTTP/1.1 200 Connection established" and relays bytes both ways until either side
// closes. It tunnels to loopback only; any other target is refused with 403.
class ConnectProxy {
 public:
  ConnectProxy();
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  // "http://127.0.0.1:<port>", as https_proxy names it.
  std::string Url() const;
  // The targets of the CONNECT requests received ("127.0.0.1:<port>"), in order.
  std::vector<std::string> Tunnels() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace plat::testing
