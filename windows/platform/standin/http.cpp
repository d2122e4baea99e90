// HTTP on Debian's libcurl (libcurl4-openssl-dev), trusting the system's CA store. Each send is
// one transfer on a thread of its own that runs a curl multi handle: the send completes once the
// final headers are in (or the whole body, for ResponseContentRead), and the body then flows
// through a bounded buffer into the stream's reads. Reads and sends that have to wait complete on
// the thread pool. Closing the stream, or letting the response and its stream go, stops the
// transfer. The receive timeout runs on the platform clock, not curl's.
// The system's proxy is the one the environment names (https_proxy, all_proxy, no_proxy, as curl
// reads them); the answer is always the server's, never the proxy's to the tunnel request.
#include "platform/http.h"

#include <curl/curl.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/standin/access.h"
#include "platform/standin/scheduler.h"
#include "platform/standin/storagefiles.h"
#include "platform/testing/http.h"

namespace plat {

namespace testing {
struct HttpRequestRecorder::State {
  std::vector<std::shared_ptr<HttpRequestRecord>> requests;  // under the model's mutex
};
struct HttpReadRecorder::State {
  std::vector<HttpReadRecord> reads;  // under the model's mutex
};
}  // namespace testing

namespace {

bool SameName(std::wstring_view a, std::wstring_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](wchar_t x, wchar_t y) {
           return std::towlower(x) == std::towlower(y);
         });
}

bool SameNameAscii(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The system's codes for the other ways a request fails.
constexpr HRESULT WININET_E_CANNOT_CONNECT = static_cast<HRESULT>(0x80072EFD);
constexpr HRESULT WININET_E_TIMEOUT = static_cast<HRESULT>(0x80072EE2);
constexpr HRESULT WININET_E_SECURE_FAILURE = static_cast<HRESULT>(0x80072F8F);
constexpr HRESULT WININET_E_REDIRECT_FAILED = static_cast<HRESULT>(0x80072F7C);
constexpr HRESULT WININET_E_INVALID_URL = static_cast<HRESULT>(0x80072EE5);
constexpr HRESULT WININET_E_INVALID_SERVER_RESPONSE = static_cast<HRESULT>(0x80072F78);

// A send or read waiting on the network fails once nothing has arrived for this long (the
// system client's receive timeout).
constexpr TimeSpan kReceiveTimeout = std::chrono::seconds(60);

// Bytes a transfer keeps ahead of its reader before it stops taking more from the network.
constexpr size_t kBufferedBodyLimit = 1 << 20;

struct HttpModel {
  std::mutex mutex;
  // The live recorders: without one, nothing of a send or a read outlives its transfer.
  std::vector<testing::HttpRequestRecorder::State*> requestRecorders;
  std::vector<testing::HttpReadRecorder::State*> readRecorders;
  std::atomic<int> readRecorderCount{0};  // lets a read skip the lock when nobody records
  std::vector<std::string> trustedCertificates;  // PEM, besides the system's store
  bool loopbackOnly = false;
};

HttpModel& Model() {
  static auto* model = new HttpModel();
  return *model;
}

// Hands a body read to every live recorder.
void RecordRead(const testing::HttpReadRecord& read) {
  std::lock_guard lock(Model().mutex);
  for (auto* recorder : Model().readRecorders) recorder->reads.push_back(read);
}

struct Transfer;

// The transfer threads. At exit every transfer still running is stopped and its thread joined,
// so none is torn down half-way while the process ends.
struct TransferThreads {
  std::mutex mutex;
  std::vector<std::pair<std::thread, std::shared_ptr<std::atomic<bool>>>> threads;  // with "finished"
  std::vector<std::weak_ptr<Transfer>> running;
};

TransferThreads& Threads() {
  static auto* threads = new TransferThreads();
  return *threads;
}

void StopTransfersAtExit();

void CurlStarted() {
  static std::once_flag once;
  std::call_once(once, [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    std::atexit(&StopTransfersAtExit);
  });
}

hresult_error NetworkError(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return hresult_error(WININET_E_NAME_NOT_RESOLVED, L"The server name or address could not be resolved");
    case CURLE_COULDNT_CONNECT:
      return hresult_error(WININET_E_CANNOT_CONNECT, L"A connection with the server could not be established");
    case CURLE_OPERATION_TIMEDOUT: return hresult_error(WININET_E_TIMEOUT, L"The operation timed out");
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
      return hresult_error(WININET_E_SECURE_FAILURE, L"A security error occurred");
    case CURLE_TOO_MANY_REDIRECTS:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return hresult_error(WININET_E_REDIRECT_FAILED, L"The HTTP redirect request failed");
    case CURLE_URL_MALFORMAT: return hresult_error(WININET_E_INVALID_URL, L"The URL is invalid");
    case CURLE_WEIRD_SERVER_REPLY:
      return hresult_error(WININET_E_INVALID_SERVER_RESPONSE, L"The server returned an invalid or unrecognized response");
    default:
      return hresult_error(WININET_E_CONNECTION_ABORTED, L"The connection with the server was terminated abnormally");
  }
}

// Adds the certificates a test trusts to the system's store curl loaded for this connection.
CURLcode AddTrustedCertificates(CURL*, void* sslContext, void*) {
  std::vector<std::string> extra;
  {
    std::lock_guard lock(Model().mutex);
    extra = Model().trustedCertificates;
  }
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslContext));
  for (auto& pem : extra) {
    BIO* in = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (X509* certificate = PEM_read_bio_X509(in, nullptr, nullptr, nullptr)) {
      X509_STORE_add_cert(store, certificate);
      X509_free(certificate);
    }
    BIO_free(in);
  }
  return CURLE_OK;
}

// A Content-Length value as a byte count: decimal digits only, and no more than a signed 64-bit
// count holds (what the system's client can represent). Nothing for anything else.
std::optional<uint64_t> ByteCountOf(std::string_view value) {
  if (value.empty()) return std::nullopt;
  value.remove_prefix(std::min(value.find_first_not_of('0'), value.size() - 1));
  if (value.size() > 19) return std::nullopt;
  uint64_t count = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    count = count * 10 + static_cast<uint64_t>(c - '0');
  }
  if (count > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
  return count;
}

bool IsLoopbackHost(const std::string& host) {
  return host == "127.0.0.1" || host == "localhost" || host == "[::1]" || host == "::1";
}

// Counts, for the idle bookkeeping of tests, an operation waiting for the network.
struct NetworkWait {
  NetworkWait() { standin::Scheduler::Get().NetworkWaitsChanged(1); }
  ~NetworkWait() { standin::Scheduler::Get().NetworkWaitsChanged(-1); }
  NetworkWait(const NetworkWait&) = delete;
  NetworkWait& operator=(const NetworkWait&) = delete;
};

struct Transfer : std::enable_shared_from_this<Transfer> {
  struct PendingRead {
    IBuffer buffer;
    uint32_t count = 0;
    InputStreamOptions options{};
    AsyncCompletion<IBuffer> completion;
    std::shared_ptr<NetworkWait> wait;
  };

  ~Transfer() {
    if (multi) {
      curl_multi_remove_handle(multi, easy);
      curl_multi_cleanup(multi);
    }
    if (easy) curl_easy_cleanup(easy);
    if (headerList) curl_slist_free_all(headerList);
  }

  // ---- on the transfer thread ----

  void Run() {
    auto self = shared_from_this();
    curl_multi_add_handle(multi, easy);
    int running = 1;
    for (;;) {
      bool unpause = false;
      {
        std::lock_guard lock(mutex);
        if (cancelled) break;
        if (paused && (Buffered() < kBufferedBodyLimit / 2 || (pending && Buffered() < pending->count))) {
          paused = false;
          unpause = true;
        }
      }
      if (unpause) curl_easy_pause(easy, CURLPAUSE_CONT);
      curl_multi_perform(multi, &running);
      int left = 0;
      while (CURLMsg* message = curl_multi_info_read(multi, &left))
        if (message->msg == CURLMSG_DONE) Ended(message->data.result);
      {
        std::lock_guard lock(mutex);
        if (ended || cancelled) break;
      }
      curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
    std::vector<std::function<void()>> settle;
    {
      std::lock_guard lock(mutex);
      if (!ended) {
        ended = true;
        error = hresult_error(HRESULT_ERROR_CANCELLED, L"The operation was canceled.");
      }
      SettleLocked(settle);
    }
    Post(settle);
    curl_multi_remove_handle(multi, easy);
  }

  void Ended(CURLcode code) {
    std::vector<std::function<void()>> settle;
    {
      std::lock_guard lock(mutex);
      ended = true;
      // A failure of our own (a refused answer, a timeout) stays the reason.
      if (code != CURLE_OK && !error) error = NetworkError(code);
      SettleLocked(settle);
    }
    Post(settle);
  }

  static size_t OnHeader(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<Transfer*>(user);
    std::string line(data, size * count);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
      line.pop_back();
    const auto now = clock::now();
    std::vector<std::function<void()>> settle;
    bool refused = false;
    {
      std::lock_guard lock(self->mutex);
      self->lastReceived = now;
      if (line.starts_with("HTTP/")) {
        self->blockStatus = 0;
        self->blockLength.reset();
        self->blockBadLength = false;
        self->blockRange.reset();
        self->blockLocation = false;
        self->blockCodings.clear();
        std::istringstream in(line);
        std::string version;
        in >> version >> self->blockStatus;
      } else if (line.empty()) {
        const bool interim = self->blockStatus >= 100 && self->blockStatus < 200;
        const bool followed = self->blockStatus >= 300 && self->blockStatus < 400 && self->blockLocation;
        // A length beside a transfer coding says two things about where the body ends (the
        // coding wins, and the length lies): refused like a length that is no byte count.
        if (self->blockLength && !self->blockCodings.empty()) self->blockBadLength = true;
        if (!interim && !followed && !self->headersIn && self->blockBadLength) {
          // A length that is no byte count leaves the body's end unknown: the answer is
          // refused and the connection dropped.
          self->ended = true;
          self->error = hresult_error(WININET_E_INVALID_SERVER_RESPONSE,
                                      L"The server returned an invalid or unrecognized response");
          self->SettleLocked(settle);
          refused = true;
        } else if (!interim && !followed && !self->headersIn) {
          self->headersIn = true;
          self->status = self->blockStatus;
          self->contentLength = self->blockLength;
          self->contentRange = self->blockRange;
          self->transferCodings = self->blockCodings;
          self->SettleLocked(settle);
        }
      } else if (auto colon = line.find(':'); colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(" \t"));
        if (SameNameAscii(name, "Content-Length")) {
          auto length = ByteCountOf(value);
          if (!length || (self->blockLength && *self->blockLength != *length)) self->blockBadLength = true;
          self->blockLength = length;
        } else if (SameNameAscii(name, "Location")) {
          // curl follows no empty Location: that answer is the final one.
          self->blockLocation = !value.empty();
        } else if (SameNameAscii(name, "Content-Range")) {
          self->blockRange = ParseContentRange(value);
        } else if (SameNameAscii(name, "Transfer-Encoding")) {
          // A list of codings, maybe over several headers: "gzip, chunked".
          for (size_t start = 0; start <= value.size();) {
            size_t comma = std::min(value.find(',', start), value.size());
            std::string coding = value.substr(start, comma - start);
            coding.erase(0, coding.find_first_not_of(" \t"));
            coding.erase(std::min(coding.find_first_of(" \t;"), coding.size()));
            if (!coding.empty()) self->blockCodings.push_back(to_hstring(coding));
            start = comma + 1;
          }
        }
      }
    }
    Post(settle);
    return refused ? 0 : size * count;  // 0 ends the transfer
  }

  static size_t OnBody(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<Transfer*>(user);
    const size_t n = size * count;
    const auto now = clock::now();
    std::vector<std::function<void()>> settle;
    {
      std::lock_guard lock(self->mutex);
      if (self->cancelled) return 0;  // ends the transfer
      self->lastReceived = now;
      // A waiting read larger than the limit is let fill up to its count.
      const size_t cap = std::max<size_t>(kBufferedBodyLimit, self->pending ? self->pending->count : 0);
      if (!self->wholeBody && self->Buffered() >= cap) {
        self->paused = true;
        return CURL_WRITEFUNC_PAUSE;
      }
      self->body.insert(self->body.end(), data, data + n);
      self->received += n;
      self->SettleLocked(settle);
    }
    if (self->record) {
      std::lock_guard lock(Model().mutex);
      self->record->bodyBytesReceived += n;
    }
    Post(settle);
    return n;
  }

  // "bytes first-last/length", "bytes first-last/*" or "bytes */length"; nothing for any other
  // text, so a range that does not parse is never taken for one that says nothing of its start.
  static std::optional<HttpContentRangeHeaderValue> ParseContentRange(std::string_view value) {
    if (value.size() < 6 || !SameNameAscii(value.substr(0, 6), "bytes ")) return std::nullopt;
    value.remove_prefix(6);
    value.remove_prefix(std::min(value.find_first_not_of(' '), value.size()));
    const size_t slash = value.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    const std::string_view span = value.substr(0, slash), size = value.substr(slash + 1);
    std::optional<uint64_t> first, last, length;
    if (size != "*" && !(length = ByteCountOf(size))) return std::nullopt;
    if (span == "*") {
      if (!length) return std::nullopt;
    } else {
      const size_t dash = span.find('-');
      if (dash == std::string_view::npos || !(first = ByteCountOf(span.substr(0, dash))) ||
          !(last = ByteCountOf(span.substr(dash + 1))) || *first > *last || (length && *last >= *length))
        return std::nullopt;
    }
    return detail::StandinAccess::Make<HttpContentRangeHeaderValue>(first, last, length);
  }

  // ---- the receive timeout ----

  // The send until its answer is in, or a read until it can be answered.
  bool WaitingLocked() const { return !ended && (sendCompletion || pending); }

  // Marks the start of a wait: the timeout counts from it or from the last bytes, whichever is
  // later. One timer at a time per transfer, on the platform clock.
  void WaitStartedLocked(clock::time_point now) {
    lastReceived = std::max(lastReceived, now);
    ArmTimeoutLocked();
  }

  void ArmTimeoutLocked() {
    if (timeoutArmed || !WaitingLocked()) return;
    timeoutArmed = true;
    std::weak_ptr<Transfer> weak = shared_from_this();
    standin::Scheduler::Get().PostAt(lastReceived + kReceiveTimeout, [weak] {
      if (auto transfer = weak.lock()) transfer->OnTimeoutDue();
    });
  }

  // On the thread pool, when the timer is due.
  void OnTimeoutDue() {
    const auto now = clock::now();
    std::vector<std::function<void()>> settle;
    {
      std::lock_guard lock(mutex);
      timeoutArmed = false;
      if (!WaitingLocked()) return;  // the next wait arms it again
      if (now - lastReceived < kReceiveTimeout) {
        ArmTimeoutLocked();
        return;
      }
      ended = true;
      cancelled = true;
      error = NetworkError(CURLE_OPERATION_TIMEDOUT);
      SettleLocked(settle);
      if (multi) curl_multi_wakeup(multi);
    }
    Post(settle);
  }

  // ---- on any thread, under the mutex ----

  size_t Buffered() const { return body.size(); }

  // Completes what can be completed now: the send, and the waiting read.
  void SettleLocked(std::vector<std::function<void()>>& settle) {
    if (sendCompletion && (wholeBody ? ended : (headersIn || ended))) {
      auto completion = *std::exchange(sendCompletion, std::nullopt);
      // The wait ends only once the completion has been handed to the pool.
      auto wait = std::exchange(sendWait, nullptr);
      if (!headersIn || (wholeBody && error)) {
        hresult_error failure = error.value_or(NetworkError(CURLE_GOT_NOTHING));
        settle.push_back([completion, failure, wait] { completion.Fail(failure); });
      } else {
        settle.push_back([completion, response = MakeResponse(), wait] { completion.Complete(response); });
      }
    }
    if (pending) {
      auto& read = *pending;
      const bool enough = read.options == InputStreamOptions::None ? Buffered() >= read.count : Buffered() > 0;
      if (enough || ended) {
        PendingRead done = std::move(*pending);
        pending.reset();
        if (Buffered() == 0 && error) {
          settle.push_back([completion = done.completion, failure = *error, wait = done.wait] { completion.Fail(failure); });
        } else {
          Take(done.buffer, done.count);
          settle.push_back(
              [completion = done.completion, buffer = done.buffer, wait = done.wait] { completion.Complete(buffer); });
        }
        if (paused && multi) curl_multi_wakeup(multi);
      }
    }
  }

  void Take(IBuffer& buffer, uint32_t count) {
    const size_t n = std::min<size_t>(count, Buffered());
    std::copy_n(body.begin(), n, buffer.data());
    body.erase(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(n));
    buffer.Length(static_cast<uint32_t>(n));
  }

  static void Post(std::vector<std::function<void()>>& settle) {
    for (auto& work : settle) ThreadPool::RunAsync(std::move(work));
    settle.clear();
  }

  HttpResponseMessage MakeResponse();

  // Ends the transfer at once: what waits on it fails now, not when its thread next wakes.
  void Cancel() {
    std::vector<std::function<void()>> settle;
    {
      std::lock_guard lock(mutex);
      cancelled = true;
      if (!ended) {
        ended = true;
        error = hresult_error(HRESULT_ERROR_CANCELLED, L"The operation was canceled.");
        SettleLocked(settle);
      }
      if (multi) curl_multi_wakeup(multi);
    }
    Post(settle);
  }

  std::mutex mutex;
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  curl_slist* headerList = nullptr;
  std::wstring uri;
  std::shared_ptr<testing::HttpRequestRecord> record;  // while a recorder lived at the send
  bool wholeBody = false;  // ResponseContentRead: the body is not held back

  long blockStatus = 0;  // of the header block being read
  std::optional<uint64_t> blockLength;
  bool blockBadLength = false;  // a Content-Length that is no byte count, or two that differ
  std::optional<HttpContentRangeHeaderValue> blockRange;
  bool blockLocation = false;
  std::vector<std::wstring> blockCodings;  // of its Transfer-Encoding headers

  bool headersIn = false;
  long status = 0;
  std::optional<uint64_t> contentLength;
  std::optional<HttpContentRangeHeaderValue> contentRange;
  std::vector<std::wstring> transferCodings;

  std::deque<uint8_t> body;
  uint64_t received = 0;
  bool paused = false;
  bool ended = false;
  bool cancelled = false;
  clock::time_point lastReceived;  // the later of the last bytes in and the start of the last wait
  bool timeoutArmed = false;
  std::optional<hresult_error> error;
  std::optional<AsyncCompletion<HttpResponseMessage>> sendCompletion;
  std::shared_ptr<NetworkWait> sendWait;
  std::optional<PendingRead> pending;
};

// Held by the response's content and by its stream: the transfer stops once neither is left.
struct TransferOwner {
  explicit TransferOwner(std::shared_ptr<Transfer> t) : transfer(std::move(t)) {}
  ~TransferOwner() { transfer->Cancel(); }
  std::shared_ptr<Transfer> transfer;
};

struct NetworkBody : IInputStream::Impl {
  explicit NetworkBody(std::shared_ptr<TransferOwner> o) : owner(std::move(o)) {}

  IAsyncOperation<IBuffer> ReadAsync(IBuffer buffer, uint32_t count, InputStreamOptions options) override {
    auto& transfer = *owner->transfer;
    AsyncCompletion<IBuffer> completion;
    if (Model().readRecorderCount.load() > 0) RecordRead({transfer.uri, count, options});
    const auto now = clock::now();
    std::vector<std::function<void()>> settle;
    {
      std::lock_guard lock(transfer.mutex);
      if (closed) {
        completion.Fail(hresult_error(RO_E_CLOSED, L"The object has been closed."));
        return completion.Async();
      }
      if (!buffer || count > buffer.Capacity()) {
        completion.Fail(hresult_error(E_INVALIDARG, L"The parameter is incorrect."));
        return completion.Async();
      }
      if (transfer.pending) {
        completion.Fail(hresult_error(E_ILLEGAL_METHOD_CALL, L"A method was called at an unexpected time."));
        return completion.Async();
      }
      const bool enough = options == InputStreamOptions::None ? transfer.Buffered() >= count : transfer.Buffered() > 0;
      if (!enough && !transfer.ended) {
        transfer.pending = Transfer::PendingRead{buffer, count, options, completion, std::make_shared<NetworkWait>()};
        transfer.WaitStartedLocked(now);
        if (transfer.paused && transfer.multi) curl_multi_wakeup(transfer.multi);
        return completion.Async();
      }
      transfer.pending = Transfer::PendingRead{buffer, count, options, completion, nullptr};
      transfer.SettleLocked(settle);
    }
    // Ready now: completes before this returns, on this thread.
    for (auto& work : settle) work();
    return completion.Async();
  }

  void Close() override {
    std::optional<Transfer::PendingRead> waiting;
    {
      std::lock_guard lock(owner->transfer->mutex);
      closed = true;
      waiting = std::exchange(owner->transfer->pending, std::nullopt);
    }
    owner->transfer->Cancel();
    // Fails on the pool, as every read that waited completes: the closing thread (a cancel
    // from JavaScript, say) never runs the reader's continuation.
    if (waiting)
      ThreadPool::RunAsync([completion = waiting->completion, wait = waiting->wait] {
        completion.Fail(hresult_error(RO_E_CLOSED, L"The object has been closed."));
      });
  }

  std::shared_ptr<TransferOwner> owner;
  bool closed = false;  // under the transfer's mutex
};

void StopTransfersAtExit() {
  auto& threads = Threads();
  std::vector<std::pair<std::thread, std::shared_ptr<std::atomic<bool>>>> joining;
  {
    std::lock_guard lock(threads.mutex);
    for (auto& weak : threads.running)
      if (auto transfer = weak.lock()) transfer->Cancel();
    joining.swap(threads.threads);
  }
  for (auto& [thread, finished] : joining) thread.join();
}

}  // namespace

struct IHttpContent::Impl {
  std::mutex mutex;
  std::optional<uint64_t> contentLength;
  std::optional<HttpContentRangeHeaderValue> contentRange;
  std::shared_ptr<TransferOwner> owner;  // handed to the stream once
  bool streamTaken = false;
};

HttpResponseMessage Transfer::MakeResponse() {
  auto content = std::make_shared<IHttpContent::Impl>();
  content->contentLength = contentLength;
  content->contentRange = contentRange;
  content->owner = std::make_shared<TransferOwner>(shared_from_this());
  std::vector<HttpTransferCodingHeaderValue> codings;
  for (auto& coding : transferCodings) codings.push_back(detail::StandinAccess::Make<HttpTransferCodingHeaderValue>(coding));
  return detail::StandinAccess::Make<HttpResponseMessage>(
      static_cast<HttpStatusCode>(status), detail::StandinAccess::Make<HttpResponseHeaderCollection>(std::move(codings)),
      detail::StandinAccess::Make<IHttpContent>(content));
}

void HttpRequestHeaderCollection::Insert(const hstring& name, const hstring& value) const {
  for (const hstring* text : {&name, &value})
    if (text->find_first_of(std::wstring_view(L"\0\r\n", 3)) != hstring::npos)
      throw hresult_error(E_INVALIDARG, L"The parameter is incorrect.");
  auto same = [&](const std::pair<hstring, hstring>& header) { return SameName(header.first, name); };
  std::erase_if(*headers_, same);
  headers_->emplace_back(name, value);
}

HttpContentHeaderCollection IHttpContent::Headers() const {
  std::lock_guard lock(impl_->mutex);
  return detail::StandinAccess::Make<HttpContentHeaderCollection>(impl_->contentLength, impl_->contentRange);
}

IAsyncOperation<IInputStream> IHttpContent::ReadAsInputStreamAsync() const {
  std::shared_ptr<TransferOwner> owner;
  {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->streamTaken) owner = impl_->owner;
    impl_->streamTaken = true;
  }
  if (!owner) throw hresult_error(E_ILLEGAL_METHOD_CALL, L"The content has already been read.");
  co_return detail::StandinAccess::Make<IInputStream>(std::make_shared<NetworkBody>(std::move(owner)));
}

IAsyncOperation<HttpResponseMessage> HttpClient::SendRequestAsync(HttpRequestMessage request,
                                                                  HttpCompletionOption completion) const {
  CurlStarted();
  const std::wstring method = request.Method().Method();
  const std::wstring uri = request.RequestUri().RawUri();
  const auto& headers = request.Headers().Items();
  std::shared_ptr<testing::HttpRequestRecord> record;
  bool loopbackOnly = false;
  {
    auto& m = Model();
    std::lock_guard lock(m.mutex);
    if (!m.requestRecorders.empty()) {
      record = std::make_shared<testing::HttpRequestRecord>(
          testing::HttpRequestRecord{method, uri, {headers.begin(), headers.end()}, completion});
      for (auto* recorder : m.requestRecorders) recorder->requests.push_back(record);
    }
    loopbackOnly = m.loopbackOnly;
  }
  AsyncCompletion<HttpResponseMessage> done;
  // curl takes the address as C text: one with a NUL in it would be cut there, and another
  // address fetched.
  if (uri.find(L'\0') != std::wstring::npos) {
    done.Fail(NetworkError(CURLE_URL_MALFORMAT));
    return done.Async();
  }
  const std::string address = to_string(uri);

  if (loopbackOnly) {
    std::string host;
    if (CURLU* url = curl_url()) {
      char* part = nullptr;
      if (curl_url_set(url, CURLUPART_URL, address.c_str(), 0) == CURLUE_OK &&
          curl_url_get(url, CURLUPART_HOST, &part, 0) == CURLUE_OK && part) {
        host = part;
        curl_free(part);
      }
      curl_url_cleanup(url);
    }
    if (!host.empty() && !IsLoopbackHost(host)) {
      done.Fail(NetworkError(CURLE_COULDNT_RESOLVE_HOST));
      return done.Async();
    }
  }

  auto transfer = std::make_shared<Transfer>();
  transfer->uri = uri;
  transfer->record = record;
  transfer->wholeBody = completion == HttpCompletionOption::ResponseContentRead;
  transfer->easy = curl_easy_init();
  transfer->multi = curl_multi_init();
  if (!transfer->easy || !transfer->multi) {
    done.Fail(hresult_error(static_cast<HRESULT>(0x8007000E), L"Not enough memory resources are available to complete this operation."));
    return done.Async();
  }
  CURL* easy = transfer->easy;
  curl_easy_setopt(easy, CURLOPT_URL, address.c_str());
  curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, to_string(method).c_str());
  if (method == L"GET") curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  // The body as sent, as the system's client hands it on: curl undoes the chunked framing but
  // would also expand a gzip or deflate transfer coding (a few KB into gigabytes), unasked.
  curl_easy_setopt(easy, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are followed, never from https down to http.
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, address.starts_with("http:") ? "http,https" : "https");
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, 60L);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  // Behind a proxy, its answer to the tunnel request never reaches OnHeader: the blocks there
  // are the server's alone.
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::OnHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, transfer.get());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::OnBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, transfer.get());
  for (auto& [name, value] : headers)
    transfer->headerList = curl_slist_append(transfer->headerList, (to_string(name) + ": " + to_string(value)).c_str());
  // curl adds "Accept: */*" unless told otherwise; the platform sends no Accept of its own.
  transfer->headerList = curl_slist_append(transfer->headerList, "Accept:");
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, transfer->headerList);
  curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &AddTrustedCertificates);

  transfer->sendCompletion = done;
  transfer->sendWait = std::make_shared<NetworkWait>();
  {
    std::lock_guard lock(transfer->mutex);
    transfer->WaitStartedLocked(clock::now());
  }
  std::weak_ptr<Transfer> weak = transfer;
  done.OnCancel([weak] {
    if (auto t = weak.lock()) t->Cancel();
  });
  {
    auto& threads = Threads();
    std::lock_guard lock(threads.mutex);
    // Threads whose transfer has ended are joined as new ones start.
    std::erase_if(threads.threads, [](auto& entry) {
      if (!entry.second->load()) return false;
      entry.first.join();
      return true;
    });
    std::erase_if(threads.running, [](auto& entry) { return entry.expired(); });
    threads.running.push_back(transfer);
    auto finished = std::make_shared<std::atomic<bool>>(false);
    threads.threads.emplace_back(std::thread([transfer, finished]() mutable {
                                   transfer->Run();
                                   transfer.reset();
                                   finished->store(true);
                                 }),
                                 finished);
  }
  return done.Async();
}

// ---- test controls ----

namespace testing {

std::optional<std::wstring> HttpRequestRecord::Header(std::wstring_view name) const {
  for (auto& [key, value] : headers)
    if (SameName(key, name)) return value;
  return std::nullopt;
}

HttpRequestRecorder::HttpRequestRecorder() : state_(std::make_shared<State>()) {
  std::lock_guard lock(Model().mutex);
  Model().requestRecorders.push_back(state_.get());
}

HttpRequestRecorder::~HttpRequestRecorder() {
  std::lock_guard lock(Model().mutex);
  std::erase(Model().requestRecorders, state_.get());
}

std::vector<HttpRequestRecord> HttpRequestRecorder::Requests() const {
  std::lock_guard lock(Model().mutex);
  std::vector<HttpRequestRecord> copies;
  for (auto& record : state_->requests) copies.push_back(*record);
  return copies;
}

HttpReadRecorder::HttpReadRecorder() : state_(std::make_shared<State>()) {
  std::lock_guard lock(Model().mutex);
  Model().readRecorders.push_back(state_.get());
  ++Model().readRecorderCount;
}

HttpReadRecorder::~HttpReadRecorder() {
  std::lock_guard lock(Model().mutex);
  std::erase(Model().readRecorders, state_.get());
  --Model().readRecorderCount;
}

std::vector<HttpReadRecord> HttpReadRecorder::Reads() const {
  std::lock_guard lock(Model().mutex);
  return state_->reads;
}

void TrustCertificate(std::string pem) {
  std::lock_guard lock(Model().mutex);
  Model().trustedCertificates.push_back(std::move(pem));
}

void DistrustCertificate(const std::string& pem) {
  std::lock_guard lock(Model().mutex);
  auto& list = Model().trustedCertificates;
  if (auto it = std::find(list.begin(), list.end(), pem); it != list.end()) list.erase(it);
}

void ResolveLoopbackOnly(bool only) {
  std::lock_guard lock(Model().mutex);
  Model().loopbackOnly = only;
}

}  // namespace testing
}  // namespace plat
