/*
 * Drives HttpClient against a loopback HTTPS server from the testing library: statuses, content
 * headers, bodies, redirects, proxies, failure codes, header checks and the 60-second stall
 * timeout. Await and FailureOf wait in real time for an operation and give its result or its error
 * code. Get sends a GET, and ReadAll drains the body with Partial reads. The server and the
 * request and read recorders watch the traffic from the other side, so tests poll their counters
 * with AwaitNetwork before acting. HttpStallTest adds a manual platform clock that moves only when
 * a test advances it, so the timeout is checked without real waiting.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/http.h"
#include "platform/testing/async.h"
#include "platform/testing/errors.h"
#include "platform/testing/http.h"

using namespace plat;
namespace pt = plat::testing;

namespace {

// Makes repeatable pseudo-random bytes with a linear congruential step, keeping bits 16-23 of each
// new state. With seed 3 the first state is 3310558080, and its bits 16-23 give 83.
std::vector<uint8_t> Bytes(size_t count, uint32_t seed = 3) {
  std::vector<uint8_t> bytes(count);
  for (auto& byte : bytes) {
    seed = seed * 1103515245u + 12345u;
    byte = static_cast<uint8_t>(seed >> 16);
  }
  return bytes;
}

// Waits in real time for the operation to end, then gives its result (or raises its error).
template <typename Async>
auto Await(const Async& async) {
  // Leaving Started means completed, failed or cancelled. RunUntilIdle then lets completion work
  // queued on the test's dispatcher run before GetResults, which raises the operation's error.
  EXPECT_TRUE(pt::AwaitNetwork([&] { return async.Status() != AsyncStatus::Started; }));
  pt::RunUntilIdle();
  return async.GetResults();
}

template <typename Async>
HRESULT FailureOf(const Async& async) {
  try {
    Await(async);
  } catch (const hresult_error& e) {
    return e.code();
  }
  return S_OK;
}

// ResponseHeadersRead by default, so the send completes at the headers and the body is left to
// ReadAll.
HttpResponseMessage Get(const std::wstring& uri, std::vector<std::pair<std::wstring, std::wstring>> headers = {},
                        HttpCompletionOption completion = HttpCompletionOption::ResponseHeadersRead) {
  HttpRequestMessage request(HttpMethod::Get(), Uri(uri));
  for (auto& [name, value] : headers) request.Headers().Insert(name, value);
  return Await(HttpClient().SendRequestAsync(request, completion));
}

// Reads the body to its end with Partial reads of `count`; the sizes of the reads land in `sizes`.
std::vector<uint8_t> ReadAll(const HttpResponseMessage& response, uint32_t count = 65536,
                             std::vector<uint32_t>* sizes = nullptr) {
  IInputStream stream = Await(response.Content().ReadAsInputStreamAsync());
  std::vector<uint8_t> out;
  Buffer buffer(count);
  for (;;) {
    // The buffer is reused, so each chunk's bytes are copied out before the next read. The
    // zero-length read that marks the body's end is also pushed to sizes, so sizes always ends
    // with 0.
    IBuffer chunk = Await(stream.ReadAsync(buffer, count, InputStreamOptions::Partial));
    if (sizes) sizes->push_back(chunk.Length());
    if (chunk.Length() == 0) break;
    out.insert(out.end(), chunk.data(), chunk.data() + chunk.Length());
  }
  stream.Close();
  return out;
}

struct HttpTest : ::testing::Test {
  // This runs in the constructor body, after requests and server are built but before any test
  // sends.
  HttpTest() { pt::ResolveLoopbackOnly(true); }
  pt::HttpRequestRecorder requests;
  pt::LoopbackServer server;
};

}  // namespace

TEST_F(HttpTest, AnswersCarryStatusContentHeadersAndTheWholeBody) {
  const auto content = Bytes(300000);
  server.Serve("/file.exe", pt::ServeContent(content));
  server.Serve("/error", [](const pt::ServedRequest&) {
    pt::ServedResponse response;
    response.status = 500;
    response.body = {'n', 'o'};
    return response;
  });
  server.Serve("/unsized", [&](const pt::ServedRequest&) {
    pt::ServedResponse response;
    response.body = content;
    // No Content-Length is sent, so ContentLength must come back empty while the whole body still
    // reads.
    response.sendContentLength = false;
    return response;
  });
  struct Case {
    const char* path;
    std::vector<std::pair<std::wstring, std::wstring>> headers;
    int status;
    std::optional<uint64_t> length;
    std::optional<HttpContentRangeHeaderValue> range;
    std::vector<uint8_t> body;
  } cases[] = {
      {"/file.exe", {{L"Cache-Control", L"no-cache"}}, 200, 300000, std::nullopt, content},
      {"/file.exe", {{L"Range", L"bytes=100000-"}}, 206, 200000, HttpContentRangeHeaderValue{100000, 299999, 300000},
       std::vector<uint8_t>(content.begin() + 100000, content.end())},
      {"/file.exe", {{L"Range", L"bytes=300000-"}}, 416, 0, HttpContentRangeHeaderValue{300000}, {}},
      {"/missing", {}, 404, 0, std::nullopt, {}},
      {"/error", {}, 500, 2, std::nullopt, {'n', 'o'}},
      {"/unsized", {}, 200, std::nullopt, std::nullopt, content},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto response = Get(server.Url(std::wstring(c.path, c.path + strlen(c.path))), c.headers);
    EXPECT_EQ(static_cast<int>(response.StatusCode()), c.status);
    auto headers = response.Content().Headers();
    EXPECT_EQ(headers.ContentLength(), c.length);
    // The range's presence is asserted first, so the dereferences below never touch an empty
    // optional.
    ASSERT_EQ(headers.ContentRange().has_value(), c.range.has_value());
    if (c.range) {
      EXPECT_EQ(headers.ContentRange()->FirstBytePosition(), c.range->FirstBytePosition());
      EXPECT_EQ(headers.ContentRange()->LastBytePosition(), c.range->LastBytePosition());
      EXPECT_EQ(headers.ContentRange()->Length(), c.range->Length());
    }
    EXPECT_EQ(ReadAll(response), c.body);
    // The request went out with the headers given, and nothing made up.
    auto received = server.Requests().back();
    EXPECT_EQ(received.method, "GET");
    for (auto& [name, value] : c.headers) EXPECT_EQ(received.Header(to_string(name)), to_string(value));
    // With no headers given, no Range may be made up; an Accept header is never added.
    if (c.headers.empty()) {
      EXPECT_FALSE(received.Header("Range"));
    }
    EXPECT_FALSE(received.Header("Accept"));
  }
  // The body of a second ReadAsInputStreamAsync is refused.
  auto response = Get(server.Url(L"/file.exe"));
  ReadAll(response);
  // ReadAll has already taken the stream, so a second request for it is refused.
  EXPECT_EQ(FailureOf(response.Content().ReadAsInputStreamAsync()), E_ILLEGAL_METHOD_CALL);
}

TEST_F(HttpTest, ReadsTakeWhatHasArrivedOrWaitForTheFullCount) {
  const auto content = Bytes(200000);
  pt::ServedResponse slow;
  slow.chunkSize = 10000;
  server.Serve("/big", pt::ServeContent(Bytes(3 << 20)));
  slow.pause = std::chrono::milliseconds(2);
  // The slow route sends its 200 000 bytes in 10 000-byte pieces with 2 ms between them, so
  // Partial reads can find less than they ask for.
  server.Serve("/slow", pt::ServeContent(content, true, slow));

  // Partial reads of 64 KiB come back as the packets arrive: smaller than asked, in order.
  std::vector<uint32_t> sizes;
  // The recorder sees every read from here on, including the Partial reads ReadAll makes on /slow.
  pt::HttpReadRecorder recorder;
  EXPECT_EQ(ReadAll(Get(server.Url(L"/slow")), 65536, &sizes), content);
  ASSERT_FALSE(sizes.empty());
  EXPECT_EQ(sizes.back(), 0u);
  for (uint32_t size : sizes) EXPECT_LE(size, 65536u);

  // A None read waits for the count asked, short only at the end.
  auto response = Get(server.Url(L"/slow"));
  IInputStream stream = Await(response.Content().ReadAsInputStreamAsync());
  Buffer buffer(150000);
  EXPECT_EQ(Await(stream.ReadAsync(buffer, 150000, InputStreamOptions::None)).Length(), 150000u);
  // 200 000 minus 150 000 leaves 50 000 for the second read; the third finds the end and returns
  // 0.
  EXPECT_EQ(Await(stream.ReadAsync(buffer, 150000, InputStreamOptions::None)).Length(), 50000u);
  EXPECT_EQ(Await(stream.ReadAsync(buffer, 150000, InputStreamOptions::None)).Length(), 0u);
  // A None read longer than what the client keeps buffered still gets its whole count.
  IInputStream big = Await(Get(server.Url(L"/big")).Content().ReadAsInputStreamAsync());
  Buffer all(3 << 20);
  EXPECT_EQ(Await(big.ReadAsync(all, 3 << 20, InputStreamOptions::None)).Length(), 3u << 20);
  auto reads = recorder.Reads();
  // Counts one Partial read per entry of sizes, then three None reads on /slow and one on /big,
  // hence sizes.size() + 4.
  ASSERT_EQ(reads.size(), sizes.size() + 4);
  for (size_t i = 0; i < sizes.size(); ++i) {
    EXPECT_EQ(reads[i].count, 65536u);
    EXPECT_EQ(reads[i].options, InputStreamOptions::Partial);
  }
  EXPECT_EQ(reads.back().options, InputStreamOptions::None);
  EXPECT_EQ(reads.back().count, 3u << 20);
  EXPECT_EQ(reads.back().uri, server.Url(L"/big"));
  // A recorder sees only the reads made while it lives.
  pt::HttpReadRecorder later;
  EXPECT_TRUE(later.Reads().empty());
  // The /big body was read whole, so this read finds its end.
  EXPECT_EQ(Await(big.ReadAsync(buffer, 1000, InputStreamOptions::None)).Length(), 0u);
  EXPECT_EQ(later.Reads().size(), 1u);
  EXPECT_EQ(recorder.Reads().size(), reads.size() + 1);
}

TEST_F(HttpTest, ADroppedConnectionFailsTheReadAfterTheBytesThatCame) {
  const auto content = Bytes(100000);
  pt::ServedResponse shape;
  // The answer announces 100 000 bytes, but the server drops the connection after 30 000.
  shape.dropAfter = 30000;
  server.Serve("/drop", pt::ServeContent(content, true, shape));
  auto response = Get(server.Url(L"/drop"));
  EXPECT_EQ(response.Content().Headers().ContentLength(), 100000u);
  IInputStream stream = Await(response.Content().ReadAsInputStreamAsync());
  std::vector<uint8_t> got;
  Buffer buffer(65536);
  HRESULT failure = S_OK;
  for (;;) {
    try {
      IBuffer chunk = Await(stream.ReadAsync(buffer, 65536, InputStreamOptions::Partial));
      // A zero-length read would mean a normal end of body, which a cut body must never give.
      ASSERT_NE(chunk.Length(), 0u) << "the cut body read as a complete one";
      got.insert(got.end(), chunk.data(), chunk.data() + chunk.Length());
    } catch (const hresult_error& e) {
      failure = e.code();
      break;
    }
  }
  EXPECT_EQ(failure, WININET_E_CONNECTION_ABORTED);
  // Every byte that came before the drop is handed over before the failure.
  EXPECT_EQ(got, std::vector<uint8_t>(content.begin(), content.begin() + 30000));
}

TEST_F(HttpTest, TheCompletionOptionDecidesWhenTheSendCompletes) {
  const auto content = Bytes(50000);
  pt::ServedResponse shape;
  // The server stops after 20 000 of the 50 000 body bytes until ReleaseHeld.
  shape.holdAfter = 20000;
  server.Serve("/held", pt::ServeContent(content, true, shape));
  for (auto option : {HttpCompletionOption::ResponseHeadersRead, HttpCompletionOption::ResponseContentRead}) {
    const bool headersOnly = option == HttpCompletionOption::ResponseHeadersRead;
    SCOPED_TRACE(headersOnly ? "ResponseHeadersRead" : "ResponseContentRead");
    HttpRequestMessage request(HttpMethod::Get(), Uri(server.Url(L"/held")));
    auto send = HttpClient().SendRequestAsync(request, option);
    ASSERT_TRUE(pt::AwaitNetwork([&] { return server.HeldBodies() == 1; }));
    // Both waits make sure all 20 000 bytes are in the client before the send's status is checked,
    // so the check sees the held state and not a transfer still moving.
    ASSERT_TRUE(pt::AwaitNetwork([&] { return requests.Requests().back().bodyBytesReceived == 20000; }));
    pt::RunUntilIdle();
    // The request recorder also notes the completion option the send was made with.
    EXPECT_EQ(requests.Requests().back().completion, option);
    // Only the headers are needed for the one; the other waits for the whole body.
    EXPECT_EQ(send.Status(), headersOnly ? AsyncStatus::Completed : AsyncStatus::Started);
    IAsyncOperation<IBuffer> read;
    IInputStream stream;
    Buffer buffer(65536);
    if (headersOnly) {
      stream = Await(send.GetResults().Content().ReadAsInputStreamAsync());
      // A None read waits for its count, past the bytes that are there.
      read = stream.ReadAsync(buffer, 65536, InputStreamOptions::None);
      pt::RunUntilIdle();
      EXPECT_EQ(read.Status(), AsyncStatus::Started);
    }
    server.ReleaseHeld();
    if (!headersOnly) {
      stream = Await(Await(send).Content().ReadAsInputStreamAsync());
      read = stream.ReadAsync(buffer, 65536, InputStreamOptions::None);
    }
    // With either option, one None read gets the whole 50 000-byte body, stopping at the body's
    // end.
    EXPECT_EQ(Await(read).Length(), 50000u);
    EXPECT_EQ(std::vector<uint8_t>(buffer.data(), buffer.data() + 50000), content);
  }
}

TEST_F(HttpTest, ClosingTheStreamStopsTheTransfer) {
  pt::ServedResponse slow;
  slow.chunkSize = 4096;
  slow.pause = std::chrono::milliseconds(1);
  // 4 MiB in 4096-byte pieces with 1 ms pauses keeps the transfer running long after the stream is
  // closed.
  server.Serve("/slow", pt::ServeContent(Bytes(4 << 20), true, slow));
  for (bool waiting : {false, true}) {
    SCOPED_TRACE(waiting ? "closed with a read waiting" : "closed between reads");
    auto response = Get(server.Url(L"/slow"));
    IInputStream stream = Await(response.Content().ReadAsInputStreamAsync());
    Buffer buffer(4096);
    // One full read first shows the transfer is under way.
    Await(stream.ReadAsync(buffer, 4096, InputStreamOptions::None));
    IAsyncOperation<IBuffer> read;
    Buffer big(3 << 20);  // more than the client keeps ahead of its reader
    if (waiting) read = stream.ReadAsync(big, 3 << 20, InputStreamOptions::None);
    stream.Close();
    if (waiting) {
      // The waiting read fails with RO_E_CLOSED, and so does every later read.
      EXPECT_EQ(FailureOf(read), RO_E_CLOSED);
    }
    EXPECT_EQ(pt::CodeOf([&] { Await(stream.ReadAsync(buffer, 4096, InputStreamOptions::None)); }), RO_E_CLOSED);
    const uint64_t atClose = requests.Requests().back().bodyBytesReceived;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Nothing more came in: the connection is gone, far from the end of the body.
    EXPECT_LE(requests.Requests().back().bodyBytesReceived, atClose + 65536);
    EXPECT_LT(requests.Requests().back().bodyBytesReceived, uint64_t{2} << 20);
  }
  // A response let go unread stops its transfer too.
  { auto response = Get(server.Url(L"/slow")); }
  const uint64_t atRelease = requests.Requests().back().bodyBytesReceived;
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_LE(requests.Requests().back().bodyBytesReceived, atRelease + 65536);
}

TEST_F(HttpTest, RedirectsAreFollowedButNeverDownToPlainHttp) {
  const auto content = Bytes(1000);
  server.Serve("/final", pt::ServeContent(content));
  // Builds a handler that answers 302 with the given Location.
  auto redirect = [](std::string to) {
    return [to](const pt::ServedRequest&) {
      pt::ServedResponse response;
      response.status = 302;
      response.headers.emplace_back("Location", to);
      return response;
    };
  };
  server.Serve("/moved", redirect(to_string(server.Url(L"/final"))));
  server.Serve("/relative", redirect("/final"));
  // The same server and port over plain http, a step down from https.
  server.Serve("/down", redirect("http://127.0.0.1:" + std::to_string(server.Port()) + "/final"));
  // Redirects to itself, so the limit of 10 redirects is passed.
  server.Serve("/loop", redirect("/loop"));
  for (const wchar_t* path : {L"/moved", L"/relative"}) {
    SCOPED_TRACE(to_string(path));
    // The Range header is carried to the redirected request, so /final answers 206 from byte 10.
    auto response = Get(server.Url(path), {{L"Range", L"bytes=10-"}});
    EXPECT_EQ(static_cast<int>(response.StatusCode()), 206);
    EXPECT_EQ(ReadAll(response), std::vector<uint8_t>(content.begin() + 10, content.end()));
    EXPECT_EQ(server.Requests().back().target, "/final");
    EXPECT_EQ(server.Requests().back().Header("Range"), "bytes=10-");
  }
  for (const wchar_t* path : {L"/down", L"/loop"}) {
    SCOPED_TRACE(to_string(path));
    HttpRequestMessage request(HttpMethod::Get(), Uri(server.Url(path)));
    EXPECT_EQ(FailureOf(HttpClient().SendRequestAsync(request, HttpCompletionOption::ResponseHeadersRead)),
              static_cast<HRESULT>(0x80072F7C));
  }
}

TEST_F(HttpTest, TheAnswerIsTheServersFinalBlockBehindAProxyInterimAnswersAndRedirects) {
  const auto content = Bytes(300000);
  const std::vector<uint8_t> tail(content.begin() + 100000, content.end());
  pt::ServedResponse hinted;
  // The 103 carries its own Content-Length and Content-Range, and neither may appear on the final
  // answer.
  hinted.interim = {{100, {}}, {103, {{"Link", "</setup.css>; rel=preload"}, {"Content-Length", "7"},
                                      {"Content-Range", "bytes 0-6/7"}}}};
  server.Serve("/file.exe", pt::ServeContent(content));
  server.Serve("/hinted", pt::ServeContent(content, true, hinted));
  auto answer = [](int status, std::vector<std::pair<std::string, std::string>> headers) {
    return [status, headers](const pt::ServedRequest&) {
      pt::ServedResponse response;
      response.status = status;
      response.body = {'m', 'o', 'v', 'e', 'd'};
      response.headers = headers;
      return response;
    };
  };
  // The followed 302's own Content-Range must not survive: /moved ends as the plain 200 of
  // /file.exe, with no range.
  server.Serve("/moved", answer(302, {{"Location", "/file.exe"}, {"Content-Range", "bytes 0-4/5"}}));
  server.Serve("/unmoved", answer(302, {{"Content-Range", "bytes 0-4/5"}}));
  // An empty Location is not followed.
  server.Serve("/nowhere", answer(302, {{"Location", ""}}));
  struct Case {
    const char* path;
    std::vector<std::pair<std::wstring, std::wstring>> headers;
    int status;
    std::optional<uint64_t> length;
    std::optional<HttpContentRangeHeaderValue> range;
    std::vector<uint8_t> body;
  } cases[] = {
      {"/file.exe", {{L"Range", L"bytes=100000-"}}, 206, 200000, HttpContentRangeHeaderValue{100000, 299999, 300000}, tail},
      {"/missing", {}, 404, 0, std::nullopt, {}},
      {"/hinted", {}, 200, 300000, std::nullopt, content},
      {"/hinted", {{L"Range", L"bytes=100000-"}}, 206, 200000, HttpContentRangeHeaderValue{100000, 299999, 300000}, tail},
      {"/moved", {}, 200, 300000, std::nullopt, content},
      // A redirect that goes nowhere is the answer, with its own headers.
      {"/unmoved", {}, 302, 5, HttpContentRangeHeaderValue{0, 4, 5}, {'m', 'o', 'v', 'e', 'd'}},
      {"/nowhere", {}, 302, 5, std::nullopt, {'m', 'o', 'v', 'e', 'd'}},
  };
  // One proxy serves both passes: the first goes direct, and the second sets https_proxy to this
  // proxy.
  pt::ConnectProxy proxy;
  for (bool proxied : {false, true}) {
    // The proxy a shop's network names, as the system's client finds it.
    if (proxied) setenv("https_proxy", proxy.Url().c_str(), 1);
    for (auto& c : cases) {
      SCOPED_TRACE(std::string(proxied ? "behind a proxy: " : "direct: ") + c.path);
      // Comparing the tunnel count before and after shows a tunnel opened only when proxied.
      const size_t tunnels = proxy.Tunnels().size();
      auto response = Get(server.Url(std::wstring(c.path, c.path + strlen(c.path))), c.headers);
      EXPECT_EQ(static_cast<int>(response.StatusCode()), c.status);
      auto headers = response.Content().Headers();
      EXPECT_EQ(headers.ContentLength(), c.length);
      ASSERT_EQ(headers.ContentRange().has_value(), c.range.has_value());
      if (c.range) {
        EXPECT_EQ(headers.ContentRange()->FirstBytePosition(), c.range->FirstBytePosition());
        EXPECT_EQ(headers.ContentRange()->LastBytePosition(), c.range->LastBytePosition());
        EXPECT_EQ(headers.ContentRange()->Length(), c.range->Length());
      }
      EXPECT_EQ(ReadAll(response), c.body);
      EXPECT_EQ(proxy.Tunnels().size() > tunnels, proxied);
    }
  }
  // The tunnel target is the loopback server's host and port.
  EXPECT_EQ(proxy.Tunnels().front(), "127.0.0.1:" + std::to_string(server.Port()));
}

TEST_F(HttpTest, FailuresToGetAnAnswerRaiseTheSystemsCodes) {
  // The system's store alone does not know a loopback server's certificate.
  pt::LoopbackServer untrusted;
  untrusted.Serve("/x", pt::ServeContent(Bytes(10)));
  pt::DistrustCertificate(untrusted.CertificatePem());
  uint16_t closedPort = 0;
  {
    pt::LoopbackServer gone;
    // The server is destroyed at the brace, leaving its port with nothing to connect to.
    closedPort = gone.Port();
  }
  struct Case {
    std::wstring uri;
    HRESULT code;
  } cases[] = {
      {L"https://updates.example/Setup.exe", WININET_E_NAME_NOT_RESOLVED},
      {L"https://127.0.0.1:" + std::to_wstring(closedPort) + L"/x", static_cast<HRESULT>(0x80072EFD)},
      {untrusted.Url(L"/x"), static_cast<HRESULT>(0x80072F8F)},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(to_string(c.uri));
    HttpRequestMessage request(HttpMethod::Get(), Uri(c.uri));
    // Each address fails at the send with its code: a name that does not resolve, no connection,
    // or an untrusted certificate.
    EXPECT_EQ(FailureOf(HttpClient().SendRequestAsync(request, HttpCompletionOption::ResponseHeadersRead)), c.code);
  }
}

TEST_F(HttpTest, AContentLengthThatIsNoByteCountIsAnInvalidAnswer) {
  // 2^63 - 1 is accepted, and leading zeros do not change the value. 2^63, 2^64 - 1 and 2^64 are
  // refused, as are a sign, trailing letters and an inner space.
  struct Case {
    const char* value;
    std::optional<uint64_t> length;  // nothing: the answer is refused
  } cases[] = {
      {"9223372036854775807", 9223372036854775807u},  // the largest signed 64-bit count
      {"0000000000000000000012", 12},
      {"0", 0},
      {"9223372036854775808", std::nullopt},
      {"18446744073709551615", std::nullopt},
      {"18446744073709551616", std::nullopt},
      {"-1", std::nullopt},
      {"+12", std::nullopt},
      {"12abc", std::nullopt},
      {"1 2", std::nullopt},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.value);
    // The handler captures c by reference and is replaced on each pass. sendContentLength is off,
    // so the test's header is the only Content-Length.
    server.Serve("/file.exe", [&](const pt::ServedRequest&) {
      pt::ServedResponse response;
      response.body = Bytes(12);
      response.sendContentLength = false;
      response.headers.emplace_back("Content-Length", c.value);
      return response;
    });
    HttpRequestMessage request(HttpMethod::Get(), Uri(server.Url(L"/file.exe")));
    auto send = HttpClient().SendRequestAsync(request, HttpCompletionOption::ResponseHeadersRead);
    // An accepted value is read back exactly; a refused one fails the send itself with 0x80072F78.
    if (c.length) {
      EXPECT_EQ(Await(send).Content().Headers().ContentLength(), c.length);
    } else {
      EXPECT_EQ(FailureOf(send), static_cast<HRESULT>(0x80072F78));
    }
  }
  // Two lengths that disagree leave the body's end unknown too.
  server.Serve("/file.exe", [&](const pt::ServedRequest&) {
    pt::ServedResponse response;
    response.body = Bytes(12);
    // sendContentLength is left as it is here, so "11" goes out beside the length the server gives
    // the 12-byte body.
    response.headers.emplace_back("Content-Length", "11");
    return response;
  });
  HttpRequestMessage request(HttpMethod::Get(), Uri(server.Url(L"/file.exe")));
  EXPECT_EQ(FailureOf(HttpClient().SendRequestAsync(request, HttpCompletionOption::ResponseContentRead)),
            static_cast<HRESULT>(0x80072F78));
}

TEST_F(HttpTest, TransferCodingsAreNamedAndOnlyTheChunkedFramingIsUndone) {
  // The body is sent exactly as these bytes and must come back the same.
  const auto gzip = pt::GzipOf100000Zeros();
  struct Case {
    const char* label;
    std::vector<std::string> headers;  // the Transfer-Encoding headers sent
    std::vector<std::wstring> codings;
  } cases[] = {
      {"gzip alone, ended by the close", {"gzip"}, {L"gzip"}},
      {"gzip, then chunked", {"gzip, chunked"}, {L"gzip", L"chunked"}},
      {"the two over two headers", {"gzip", "chunked"}, {L"gzip", L"chunked"}},
      {"deflate", {"deflate"}, {L"deflate"}},
      {"chunked in capitals", {"Chunked"}, {L"Chunked"}},
      {"none", {}, {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.label);
    server.Serve("/coded", [&](const pt::ServedRequest&) {
      pt::ServedResponse response;
      response.body = gzip;
      // Sent in 50-byte pieces with no Content-Length; the cases without chunked are ended by the
      // close.
      response.chunkSize = 50;
      response.sendContentLength = false;
      response.transferEncoding = c.headers;
      return response;
    });
    auto response = Get(server.Url(L"/coded"));
    std::vector<std::wstring> codings;
    // Codings come back in the order sent, split at commas and across headers, with their case
    // kept ("Chunked").
    for (auto& coding : response.Headers().TransferEncoding()) codings.push_back(coding.Value());
    EXPECT_EQ(codings, c.codings);
    // A transfer coding leaves ContentLength empty.
    EXPECT_FALSE(response.Content().Headers().ContentLength());
    // The 132 bytes sent, not the 100 000 they expand to.
    const auto body = ReadAll(response);
    EXPECT_EQ(body.size(), gzip.size());
    // Equal bytes show that the chunked framing was removed where it was sent and that gzip and
    // deflate were left encoded.
    EXPECT_TRUE(body == gzip);
  }
  // A length beside a transfer coding leaves the body's end in doubt: no answer.
  server.Serve("/both", [&](const pt::ServedRequest&) {
    pt::ServedResponse response;
    response.body = gzip;
    response.transferEncoding = {"chunked"};
    // A Content-Length beside chunked fails the send whatever its value.
    response.headers.emplace_back("Content-Length", "132");
    return response;
  });
  HttpRequestMessage request(HttpMethod::Get(), Uri(server.Url(L"/both")));
  EXPECT_EQ(FailureOf(HttpClient().SendRequestAsync(request, HttpCompletionOption::ResponseHeadersRead)),
            static_cast<HRESULT>(0x80072F78));
}

TEST_F(HttpTest, AContentRangeIsReadOnlyWhenItParsesAsAByteRange) {
  struct Case {
    const char* value;
    bool parses;
    std::optional<uint64_t> first, last, length;
  } cases[] = {
      {"bytes 0-999/100000", true, 0, 999, 100000},
      {"bytes 50000-74999/*", true, 50000, 74999, std::nullopt},
      {"bytes */100", true, std::nullopt, std::nullopt, 100},
      {"Bytes 7-7/8", true, 7, 7, 8},
      {"bytes 0-9223372036854775806/9223372036854775807", true, 0, 9223372036854775806u, 9223372036854775807u},
      {"bytes -5-99/100", false, {}, {}, {}},
      {"bytes 5--99/100", false, {}, {}, {}},
      {"bytes +5-99/100", false, {}, {}, {}},
      {"bytes 5-4/100", false, {}, {}, {}},
      {"bytes 0-100/100", false, {}, {}, {}},
      {"bytes 0-99", false, {}, {}, {}},
      {"bytes 0-99/", false, {}, {}, {}},
      {"bytes 0-99/abc", false, {}, {}, {}},
      {"bytes */*", false, {}, {}, {}},
      {"bytes 0-18446744073709551616/*", false, {}, {}, {}},
      {"items 0-99/100", false, {}, {}, {}},
      {"0-99/100", false, {}, {}, {}},
  };
  // The unit matches without regard to case ("Bytes"), and "*" may stand for the range or the
  // length but not both. Refused: signs, first above last, last at or past the length (0-100/100),
  // a missing or non-numeric length, a value past 2^64 - 1, and another unit or none.
  for (auto& c : cases) {
    SCOPED_TRACE(c.value);
    server.Serve("/part", [&](const pt::ServedRequest&) {
      pt::ServedResponse response;
      response.status = 206;
      response.body = Bytes(10);
      response.headers.emplace_back("Content-Range", c.value);
      return response;
    });
    // Get expects the send to succeed, so a Content-Range that does not parse only leaves
    // ContentRange empty; unlike a bad Content-Length, it does not fail the answer.
    auto range = Get(server.Url(L"/part")).Content().Headers().ContentRange();
    ASSERT_EQ(range.has_value(), c.parses);
    if (!range) continue;
    EXPECT_EQ(range->FirstBytePosition(), c.first);
    EXPECT_EQ(range->LastBytePosition(), c.last);
    EXPECT_EQ(range->Length(), c.length);
  }
}

TEST_F(HttpTest, ANulInTheAddressOrAHeaderIsRefusedNeverCutThere) {
  server.Serve("/a", pt::ServeContent(Bytes(10)));
  // The explicit length of 4 keeps the NUL inside the path.
  HttpRequestMessage request(HttpMethod::Get(), Uri(server.Url(std::wstring(L"/a\0b", 4))));
  EXPECT_EQ(FailureOf(HttpClient().SendRequestAsync(request, HttpCompletionOption::ResponseHeadersRead)),
            static_cast<HRESULT>(0x80072EE5));
  // The server saw no request at all, so nothing before the NUL was fetched.
  EXPECT_TRUE(server.Requests().empty());

  auto headers = HttpRequestMessage(HttpMethod::Get(), Uri(server.Url(L"/a"))).Headers();
  // Explicit lengths keep the embedded NULs. CR LF, a lone LF and a NUL are each tried, in the
  // value and in the name.
  for (auto [name, value] : {std::pair<std::wstring, std::wstring>{L"Range", std::wstring(L"bytes=1\0-", 9)},
                             {L"Range", L"bytes=1-\r\nX-Injected: 1"},
                             {L"Range", L"bytes=1-\nX-Injected: 1"},
                             {std::wstring(L"Ran\0ge", 6), L"bytes=1-"},
                             {L"X-Injected: 1\r\nRange", L"bytes=1-"}}) {
    SCOPED_TRACE(::testing::PrintToString(to_string(name + L": " + value)));
    EXPECT_EQ(pt::CodeOf([&] { headers.Insert(name, value); }), E_INVALIDARG);
  }
  // A refused insert leaves the collection as it was.
  EXPECT_TRUE(headers.Items().empty());
}

// A server that keeps the connection open and sends nothing more: before its headers, or after
// 100 000 bytes of the body.
struct HttpStallTest : HttpTest {
  // The platform clock the timeouts count on; it moves only through Advance.
  pt::ManualClock clock;
  const std::vector<uint8_t> content = Bytes(1'000'000);

  HttpStallTest() {
    pt::ServedResponse body;
    body.holdAfter = 100'000;
    server.Serve("/body", pt::ServeContent(content, true, body));
    pt::ServedResponse headers;
    // The /headers route stalls before its answer's headers, so a send on it gets no answer at
    // all.
    headers.holdBeforeHeaders = true;
    server.Serve("/headers", pt::ServeContent(content, true, headers));
    // Stalls at 100 000 bytes and again at 200 000.
    pt::ServedResponse twice = body;
    twice.holdAgainAfter = 200'000;
    server.Serve("/twice", pt::ServeContent(content, true, twice));
  }
  IAsyncOperation<HttpResponseMessage> Send(const wchar_t* path,
                                            HttpCompletionOption completion = HttpCompletionOption::ResponseHeadersRead) {
    // HeldBodies counts the bodies the server is holding now, so one more than before means this
    // request has reached its stall.
    const int held = server.HeldBodies();
    HttpRequestMessage request(HttpMethod::Get(), Uri(server.Url(path)));
    auto send = HttpClient().SendRequestAsync(request, completion);
    EXPECT_TRUE(pt::AwaitNetwork([&] { return server.HeldBodies() == held + 1; }));
    // Every byte before the stall is in before the test moves the clock.
    const uint64_t beforeStall = std::wstring_view(path) == L"/headers" ? 0 : 100'000;
    // The /headers route stalls before any body byte, so the count to wait for is 0; the other
    // routes stall at 100 000.
    EXPECT_TRUE(pt::AwaitNetwork([&] { return requests.Requests().back().bodyBytesReceived == beforeStall; }));
    return send;
  }
  // Gives the failure of an operation that must still wait after 59 s and fail at 60 s.
  template <typename Async>
  HRESULT FailureAfterAMinute(const Async& async) {
    // RunUntilIdle lets the wait begin at the current clock reading, so both advances count from
    // that start.
    pt::RunUntilIdle();
    clock.Advance(std::chrono::seconds(59));
    EXPECT_EQ(async.Status(), AsyncStatus::Started);
    clock.Advance(std::chrono::seconds(1));
    EXPECT_EQ(async.Status(), AsyncStatus::Error);
    try {
      async.GetResults();
    } catch (const hresult_error& e) {
      // The message text is checked along with the code.
      EXPECT_EQ(e.message(), L"The operation timed out");
      return e.code();
    }
    return S_OK;
  }
};

constexpr HRESULT kTimedOut = static_cast<HRESULT>(0x80072EE2);

TEST_F(HttpStallTest, ASendThatGetsNoAnswerFor60SecondsTimesOut) {
  for (auto option : {HttpCompletionOption::ResponseHeadersRead, HttpCompletionOption::ResponseContentRead}) {
    SCOPED_TRACE(option == HttpCompletionOption::ResponseHeadersRead ? "ResponseHeadersRead" : "ResponseContentRead");
    // ReleaseHeld frees the held answer before the next pass sends again.
    EXPECT_EQ(FailureAfterAMinute(Send(L"/headers", option)), kTimedOut);
    server.ReleaseHeld();
  }
  // A whole-body send also times out when the body stalls.
  EXPECT_EQ(FailureAfterAMinute(Send(L"/body", HttpCompletionOption::ResponseContentRead)), kTimedOut);
}

TEST_F(HttpStallTest, AReadThatReceivesNothingFor60SecondsTimesOut) {
  auto response = Await(Send(L"/body"));
  IInputStream stream = Await(response.Content().ReadAsInputStreamAsync());
  // Nobody reads for two minutes: a body that waits for its reader is no stall.
  clock.Advance(std::chrono::minutes(2));
  Buffer buffer(262144);
  size_t got = 0;
  while (got < 100'000) {
    auto read = stream.ReadAsync(buffer, 262144, InputStreamOptions::Partial);
    pt::RunUntilIdle();
    // Each Partial read completes without waiting, since the 100 000 bytes are already in.
    ASSERT_EQ(read.Status(), AsyncStatus::Completed);
    got += read.GetResults().Length();
  }
  EXPECT_EQ(got, 100'000u);
  // The read that then waits fails a minute after it began; the stream stays failed.
  EXPECT_EQ(FailureAfterAMinute(stream.ReadAsync(buffer, 262144, InputStreamOptions::Partial)), kTimedOut);
  // Once timed out, the stream stays failed, and the next read fails at once with the same code.
  EXPECT_EQ(FailureOf(stream.ReadAsync(buffer, 262144, InputStreamOptions::Partial)), kTimedOut);
  // A None read waiting for more than has come ends at the timeout with what came, as at a cut
  // connection, and the next read fails.
  auto again = Await(Send(L"/body"));
  IInputStream second = Await(again.Content().ReadAsInputStreamAsync());
  auto none = second.ReadAsync(buffer, 200'000, InputStreamOptions::None);
  pt::RunUntilIdle();
  clock.Advance(std::chrono::seconds(59));
  EXPECT_EQ(none.Status(), AsyncStatus::Started);
  clock.Advance(std::chrono::seconds(1));
  ASSERT_EQ(none.Status(), AsyncStatus::Completed);
  // It ends with the 100 000 bytes that came, not with a failure.
  EXPECT_EQ(none.GetResults().Length(), 100'000u);
  EXPECT_EQ(FailureOf(second.ReadAsync(buffer, 200'000, InputStreamOptions::None)), kTimedOut);
}

TEST_F(HttpStallTest, BytesThatKeepComingAreNoStall) {
  // A read waits 50 s, then bytes come while it still waits: the minute counts from them.
  auto response = Await(Send(L"/twice"));
  IInputStream stream = Await(response.Content().ReadAsInputStreamAsync());
  Buffer buffer(1'000'000);
  auto read = stream.ReadAsync(buffer, 1'000'000, InputStreamOptions::None);
  pt::RunUntilIdle();
  // At 50 s into the wait, the release lets 100 000 more bytes come, and the body then stalls
  // again at 200 000.
  clock.Advance(std::chrono::seconds(50));
  server.ReleaseHeld();
  ASSERT_TRUE(pt::AwaitNetwork([&] {
    // HeldBodies is back to 1 because the first hold has ended and the second has begun.
    return server.HeldBodies() == 1 && requests.Requests().back().bodyBytesReceived == 200'000;
  }));
  // 59 s after the new bytes, and 109 s after the read began, it still waits: the minute restarted
  // when the bytes arrived.
  clock.Advance(std::chrono::seconds(59));
  EXPECT_EQ(read.Status(), AsyncStatus::Started);
  server.ReleaseHeld();
  // The final release delivers the rest, and the None read gets all 1 000 000 bytes.
  EXPECT_EQ(Await(read).Length(), 1'000'000u);
  EXPECT_EQ(std::vector<uint8_t>(buffer.data(), buffer.data() + 1'000'000), content);
}

TEST_F(HttpStallTest, ASendBehindAProxyWhoseServerNeverAnswersTimesOut) {
  pt::ConnectProxy proxy;
  // Every send in this test goes through the proxy.
  setenv("https_proxy", proxy.Url().c_str(), 1);
  for (auto option : {HttpCompletionOption::ResponseHeadersRead, HttpCompletionOption::ResponseContentRead}) {
    SCOPED_TRACE(option == HttpCompletionOption::ResponseHeadersRead ? "ResponseHeadersRead" : "ResponseContentRead");
    // The proxy has answered the tunnel request; the server's answer is held.
    EXPECT_EQ(FailureAfterAMinute(Send(L"/headers", option)), kTimedOut);
    server.ReleaseHeld();
  }
  // One tunnel per pass.
  EXPECT_EQ(proxy.Tunnels().size(), 2u);
}

TEST_F(HttpStallTest, AWaitThatGotBytesAndThenNothingEndsAMinuteAfterTheLastByte) {
  // A whole-body send: 100 000 bytes at once, 100 000 more 50 s later, then nothing.
  auto send = Send(L"/twice", HttpCompletionOption::ResponseContentRead);
  pt::RunUntilIdle();
  clock.Advance(std::chrono::seconds(50));
  server.ReleaseHeld();
  ASSERT_TRUE(pt::AwaitNetwork([&] {
    return server.HeldBodies() == 1 && requests.Requests().back().bodyBytesReceived == 200'000;
  }));
  // The minute runs from the bytes at 50 s, so the send still waits at 109 s and fails at 110 s.
  EXPECT_EQ(FailureAfterAMinute(send), kTimedOut);

  // A None read that waits for more than comes: it ends with what came, and the stream fails.
  auto response = Await(Send(L"/twice"));
  IInputStream stream = Await(response.Content().ReadAsInputStreamAsync());
  Buffer buffer(1'000'000);
  auto read = stream.ReadAsync(buffer, 1'000'000, InputStreamOptions::None);
  pt::RunUntilIdle();
  clock.Advance(std::chrono::seconds(50));
  server.ReleaseHeld();
  ASSERT_TRUE(pt::AwaitNetwork([&] {
    return server.HeldBodies() == 1 && requests.Requests().back().bodyBytesReceived == 200'000;
  }));
  pt::RunUntilIdle();
  clock.Advance(std::chrono::seconds(59));
  EXPECT_EQ(read.Status(), AsyncStatus::Started);
  clock.Advance(std::chrono::seconds(1));
  ASSERT_EQ(read.Status(), AsyncStatus::Completed);
  // It ends with the 200 000 bytes that came, and the stream fails for the next read.
  EXPECT_EQ(read.GetResults().Length(), 200'000u);
  EXPECT_EQ(FailureOf(stream.ReadAsync(buffer, 1'000'000, InputStreamOptions::None)), kTimedOut);
}

TEST_F(HttpStallTest, CancellingASendOrClosingTheStreamEndsItsWaitAtOnce) {
  // The server still holds both answers when the waits end, and the clock stands still.
  auto send = Send(L"/headers");
  pt::RunUntilIdle();
  // Cancel ends the wait with no clock movement while the server still holds the answer.
  send.Cancel();
  pt::RunUntilIdle();
  EXPECT_EQ(send.Status(), AsyncStatus::Error);
  EXPECT_EQ(pt::CodeOf([&] { send.GetResults(); }), HRESULT_ERROR_CANCELLED);

  auto response = Await(Send(L"/body"));
  IInputStream stream = Await(response.Content().ReadAsInputStreamAsync());
  Buffer buffer(262144);
  // The first Partial read takes the 100 000 bytes before the stall.
  EXPECT_EQ(Await(stream.ReadAsync(buffer, 262144, InputStreamOptions::Partial)).Length(), 100'000u);
  auto read = stream.ReadAsync(buffer, 262144, InputStreamOptions::Partial);
  pt::RunUntilIdle();
  // Closing fails the waiting read at once with RO_E_CLOSED.
  stream.Close();
  pt::RunUntilIdle();
  EXPECT_EQ(read.Status(), AsyncStatus::Error);
  EXPECT_EQ(FailureOf(read), RO_E_CLOSED);
  EXPECT_EQ(server.HeldBodies(), 2);
}
