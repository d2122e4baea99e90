#include "platform/http.h"

#include <algorithm>
#include <cstring>
#include <cwctype>
#include <map>
#include <memory>
#include <mutex>

#include "platform/standin/storagefiles.h"
#include "platform/testing/http.h"

namespace plat {

namespace {

bool SameName(std::wstring_view a, std::wstring_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](wchar_t x, wchar_t y) {
           return std::towlower(x) == std::towlower(y);
         });
}

struct HttpModel {
  std::mutex mutex;
  std::map<std::wstring, testing::HttpHandler> handlers;
  std::vector<testing::HttpRequestRecord> requests;
  std::vector<std::function<void()>> heldReads;  // each completes one waiting read
};

HttpModel& Model() {
  static auto* model = new HttpModel();
  return *model;
}

// One response body being read; reads come one at a time from the reading coroutine.
struct ScriptedBody : IInputStream::Impl, std::enable_shared_from_this<ScriptedBody> {
  explicit ScriptedBody(testing::ScriptedResponse response) : script(std::move(response)) {}

  IAsyncOperation<IBuffer> ReadAsync(IBuffer buffer, uint32_t count, InputStreamOptions) override {
    {
      std::lock_guard lock(mutex);
      if (closed) return Failed(hresult_error(RO_E_CLOSED, L"The object has been closed."));
      if (script.holdAfter && position >= *script.holdAfter && !released) {
        AsyncCompletion<IBuffer> completion;
        auto self = shared_from_this();
        auto& m = Model();
        std::lock_guard heldLock(m.mutex);
        m.heldReads.push_back([self, buffer, count, completion] {
          {
            std::lock_guard inner(self->mutex);
            self->released = true;
          }
          try {
            completion.Complete(self->ReadNow(buffer, count));
          } catch (...) {
            completion.Fail(std::current_exception());
          }
        });
        return completion.Async();
      }
    }
    try {
      AsyncCompletion<IBuffer> done;
      done.Complete(ReadNow(buffer, count));
      return done.Async();
    } catch (...) {
      AsyncCompletion<IBuffer> failed;
      failed.Fail(std::current_exception());
      return failed.Async();
    }
  }

  void Close() override {
    std::lock_guard lock(mutex);
    closed = true;
  }

  IBuffer ReadNow(IBuffer buffer, uint32_t count) {
    std::lock_guard lock(mutex);
    if (!buffer || count > buffer.Capacity()) throw hresult_error(E_INVALIDARG, L"The parameter is incorrect.");
    if (script.dropAfter && position >= *script.dropAfter)
      throw hresult_error(WININET_E_CONNECTION_ABORTED,
                          L"The connection with the server was terminated abnormally");
    size_t end = script.body.size();
    if (script.dropAfter) end = std::min(end, *script.dropAfter);
    if (script.holdAfter && !released && position < *script.holdAfter) end = std::min(end, *script.holdAfter);
    size_t n = std::min({size_t{count}, std::max<size_t>(script.chunkSize, 1), end - std::min(end, position)});
    if (n) std::memcpy(buffer.data(), script.body.data() + position, n);
    position += n;
    buffer.Length(static_cast<uint32_t>(n));
    return buffer;
  }

  static IAsyncOperation<IBuffer> Failed(const hresult_error& error) {
    AsyncCompletion<IBuffer> failed;
    failed.Fail(error);
    return failed.Async();
  }

  std::mutex mutex;
  testing::ScriptedResponse script;
  size_t position = 0;
  bool released = false;
  bool closed = false;
};

}  // namespace

struct IHttpContent::Impl {
  std::mutex mutex;
  std::optional<uint64_t> contentLength;
  std::optional<HttpContentRangeHeaderValue> contentRange;
  std::shared_ptr<ScriptedBody> body;  // handed out once
};

void HttpRequestHeaderCollection::Insert(const hstring& name, const hstring& value) const {
  auto same = [&](const std::pair<hstring, hstring>& header) { return SameName(header.first, name); };
  std::erase_if(*headers_, same);
  headers_->emplace_back(name, value);
}

HttpContentHeaderCollection IHttpContent::Headers() const {
  std::lock_guard lock(impl_->mutex);
  return HttpContentHeaderCollection(impl_->contentLength, impl_->contentRange);
}

IAsyncOperation<IInputStream> IHttpContent::ReadAsInputStreamAsync() const {
  std::shared_ptr<ScriptedBody> body;
  {
    std::lock_guard lock(impl_->mutex);
    body = std::exchange(impl_->body, nullptr);
  }
  if (!body) throw hresult_error(E_ILLEGAL_METHOD_CALL, L"The content has already been read.");
  co_return IInputStream(body);
}

IAsyncOperation<HttpResponseMessage> HttpClient::SendRequestAsync(HttpRequestMessage request,
                                                                  HttpCompletionOption) const {
  co_await resume_background();
  testing::HttpRequestRecord record{request.Method().Method(), request.RequestUri().RawUri(),
                                    request.Headers().Items()};
  testing::HttpHandler handler;
  {
    auto& m = Model();
    std::lock_guard lock(m.mutex);
    m.requests.push_back(record);
    if (auto it = m.handlers.find(record.uri); it != m.handlers.end()) handler = it->second;
  }
  if (!handler)
    throw hresult_error(WININET_E_NAME_NOT_RESOLVED, L"The server name or address could not be resolved");
  testing::ScriptedResponse response = handler(record);
  auto content = std::make_shared<IHttpContent::Impl>();
  if (response.sendContentLength) content->contentLength = response.body.size();
  content->contentRange = response.contentRange;
  const int status = response.status;
  content->body = std::make_shared<ScriptedBody>(std::move(response));
  co_return HttpResponseMessage(static_cast<HttpStatusCode>(status), IHttpContent(content));
}

// ---- test controls ----

namespace testing {

std::optional<std::wstring> HttpRequestRecord::Header(std::wstring_view name) const {
  for (auto& [key, value] : headers)
    if (SameName(key, name)) return value;
  return std::nullopt;
}

void ServeUri(const std::wstring& uri, HttpHandler handler) {
  std::lock_guard lock(Model().mutex);
  Model().handlers[uri] = std::move(handler);
}

HttpHandler ServeContent(std::vector<uint8_t> content, bool honourRange, ScriptedResponse shape) {
  return [content = std::move(content), honourRange, shape](const HttpRequestRecord& request) {
    ScriptedResponse response = shape;
    response.status = 200;
    response.body = content;
    auto range = request.Header(L"Range");
    if (honourRange && range && range->starts_with(L"bytes=") && range->ends_with(L"-")) {
      size_t from = std::stoull(range->substr(6, range->size() - 7));
      if (from >= content.size()) {
        response.status = 416;
        response.body.clear();
      } else {
        response.status = 206;
        response.body.assign(content.begin() + static_cast<std::ptrdiff_t>(from), content.end());
        response.contentRange = HttpContentRangeHeaderValue{from, content.size() - 1, content.size()};
      }
    }
    return response;
  };
}

std::vector<HttpRequestRecord> HttpRequests() {
  std::lock_guard lock(Model().mutex);
  return Model().requests;
}

int HeldReadsWaiting() {
  std::lock_guard lock(Model().mutex);
  return static_cast<int>(Model().heldReads.size());
}

void ReleaseHeldResponses() {
  std::vector<std::function<void()>> held;
  {
    std::lock_guard lock(Model().mutex);
    held.swap(Model().heldReads);
  }
  for (auto& complete : held) ThreadPool::RunAsync(std::move(complete));
}

}  // namespace testing
}  // namespace plat
