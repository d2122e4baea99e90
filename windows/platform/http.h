#pragma once
// An HTTP client: a request with a method, an address and headers, sent and answered with a
// status, content headers and a body read as a stream.
//
// A send runs on the thread pool. Failures to reach the server raise hresult_error with the
// system's code (the name cannot be resolved: 0x80072EE7; the connection broke: 0x80072EFE).
//
// The request:
// - HTTP/1.1 and HTTPS against the system's certificate store; request headers go as given
//   (Range, Cache-Control). An address with a NUL in it fails with 0x80072EE5 ("The URL is
//   invalid") rather than fetch what comes before the NUL.
// - Redirects are followed, at most 10, never from https down to http.
//
// The answer:
// - It is the server's final header block: never a proxy's, a 1xx's or a followed redirect's (a
//   3xx with no Location, or an empty one, is the answer). ResponseHeadersRead completes the send
//   at it, ResponseContentRead only once the whole body is in.
// - The body is read as it arrives.
// - A Content-Length beside a transfer coding, one that is not a decimal count up to 2^63 - 1,
//   or two that differ, fail the send with 0x80072F78.
//
// Waiting and ending:
// - A Partial read takes what has arrived, a None read waits for its count.
// - Closing the stream (or letting the response go) stops the transfer and fails a read that
//   waits; cancelling the send fails it at once.
// - A send or read that waits while nothing arrives for 60 s on the platform clock (counted from
//   the last bytes, when bytes came during the wait) fails with 0x80072EE2 ("The operation timed
//   out").
// - Other failures raise the system's codes: 0x80072EFD no connection, 0x80072F8F certificate,
//   0x80072F7C redirect.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/async.h"
#include "platform/foundation.h"
#include "platform/storagefiles.h"
#include "platform/text.h"

namespace plat {

constexpr HRESULT WININET_E_NAME_NOT_RESOLVED = static_cast<HRESULT>(0x80072EE7);
constexpr HRESULT WININET_E_CONNECTION_ABORTED = static_cast<HRESULT>(0x80072EFE);

// ResponseHeadersRead: the send completes once the headers are in; the body is read afterwards.
enum class HttpCompletionOption { ResponseContentRead = 0, ResponseHeadersRead = 1 };

enum class HttpStatusCode : int32_t { Ok = 200, PartialContent = 206, NotFound = 404, RangeNotSatisfiable = 416 };

namespace detail {
struct StandinAccess;
}  // namespace detail

class HttpMethod {
 public:
  static HttpMethod Get() { return HttpMethod(L"GET"); }
  hstring Method() const { return method_; }

 private:
  explicit HttpMethod(hstring method) : method_(std::move(method)) {}
  hstring method_;
};

// Headers of a request, in the order inserted. Copies share one collection.
class HttpRequestHeaderCollection {
 public:
  HttpRequestHeaderCollection() : headers_(std::make_shared<std::vector<std::pair<hstring, hstring>>>()) {}
  // Adds the header, replacing one of the same name (compared without regard to case). A name
  // or value with a NUL, a carriage return or a line feed in it raises E_INVALIDARG: it would
  // end the header there, or begin another.
  void Insert(const hstring& name, const hstring& value) const;
  const std::vector<std::pair<hstring, hstring>>& Items() const { return *headers_; }

 private:
  std::shared_ptr<std::vector<std::pair<hstring, hstring>>> headers_;
};

class HttpRequestMessage {
 public:
  HttpRequestMessage(HttpMethod method, Uri uri) : method_(std::move(method)), uri_(std::move(uri)) {}
  HttpMethod Method() const { return method_; }
  Uri RequestUri() const { return uri_; }
  HttpRequestHeaderCollection Headers() const { return headers_; }

 private:
  HttpMethod method_;
  Uri uri_;
  HttpRequestHeaderCollection headers_;
};

// "Content-Range: bytes first-last/length" of a partial answer ("bytes */length" of a refused
// range).
class HttpContentRangeHeaderValue {
 public:
  explicit HttpContentRangeHeaderValue(uint64_t length) : length_(length) {}
  HttpContentRangeHeaderValue(uint64_t from, uint64_t to) : first_(from), last_(to) {}
  HttpContentRangeHeaderValue(uint64_t from, uint64_t to, uint64_t length) : first_(from), last_(to), length_(length) {}

  // Nothing where the header has "*".
  std::optional<uint64_t> FirstBytePosition() const { return first_; }
  std::optional<uint64_t> LastBytePosition() const { return last_; }
  std::optional<uint64_t> Length() const { return length_; }

 private:
  friend struct detail::StandinAccess;
  HttpContentRangeHeaderValue(std::optional<uint64_t> from, std::optional<uint64_t> to, std::optional<uint64_t> length)
      : first_(from), last_(to), length_(length) {}
  std::optional<uint64_t> first_, last_, length_;
};

class HttpContentHeaderCollection {
 public:
  HttpContentHeaderCollection() = default;
  // Bytes in the body; nothing when the server did not say.
  std::optional<uint64_t> ContentLength() const { return contentLength_; }
  // Nothing when the answer has no Content-Range, or one that does not parse as a byte range
  // (digits only, first at most last, last below the length when one is given).
  std::optional<HttpContentRangeHeaderValue> ContentRange() const { return contentRange_; }

 private:
  friend struct detail::StandinAccess;
  HttpContentHeaderCollection(std::optional<uint64_t> contentLength, std::optional<HttpContentRangeHeaderValue> range)
      : contentLength_(contentLength), contentRange_(std::move(range)) {}
  std::optional<uint64_t> contentLength_;
  std::optional<HttpContentRangeHeaderValue> contentRange_;
};

// A response body.
class IHttpContent {
 public:
  struct Impl;
  IHttpContent() = default;
  HttpContentHeaderCollection Headers() const;
  // The body as a stream; can be asked for once.
  IAsyncOperation<IInputStream> ReadAsInputStreamAsync() const;

 private:
  friend struct detail::StandinAccess;
  explicit IHttpContent(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

// One coding of a Transfer-Encoding header ("chunked", "gzip", ...), its name as sent.
class HttpTransferCodingHeaderValue {
 public:
  hstring Value() const { return value_; }

 private:
  friend struct detail::StandinAccess;
  explicit HttpTransferCodingHeaderValue(hstring value) : value_(std::move(value)) {}
  hstring value_;
};

// Headers of the answer itself (besides its content's).
class HttpResponseHeaderCollection {
 public:
  HttpResponseHeaderCollection() = default;
  // The codings of the answer's Transfer-Encoding headers, in the order sent; empty without one.
  // The body is handed on as sent but for the chunked framing, which is undone: no other coding
  // (gzip, deflate, ...) is decoded.
  std::vector<HttpTransferCodingHeaderValue> TransferEncoding() const { return transferEncoding_; }

 private:
  friend struct detail::StandinAccess;
  explicit HttpResponseHeaderCollection(std::vector<HttpTransferCodingHeaderValue> codings)
      : transferEncoding_(std::move(codings)) {}
  std::vector<HttpTransferCodingHeaderValue> transferEncoding_;
};

class HttpResponseMessage {
 public:
  HttpResponseMessage() = default;
  HttpStatusCode StatusCode() const { return status_; }
  HttpResponseHeaderCollection Headers() const { return headers_; }
  IHttpContent Content() const { return content_; }

 private:
  friend struct detail::StandinAccess;
  HttpResponseMessage(HttpStatusCode status, HttpResponseHeaderCollection headers, IHttpContent content)
      : status_(status), headers_(std::move(headers)), content_(std::move(content)) {}
  HttpStatusCode status_{};
  HttpResponseHeaderCollection headers_;
  IHttpContent content_;
};

class HttpClient {
 public:
  // Answered with any status the server gives; only a failure to get an answer raises.
  IAsyncOperation<HttpResponseMessage> SendRequestAsync(HttpRequestMessage request,
                                                        HttpCompletionOption completion) const;
};

}  // namespace plat
