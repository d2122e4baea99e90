/*
 * Exercises the AppUpdater module through a recording JavaScript side. Each test calls its methods
 * by name and checks four things: the promise outcome, the appUpdateProgress events, the bytes on
 * disk, and what the fake network, deployment and shell layers recorded. The AppUpdaterTest
 * fixture builds, in member order, a loopback HTTPS server, a temporary app-data tree and a loaded
 * React instance. The stall, package and shutdown fixtures add a manual clock, package details and
 * a watched window on top. Many tests end by showing the download or package slot is free again
 * after the ending they drive. The last tests run the real program as child processes fed JSON
 * transcripts line by line.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/host/AppClose.h"
#include "app/host/ModuleRegistry.h"
#include "app/modules/AppUpdater.h"
#include "platform/crypto.h"
#include "platform/hashing.h"
#include "platform/react.h"
#include "platform/testing/async.h"
#include "platform/testing/deployment.h"
#include "platform/testing/desktop.h"
#include "platform/testing/http.h"
#include "platform/testing/metadata.h"
#include "platform/testing/outcomes.h"
#include "platform/testing/package.h"
#include "platform/testing/process.h"
#include "platform/testing/processlife.h"
#include "platform/testing/react.h"
#include "platform/testing/shell.h"
#include "platform/testing/storage.h"
#include "platform/testing/storagefiles.h"

using namespace plat;
namespace pt = plat::testing;
using pt::Rejection;
using pt::Resolved;
using pt::Settle;
namespace fs = std::filesystem;
using Kind = pt::CallOutcome::Kind;

namespace {

// SHA-256 answers from FIPS 180-2 (the empty input and one million "a"), checked with sha256sum.
constexpr const char* kSha256OfNothing = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr const char* kSha256OfMillionA = "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0";

constexpr const char* kNameNotAllowed = "Nombre de archivo no permitido.";
constexpr const char* kDownloadFailed = "No se pudo bajar la actualización: ";

// Deterministic pseudo-random content. Each byte is bits 16 to 23 of a 32-bit state that is
// multiplied and incremented once per byte, wrapping modulo 2^32 because seed is uint32_t. For the
// default seed 7 the first state is 3429651764, so the first byte is 108. The same count and seed
// always give the same bytes, so a test can rebuild expected content or a prefix of it. Other
// seeds (1, 3, 5, 11, 99) give different files, used where an older, planted or victim file must
// be told apart from the served one.
std::vector<uint8_t> Bytes(size_t count, uint32_t seed = 7) {
  std::vector<uint8_t> bytes(count);
  for (size_t i = 0; i < count; ++i) {
    seed = seed * 1103515245u + 12345u;
    bytes[i] = static_cast<uint8_t>(seed >> 16);
  }
  return bytes;
}

// The first count bytes, as a cut-off or resumed download leaves them on disk. count must not
// exceed bytes.size(): the iterator arithmetic is not checked, and a larger count is undefined
// behaviour.
std::vector<uint8_t> Prefix(const std::vector<uint8_t>& bytes, size_t count) {
  return std::vector<uint8_t>(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(count));
}

// Members are built in declaration order, and the two bool members exist only to run setup calls
// at the right point. offline runs before the request recorder and the server are made, and
// kSetupUri needs server above it. identity sets the package identity and creates an owner-only
// (0700) temporary folder before instance loads the module.
struct AppUpdaterTest : ::testing::Test {
  pt::TemporaryAppData files;
  pt::ShellRecorder shellRecorder;
  bool offline = (pt::ResolveLoopbackOnly(true), true);
  pt::HttpRequestRecorder requests;
  pt::LoopbackServer server;
  const std::wstring kSetupUri = server.Url(L"/Setup.exe");
  // The temporary folder has to exist and be closed to others here. The tests without package
  // identity use it as the updates root, and one of them shows that a folder others could read or
  // write is refused.
  bool identity = (pt::SetPackageIdentity(L"Quorvel.Pos"), pt::SetTemporaryFolder(files.Root() / "tmp"),
                   fs::create_directories(files.Root() / "tmp"),
                   fs::permissions(files.Root() / "tmp", fs::perms::owner_all), true);
  // Loads the app's module package into a test React instance; every Start and Call below reaches
  // the AppUpdater module of this instance.
  pt::TestReactInstance instance{{std::make_shared<quorvel::CompReactPackageProvider>()}};

  // The packaged updates folder; without package identity the module uses tmp/updates under the
  // same root instead, as the identity-free tests check.
  fs::path UpdatesFolder() const { return files.Root() / "LocalCache" / "updates"; }

  // Sends the call and returns its pending record at once, for tests that must act while the call
  // runs; Call is Start followed by Settle, for calls whose outcome the test needs before going
  // on.
  std::shared_ptr<pt::RecordingJavaScriptSide::PendingCall> Start(const char* method, JSValueArray args = {}) {
    return instance.Js().Call("AppUpdater", method, std::move(args));
  }
  pt::CallOutcome Call(const char* method, JSValueArray args = {}) { return Settle(Start(method, std::move(args))); }
  // Arguments go as name, address and resume offset. The offset travels as a double, so a test can
  // pass NaN, negatives, fractions or huge values the way JavaScript could.
  std::shared_ptr<pt::RecordingJavaScriptSide::PendingCall> StartDownload(const std::string& name, const std::wstring& uri,
                                                                          double offset = 0) {
    return Start("download", {JSValue(name), JSValue(uri), JSValue(offset)});
  }
  pt::CallOutcome Download(const std::string& name, const std::wstring& uri, double offset = 0) {
    return Settle(StartDownload(name, uri, offset));
  }



  // The download-progress payloads received, as (bytes, total).
  std::vector<std::pair<int64_t, int64_t>> Progress() {
    // Events are read in arrival order over the whole test, so callers compare counts from before
    // a call. Staging and registration events share this event name; the package tests read those
    // with Phases instead.
    std::vector<std::pair<int64_t, int64_t>> progress;
    for (auto& event : instance.Js().Events())
      if (event.name == "appUpdateProgress" && event.payload)
        progress.emplace_back((*event.payload)["bytes"].AsInt64(), (*event.payload)["total"].AsInt64());
    return progress;
  }
};

// The object a download resolves with. bytes is the size the file reached and total is 0 when the
// answer carried no length. The tests expect completed true when the body ended normally, and
// false when it stopped short of a known total.
JSValue DownloadResult(int64_t bytes, int64_t total, bool completed) {
  return JSValue(JSValueObject{{"bytes", JSValue(bytes)}, {"total", JSValue(total)}, {"completed", JSValue(completed)}});
}

}  // namespace

// ---- the file-name rule ----

TEST_F(AppUpdaterTest, EveryFileMethodAppliesTheNameRuleBeforeAnythingElse) {
  // The cases show the rule. A name has up to 128 characters, no two dots together, and ends in
  // .exe or .msix in any case, even with nothing before the extension. Letters, digits, dots,
  // underscores and hyphens pass, while spaces, non-ASCII letters, slashes, backslashes and colons
  // are refused.
  struct Case {
    std::string name;
    bool allowed;
  } cases[] = {
      {std::string(124, 'a') + ".exe", true},  // 128 characters
      {std::string(125, 'a') + ".exe", false},
      {"Setup.EXE", true},
      {"app_1.2.3.4_x64.MSIX", true},
      {".exe", true},
      {".msix", true},
      {"Quorvel-Setup_2.0.exe", true},
      {"setup.exe.txt", false},
      {"a..b.exe", false},
      {"..exe", false},
      {"set up.exe", false},
      {"instalación.exe", false},
      {"", false},
      {"exe", false},
      {"msix", false},
      {"../evil.exe", false},
      {"sub/evil.exe", false},
      {"sub\\evil.exe", false},
      {"C:evil.exe", false},
      {"setup.appx", false},
  };
  // Served so that any download the rule wrongly let through would succeed and show in the request
  // recorder, which must stay empty at the end.
  server.Serve("/x", pt::ServeContent(Bytes(10)));
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const JSValue name(c.name);
    // All three file methods are called for every name, allowed or not, so each one is shown to
    // apply the rule on its own and not rely on another.
    auto state = Call("getDownloadState", {name});
    auto hash = Call("hashFile", {name});
    auto remove = Call("removeFile", {name});
    if (c.allowed) {
      // An allowed name with nothing on disk is not an error for the state, which resolves with an
      // empty path and 0 bytes. hashFile rejects with the not-on-the-computer text, and removeFile
      // resolves false rather than rejecting.
      EXPECT_EQ(Resolved(state), JSValue(JSValueObject{{"name", name}, {"path", JSValue("")}, {"bytes", JSValue(0)}}));
      EXPECT_EQ(Rejection(hash), "No se pudo calcular la suma del archivo: El archivo de la actualización no está en el equipo.");
      EXPECT_EQ(Resolved(remove), JSValue(false));
    } else {
      EXPECT_EQ(Rejection(state), kNameNotAllowed);
      EXPECT_EQ(Rejection(hash), kNameNotAllowed);
      EXPECT_EQ(Rejection(remove), kNameNotAllowed);
      // The name is checked before the address.
      EXPECT_EQ(Rejection(Download(c.name, L"http://not-https")), kNameNotAllowed);
      EXPECT_EQ(Rejection(Download(c.name, server.Url(L"/x"))), kNameNotAllowed);
    }
  }
  // Not one refused download reached the network, not even those aimed at the served /x that would
  // have worked.
  EXPECT_TRUE(requests.Requests().empty());
  // Nothing was created outside the updates folder.
  EXPECT_FALSE(fs::exists(files.Root() / "LocalCache" / "evil.exe"));
  EXPECT_FALSE(fs::exists(UpdatesFolder() / "sub"));
}

TEST_F(AppUpdaterTest, DownloadAddressesMustBeHttpsInAnyCase) {
  // Refused are an empty address, the bare scheme, plain http, ftp, a missing slash, a leading
  // space and a file address. The address must begin with the https scheme and its separator, and
  // have something after them.
  const char* kNotHttps = "La dirección de descarga no es https.";
  for (const wchar_t* refused : {L"", L"https://", L"http://updates.example/Setup.exe", L"ftp://updates.example/a.exe",
                                 L"https:/updates.example/Setup.exe", L" https://updates.example/Setup.exe",
                                 L"file:///Z:/tmp/Setup.exe"}) {
    SCOPED_TRACE(to_string(refused));
    EXPECT_EQ(Rejection(Download("Setup.exe", refused)), kNotHttps);
  }
  // A NUL ends the address for anything that reads it as C text: what comes before it is served
  // here, and must not be fetched in its place.
  server.Serve("/Setup.exe", pt::ServeContent(Bytes(10)));
  // Both cut addresses begin with the real served https address. They are refused whole, not read
  // up to the NUL, and neither the file nor any request appears afterwards.
  for (const std::wstring& cut : {kSetupUri + L'\0' + L"/../Other.exe", kSetupUri + L'\0'}) {
    SCOPED_TRACE(::testing::PrintToString(to_string(cut)));
    EXPECT_EQ(Rejection(Download("Setup.exe", cut)), kNotHttps);
  }
  EXPECT_FALSE(fs::exists(UpdatesFolder() / "Setup.exe"));
  EXPECT_TRUE(server.Requests().empty());
  EXPECT_TRUE(requests.Requests().empty());

  // Nine characters in capitals pass the check and reach the network (which has no such server).
  auto message = Rejection(Download("Setup.exe", L"HTTPS://a"));
  // rfind(prefix, 0) == 0 is a starts-with test: only the download-failure prefix is fixed here,
  // and the rest of the text comes from the network layer.
  EXPECT_EQ(message.rfind(kDownloadFailed, 0), 0u) << message;
  // The capitalised address reached the HTTP layer unchanged, so the scheme check ignores case but
  // does not rewrite the address.
  ASSERT_EQ(requests.Requests().size(), 1u);
  EXPECT_EQ(requests.Requests()[0].uri, L"HTTPS://a");
}

// ---- downloading ----

TEST_F(AppUpdaterTest, ADownloadStreamsTheWholeBodyToDiskWithThrottledProgress) {
  // 5 MiB plus 1000 bytes is 5243880 bytes. That leaves room for two 2 MiB steps, at 2097152 and
  // 4194304 bytes, and a tail shorter than a third, hence exactly four events.
  const auto content = Bytes(5 * 1024 * 1024 + 1000);
  server.Serve("/Setup.exe", pt::ServeContent(content));
  const auto total = static_cast<int64_t>(content.size());
  // Made before the download starts, so it records every read of this body.
  pt::HttpReadRecorder recorder;
  EXPECT_EQ(Resolved(Download("Setup.exe", kSetupUri)), DownloadResult(total, total, true));
  EXPECT_EQ(pt::ReadFileBytes(UpdatesFolder() / "Setup.exe"), content);

  ASSERT_EQ(requests.Requests().size(), 1u);
  auto request = requests.Requests()[0];
  EXPECT_EQ(request.method, L"GET");
  EXPECT_EQ(request.Header(L"Cache-Control"), L"no-cache");
  // A fresh file sends no Range header; Header gives an empty optional for a header that is
  // absent.
  EXPECT_FALSE(request.Header(L"Range"));
  // The start, a step event once 2 MiB more were written (reads bring at most 256 KiB), the
  // final event.
  auto progress = Progress();
  ASSERT_EQ(progress.size(), 4u);
  EXPECT_EQ(progress.front(), std::make_pair(int64_t{0}, total));
  // Only the two step events are checked for spacing. Each follows the previous one by at least 2
  // MiB and by less than 2 MiB plus one 256 KiB read, because a step can only be noticed after a
  // read ends.
  for (size_t i = 1; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_GE(progress[i].first - progress[i - 1].first, 2097152);
    EXPECT_LT(progress[i].first - progress[i - 1].first, 2097152 + 262144);
    EXPECT_EQ(progress[i].second, total);
  }
  EXPECT_EQ(progress.back(), std::make_pair(total, total));
  // ResponseHeadersRead makes the request finish once the headers are in, so the body is streamed
  // to disk as it arrives rather than buffered whole first.
  EXPECT_EQ(request.completion, HttpCompletionOption::ResponseHeadersRead);
  // Every read of the body asks for up to one buffer and takes what has arrived.
  EXPECT_GE(recorder.Reads().size(), content.size() / 262144 + 2);
  for (auto& read : recorder.Reads()) {
    EXPECT_EQ(read.count, 262144u);
    EXPECT_EQ(read.options, InputStreamOptions::Partial);
  }

  // Once finished, the state gives the file's Windows-form path and its full size, which a resume
  // would start from.
  auto state = Resolved(Call("getDownloadState", {JSValue("Setup.exe")}));
  EXPECT_EQ(state["path"], JSValue(pt::WindowsPath(UpdatesFolder() / "Setup.exe")));
  EXPECT_EQ(state["bytes"], JSValue(total));
}

TEST_F(AppUpdaterTest, AResumedDownloadContinuesFromTheFilesRealSize) {
  // Each case resumes over a fresh prefix of the same 300000 bytes, so a wrong offset would show
  // up as a file that differs from content.
  const auto content = Bytes(300000);
  server.Serve("/Setup.exe", pt::ServeContent(content));
  struct Case {
    const char* label;
    size_t onDisk;
    double requested;
    std::optional<std::wstring> range;  // the header sent
    int64_t firstEvent;
  } cases[] = {
      {"offset equal to the file", 1000, 1000, L"bytes=1000-", 1000},
      {"offset beyond the file", 1000, 5000, L"bytes=1000-", 1000},
      {"offset below the file: the rest is dropped and fetched again", 1000, 400.75, L"bytes=400-", 400},
      {"offset 0 restarts", 1000, 0, std::nullopt, 0},
      {"negative offset restarts", 1000, -5, std::nullopt, 0},
      {"NaN restarts", 1000, std::numeric_limits<double>::quiet_NaN(), std::nullopt, 0},
      {"an empty file restarts whatever the offset", 0, 1e30, std::nullopt, 0},
  };
  const auto total = static_cast<int64_t>(content.size());
  for (auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::create_directories(UpdatesFolder());
    pt::WriteFileBytes(UpdatesFolder() / "Setup.exe", Prefix(content, c.onDisk));
    // Requests and events accumulate across the loop, so each case measures from its own starting
    // counts.
    const size_t requestsBefore = requests.Requests().size();
    const size_t eventsBefore = Progress().size();
    EXPECT_EQ(Resolved(Download("Setup.exe", kSetupUri, c.requested)), DownloadResult(total, total, true));
    EXPECT_EQ(pt::ReadFileBytes(UpdatesFolder() / "Setup.exe"), content);
    ASSERT_EQ(requests.Requests().size(), requestsBefore + 1);
    // Header returns std::nullopt when no Range was sent, which is what the restart cases expect.
    EXPECT_EQ(requests.Requests().back().Header(L"Range"), c.range);
    ASSERT_GT(Progress().size(), eventsBefore);
    // The first event of a resumed download already counts the kept bytes. Resuming at 1000 gives
    // (1000, 300000): the total is the whole file, not the part still to come.
    EXPECT_EQ(Progress()[eventsBefore], std::make_pair(c.firstEvent, total));
  }
}

TEST_F(AppUpdaterTest, AServerThatIgnoresTheRangeRestartsTheFileFromZero) {
  const auto content = Bytes(200000);
  // honourRange false makes the server answer a ranged request with 200 and the whole body.
  server.Serve("/Setup.exe", pt::ServeContent(content, /*honourRange=*/false));
  fs::create_directories(UpdatesFolder());
  pt::WriteFileBytes(UpdatesFolder() / "Setup.exe", Bytes(150000, 99));  // an older, different file
  const auto total = static_cast<int64_t>(content.size());
  // The Range is still sent from the 150000 kept bytes. The 200 answer then makes the module write
  // from zero, so none of the seed-99 bytes remain and the first event reports 0.
  EXPECT_EQ(Resolved(Download("Setup.exe", kSetupUri, 150000)), DownloadResult(total, total, true));
  EXPECT_EQ(requests.Requests().back().Header(L"Range"), L"bytes=150000-");
  EXPECT_EQ(pt::ReadFileBytes(UpdatesFolder() / "Setup.exe"), content);
  EXPECT_EQ(Progress().front(), std::make_pair(int64_t{0}, total));
}

TEST_F(AppUpdaterTest, APartialAnswerFromAnotherPositionIsRefusedAndTheFileKept) {
  const auto content = Bytes(100000);
  // Answers every request with a 206 that starts at 20000, whatever Range was asked.
  server.Serve("/Setup.exe", [&](const pt::ServedRequest&) {
    pt::ServedResponse response;
    response.status = 206;
    response.body = std::vector<uint8_t>(content.begin() + 20000, content.end());
    response.headers.emplace_back("Content-Range", "bytes 20000-99999/100000");
    return response;
  });
  fs::create_directories(UpdatesFolder());
  pt::WriteFileBytes(UpdatesFolder() / "Setup.exe", Prefix(content, 50000));
  // Asked from 50000 and given bytes from 20000, the download rejects before writing, so the
  // 50000-byte part stays exactly as it was.
  EXPECT_EQ(Rejection(Download("Setup.exe", kSetupUri, 50000)),
            std::string(kDownloadFailed) + "El servidor contestó 206 desde otra posición del archivo.");
  EXPECT_EQ(pt::ReadFileBytes(UpdatesFolder() / "Setup.exe"), Prefix(content, 50000));
}

TEST_F(AppUpdaterTest, APartialAnswerIsUsedOnlyAsTheRestOfTheFile) {
  const auto content = Bytes(100000);
  const std::string kNotTheRest = "El servidor contestó 206 con una parte que no es el resto del archivo.";
  const std::string kElsewhere = "El servidor contestó 206 desde otra posición del archivo.";
  // Each case answers with a 206 carrying a chosen Content-Range and body. A part is taken only if
  // its range starts at the resume offset, runs to the file's last byte and matches the body's
  // length. A well-formed range with another start gets the elsewhere message; anything else gets
  // the not-the-rest message.
  struct Case {
    const char* label;
    size_t onDisk;
    double requested;                  // the resume offset
    std::optional<std::string> range;  // the Content-Range sent with the 206
    size_t from, to;                   // the body: these bytes of the content
    bool sendLength;
    std::optional<std::string> rejection;  // else the download resolves
    // The expected resolution, used only when rejection is empty.
    int64_t bytes = 0, total = 0;
    bool completed = false;
  } cases[] = {
      {"a part to a request without Range", 4000, 0, "bytes 0-999/100000", 0, 1000, true, kNotTheRest},
      {"the whole file as a part, unasked", 4000, 0, "bytes 0-99999/100000", 0, 100000, true, kNotTheRest},
      {"a part that ends before the file does", 50000, 50000, "bytes 50000-74999/100000", 50000, 75000, true, kNotTheRest},
      {"no Content-Range, the body 1 000 bytes early", 50000, 50000, std::nullopt, 49000, 100000, true, kNotTheRest},
      {"a Content-Range that does not parse", 50000, 50000, "bytes -5-99/100", 49000, 100000, true, kNotTheRest},
      {"a range that names no start", 50000, 50000, "bytes */100000", 50000, 100000, true, kNotTheRest},
      {"a range from elsewhere", 50000, 50000, "bytes 49000-99999/100000", 49000, 100000, true, kElsewhere},
      {"a length that is not the range's", 50000, 50000, "bytes 50000-99999/100000", 50000, 60000, true, kNotTheRest},
      {"the rest", 50000, 50000, "bytes 50000-99999/100000", 50000, 100000, true, std::nullopt, 100000, 100000, true},
      {"the rest of a file of unknown length", 50000, 50000, "bytes 50000-99999/*", 50000, 100000, true, std::nullopt, 100000,
       100000, true},
      {"the rest, unsized, cut short", 50000, 50000, "bytes 50000-99999/100000", 50000, 75000, false, std::nullopt, 75000,
       100000, false},
  };
  // A total of * is taken from the range's end, 99999 + 1 = 100000. With no Content-Length the
  // body may end early: that case resolves 75000 of 100000 with completed false and keeps those
  // bytes.
  for (auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Captures c by reference, which holds because Download settles inside the same iteration.
    server.Serve("/Setup.exe", [&](const pt::ServedRequest&) {
      pt::ServedResponse response;
      response.status = 206;
      response.body = std::vector<uint8_t>(content.begin() + static_cast<std::ptrdiff_t>(c.from),
                                           content.begin() + static_cast<std::ptrdiff_t>(c.to));
      response.sendContentLength = c.sendLength;
      if (c.range) response.headers.emplace_back("Content-Range", *c.range);
      return response;
    });
    fs::create_directories(UpdatesFolder());
    pt::WriteFileBytes(UpdatesFolder() / "Setup.exe", Prefix(content, c.onDisk));
    const auto outcome = Download("Setup.exe", kSetupUri, c.requested);
    if (c.rejection) {
      EXPECT_EQ(Rejection(outcome), kDownloadFailed + *c.rejection);
      // Every rejected 206 in the table leaves the file byte for byte as it was before the call.
      EXPECT_EQ(pt::ReadFileBytes(UpdatesFolder() / "Setup.exe"), Prefix(content, c.onDisk));
    } else {
      EXPECT_EQ(Resolved(outcome), DownloadResult(c.bytes, c.total, c.completed));
      EXPECT_EQ(pt::ReadFileBytes(UpdatesFolder() / "Setup.exe"), Prefix(content, static_cast<size_t>(c.bytes)));
    }
  }
  // A body that goes on past its range is not the rest either; what came before it stays, a
  // part of the right file.
  server.Serve("/Setup.exe", [&](const pt::ServedRequest&) {
    pt::ServedResponse response;
    response.status = 206;
    response.body = std::vector<uint8_t>(content.begin() + 50000, content.end());
    response.sendContentLength = false;
    // Chunks of 1000 bytes make the overrun appear mid-stream, after part of the rest has already
    // been written.
    response.chunkSize = 1000;
    response.headers.emplace_back("Content-Range", "bytes 50000-89999/*");
    return response;
  });
  pt::WriteFileBytes(UpdatesFolder() / "Setup.exe", Prefix(content, 50000));
  EXPECT_EQ(Rejection(Download("Setup.exe", kSetupUri, 50000)), kDownloadFailed + kNotTheRest);
  const auto kept = pt::ReadFileBytes(UpdatesFolder() / "Setup.exe");
  // How much was written before the overrun was noticed depends on the reads, so only bounds are
  // checked. It is at least the kept 50000, at most the range's end of 90000, and every byte is
  // the right content.
  EXPECT_GE(kept.size(), 50000u);
  EXPECT_LE(kept.size(), 90000u);
  EXPECT_EQ(kept, Prefix(content, kept.size()));
}

TEST_F(AppUpdaterTest, TheBodyGoesIntoTheFileAsSentAndOnlyChunkedFramingIsTaken) {
  // The body is a gzip stream, and it must land on disk byte for byte, never inflated.
  const auto gzip = pt::GzipOf100000Zeros();
  // Written before every case so that a refused answer can be seen to leave it alone.
  const auto earlier = Bytes(4000, 5);  // a part from an earlier try
  const std::string kCoded = "El servidor mandó el archivo con una codificación de transferencia.";
  struct Case {
    const char* label;
    std::vector<std::string> transferEncoding;
    std::vector<std::pair<std::string, std::string>> headers;
    bool refused;
  } cases[] = {
      {"gzip", {"gzip"}, {}, true},
      {"gzip, then chunked", {"gzip, chunked"}, {}, true},
      {"deflate over two headers", {"deflate", "chunked"}, {}, true},
      {"chunked", {"chunked"}, {}, false},
      {"chunked in capitals", {"CHUNKED"}, {}, false},
      {"content that is gzip, kept as it is", {}, {{"Content-Encoding", "gzip"}}, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.label);
    server.Serve("/Setup.exe", [&](const pt::ServedRequest&) {
      pt::ServedResponse response;
      response.body = gzip;
      // 40-byte chunks make the chunked cases really arrive as many chunks.
      response.chunkSize = 40;
      response.transferEncoding = c.transferEncoding;
      response.headers = c.headers;
      return response;
    });
    fs::create_directories(UpdatesFolder());
    pt::WriteFileBytes(UpdatesFolder() / "Setup.exe", earlier);
    const auto outcome = Download("Setup.exe", kSetupUri);
    if (c.refused) {
      EXPECT_EQ(Rejection(outcome), kDownloadFailed + kCoded);
      EXPECT_EQ(pt::ReadFileBytes(UpdatesFolder() / "Setup.exe"), earlier);
    } else {
      // A chunked answer has no Content-Length, so its total is 0. Otherwise the total is the 132
      // bytes of the gzip body as sent, which is also what bytes reports in every accepted case.
      const int64_t total = c.transferEncoding.empty() ? 132 : 0;
      EXPECT_EQ(Resolved(outcome), DownloadResult(132, total, true));
      // The accepted restart replaced the 4000 earlier bytes with the 132 that were sent.
      EXPECT_TRUE(pt::ReadFileBytes(UpdatesFolder() / "Setup.exe") == gzip);
    }
  }
}

TEST_F(AppUpdaterTest, ARefusedStatusRejectsAndLeavesThePartialFileUntouched) {
  const auto partial = Bytes(4000);
  // Client and server errors, a redirect and a 204 all reject with their status number; the 301 is
  // not followed.
  for (int status : {404, 416, 500, 301, 204}) {
    SCOPED_TRACE(status);
    server.Serve("/Setup.exe", [status](const pt::ServedRequest&) {
      pt::ServedResponse response;
      response.status = status;
      if (status != 204) response.body = Bytes(10);
      return response;
    });
    fs::create_directories(UpdatesFolder());
    pt::WriteFileBytes(UpdatesFolder() / "Setup.exe", partial);
    // Each round resumes from the 4000 kept bytes, and the file stays untouched whatever status
    // comes back.
    EXPECT_EQ(Rejection(Download("Setup.exe", kSetupUri, 4000)),
              std::string(kDownloadFailed) + "El servidor contestó " + std::to_string(status));
    EXPECT_EQ(pt::ReadFileBytes(UpdatesFolder() / "Setup.exe"), partial);
  }
  // A ranged request at the end of the file gets 416 from a real server too.
  server.Serve("/Setup.exe", pt::ServeContent(partial));
  // The served content is now the 4000-byte part itself, so a resume from 4000 asks past its end.
  EXPECT_EQ(Rejection(Download("Setup.exe", kSetupUri, 4000)), std::string(kDownloadFailed) + "El servidor contestó 416");
  // A failure for a file that was not there leaves it empty.
  EXPECT_EQ(Rejection(Download("Otro.exe", L"https://updates.example/none")).rfind(kDownloadFailed, 0), 0u);
  EXPECT_EQ(pt::ReadFileBytes(UpdatesFolder() / "Otro.exe"), std::vector<uint8_t>{});
}

TEST_F(AppUpdaterTest, WithoutAContentLengthTheTotalIsZeroAndTheDownloadComplete) {
  // 3 MiB gives a single 2 MiB step between the start and final events, hence three events, each
  // with total 0.
  const auto content = Bytes(3 * 1024 * 1024);
  pt::ServedResponse shape;
  shape.sendContentLength = false;
  server.Serve("/Setup.exe", pt::ServeContent(content, true, shape));
  EXPECT_EQ(Resolved(Download("Setup.exe", kSetupUri)), DownloadResult(static_cast<int64_t>(content.size()), 0, true));
  for (auto& [bytes, total] : Progress()) EXPECT_EQ(total, 0);
  EXPECT_EQ(Progress().size(), 3u);
}

TEST_F(AppUpdaterTest, ACancelledDownloadKeepsWhatItWroteAndResumesFromThere) {
  // The 1 MiB body is held after 300000 bytes. The wait below needs the server stopped and all
  // 300000 bytes on disk before the test acts.
  const auto content = Bytes(1024 * 1024);
  pt::ServedResponse shape;
  shape.holdAfter = 300000;
  server.Serve("/Setup.exe", pt::ServeContent(content, true, shape));
  auto download = StartDownload("Setup.exe", kSetupUri);
  // The body is held and everything before the hold is on disk.
  ASSERT_TRUE(pt::AwaitNetwork([&] {
    return server.HeldBodies() == 1 && fs::exists(UpdatesFolder() / "Setup.exe") &&
           fs::file_size(UpdatesFolder() / "Setup.exe") == 300000;
  }));
  // Lets queued work drain, so that not done means the download really waits on the held body.
  pt::RunUntilIdle();
  EXPECT_FALSE(download->done);

  // A second download is refused at once while the first runs.
  EXPECT_EQ(Rejection(Download("Other.exe", kSetupUri)), "Ya hay una descarga en curso.");
  // Made once the first part is read, so it sees only reads started after cancel was asked.
  pt::HttpReadRecorder recorder;
  EXPECT_EQ(Resolved(Call("cancel")), JSValue(true));
  // The read that waits at the hold ends at once and no other is made: the download is over
  // while the server still holds the body.
  EXPECT_EQ(Rejection(Settle(download)), std::string(kDownloadFailed) + "La descarga se canceló.");
  EXPECT_TRUE(recorder.Reads().empty());
  server.ReleaseHeld();
  // Read after the release, to show that no byte of the rest of the body was written once the
  // download was cancelled.
  const auto onDisk = pt::ReadFileBytes(UpdatesFolder() / "Setup.exe");
  EXPECT_EQ(onDisk, Prefix(content, 300000));
  const auto total = static_cast<int64_t>(content.size());
  // The cancelled download's final event reports the kept size against the full total.
  EXPECT_EQ(Progress().back(), std::make_pair(static_cast<int64_t>(onDisk.size()), total));

  // JavaScript resumes with the size it is told.
  auto state = Resolved(Call("getDownloadState", {JSValue("Setup.exe")}));
  EXPECT_EQ(state["bytes"], JSValue(static_cast<int64_t>(onDisk.size())));
  server.Serve("/Setup.exe", pt::ServeContent(content));
  // state bytes arrives as a JavaScript number, and AsDouble feeds it back as the offset. That is
  // 300000 here, so the Range starts at bytes=300000-.
  EXPECT_EQ(Resolved(Download("Setup.exe", kSetupUri, state["bytes"].AsDouble())), DownloadResult(total, total, true));
  EXPECT_EQ(requests.Requests().back().Header(L"Range"), L"bytes=" + std::to_wstring(onDisk.size()) + L"-");
  EXPECT_EQ(pt::ReadFileBytes(UpdatesFolder() / "Setup.exe"), content);
  // Nothing runs any more.
  EXPECT_EQ(Resolved(Call("cancel")), JSValue(false));
}

namespace {

// Of the events and this call's answer, the answer is the last JavaScript received, and a
// progress event came just before it: JavaScript never hears of a download (or staging) again
// after its promise settled.
void ExpectSettledRightAfterItsLastProgress(const pt::RecordingJavaScriptSide& js,
                                            const pt::RecordingJavaScriptSide::PendingCall& call) {
  // An answer is logged as resolve:<id> or reject:<id>, with call.id from the pending call, and
  // each event as event:<name>.
  const std::string id = std::to_string(call.id);
  const std::string answer = (call.outcome.kind == Kind::Resolved ? "resolve:" : "reject:") + id;
  // Another call's answer (the "cancel" that ended it) travels apart and may come later.
  std::vector<std::string> arrivals;
  // Keeps every event, not only progress ones, so any event after the answer fails the check;
  // other calls' answers are dropped.
  for (auto& arrival : js.Arrivals())
    if (arrival.rfind("event:", 0) == 0 || arrival == answer) arrivals.push_back(arrival);
  // At least the last progress event and the answer must be there.
  ASSERT_GE(arrivals.size(), 2u);
  EXPECT_EQ(arrivals.back(), answer) << ::testing::PrintToString(arrivals);
  EXPECT_EQ(arrivals[arrivals.size() - 2], "event:appUpdateProgress") << ::testing::PrintToString(arrivals);
}

}  // namespace

TEST_F(AppUpdaterTest, TheFinalProgressArrivesBeforeTheDownloadSettles) {
  // 3 MiB is large enough to give a step event, so the final event is never the only one.
  const auto content = Bytes(3 * 1024 * 1024);
  const auto total = static_cast<int64_t>(content.size());
  {
    SCOPED_TRACE("completed");
    server.Serve("/Setup.exe", pt::ServeContent(content));
    auto download = StartDownload("Setup.exe", kSetupUri);
    EXPECT_EQ(Resolved(Settle(download)), DownloadResult(total, total, true));
    ExpectSettledRightAfterItsLastProgress(instance.Js(), *download);
    EXPECT_EQ(Progress().back(), std::make_pair(total, total));
  }
  {
    SCOPED_TRACE("cancelled");
    pt::ServedResponse shape;
    // Held after 100000 bytes; cancel and release both come before Settle, and the download still
    // rejects as cancelled.
    shape.holdAfter = 100000;
    server.Serve("/Again.exe", pt::ServeContent(content, true, shape));
    auto download = StartDownload("Again.exe", server.Url(L"/Again.exe"));
    // Cancelled once its body is being read.
    ASSERT_TRUE(pt::AwaitNetwork([&] {
      return server.HeldBodies() == 1 && fs::exists(UpdatesFolder() / "Again.exe") &&
             fs::file_size(UpdatesFolder() / "Again.exe") == 100000;
    }));
    EXPECT_EQ(Resolved(Call("cancel")), JSValue(true));
    server.ReleaseHeld();
    EXPECT_EQ(Rejection(Settle(download)), std::string(kDownloadFailed) + "La descarga se canceló.");
    ExpectSettledRightAfterItsLastProgress(instance.Js(), *download);
    // The final event's byte count equals what stayed on disk.
    EXPECT_EQ(Progress().back().first, static_cast<int64_t>(fs::file_size(UpdatesFolder() / "Again.exe")));
  }
}

TEST_F(AppUpdaterTest, AFileBeingDownloadedCannotBeRemovedButCanBeHashed) {
  const auto content = Bytes(600000);
  pt::ServedResponse shape;
  // When the server holds the body, 250000 of 600000 bytes are written and the download's stream
  // is still open.
  shape.holdAfter = 250000;
  server.Serve("/Setup.exe", pt::ServeContent(content, true, shape));
  auto download = StartDownload("Setup.exe", kSetupUri);
  ASSERT_TRUE(pt::AwaitNetwork([&] {
    return server.HeldBodies() == 1 && fs::exists(UpdatesFolder() / "Setup.exe") &&
           fs::file_size(UpdatesFolder() / "Setup.exe") == 250000;
  }));
  // The download's stream is open for writing: the file is shared for reading only.
  EXPECT_EQ(Resolved(Call("removeFile", {JSValue("Setup.exe")})), JSValue(false));
  // removeFile resolves false rather than rejecting, and the partial file stays.
  EXPECT_TRUE(fs::exists(UpdatesFolder() / "Setup.exe"));
  const auto part = Prefix(content, 250000);
  // The expected digest covers the 250000 bytes written so far. It is computed here with the
  // platform's SHA-256 and hex-encoded the same way hashFile answers.
  auto hash = HashAlgorithmProvider::OpenAlgorithm(HashAlgorithmNames::Sha256()).CreateHash();
  hash.Append(CryptographicBuffer::CreateFromByteArray(part));
  EXPECT_EQ(Resolved(Call("hashFile", {JSValue("Setup.exe")})),
            JSValue(to_string(CryptographicBuffer::EncodeToHexString(hash.GetValueAndReset()))));
  server.ReleaseHeld();
  const auto total = static_cast<int64_t>(content.size());
  EXPECT_EQ(Resolved(Settle(download)), DownloadResult(total, total, true));
  EXPECT_EQ(pt::ReadFileBytes(UpdatesFolder() / "Setup.exe"), content);
  // Closed, the file can go.
  EXPECT_EQ(Resolved(Call("removeFile", {JSValue("Setup.exe")})), JSValue(true));
}

TEST_F(AppUpdaterTest, ABrokenConnectionRejectsKeepsThePartAndFreesTheDownloadSlot) {
  const auto content = Bytes(500000);
  pt::ServedResponse shape;
  // The connection is cut after 200000 of the 500000 bytes.
  shape.dropAfter = 200000;
  server.Serve("/Setup.exe", pt::ServeContent(content, true, shape));
  auto message = Rejection(Download("Setup.exe", kSetupUri));
  // Only the prefix is fixed; the rest is the network layer's error text.
  EXPECT_EQ(message.rfind(kDownloadFailed, 0), 0u) << message;
  EXPECT_EQ(pt::ReadFileBytes(UpdatesFolder() / "Setup.exe"), Prefix(content, 200000));

  server.Serve("/Setup.exe", pt::ServeContent(content));
  // A resume from 200000 is accepted at once, which shows the failure freed the download slot.
  EXPECT_EQ(Resolved(Download("Setup.exe", kSetupUri, 200000))["completed"], JSValue(true));
  EXPECT_EQ(pt::ReadFileBytes(UpdatesFolder() / "Setup.exe"), content);
}

// A named pipe in the update file's place is no file: the download fails at once, without
// waiting for a reader, and frees its slot, so once the pipe is gone the file downloads.
TEST_F(AppUpdaterTest, ANamedPipeInTheFilesPlaceFailsTheDownloadAtOnceAndFreesTheSlot) {
  const auto content = Bytes(300000);
  server.Serve("/Setup.exe", pt::ServeContent(content));
  const fs::path pipe = UpdatesFolder() / "Setup.exe";
  fs::create_directories(UpdatesFolder());
  // Makes a named pipe at the update file's own path, owner read and write only.
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  {
    pt::WaitBound bound("a download into a named pipe");
    // The error text after the prefix is the platform's "Access is denied." message.
    EXPECT_EQ(Rejection(Download("Setup.exe", kSetupUri)), std::string(kDownloadFailed) + "Access is denied.");
    EXPECT_EQ(Resolved(Call("cancel")), JSValue(false));  // nothing runs any more
    EXPECT_EQ(Rejection(Call("hashFile", {JSValue("Setup.exe")})).rfind("No se pudo calcular la suma del archivo: ", 0), 0u);
  }
  // The failed download left the pipe in place as a pipe; removeFile then deletes it and resolves
  // true.
  EXPECT_EQ(fs::symlink_status(pipe).type(), fs::file_type::fifo);
  EXPECT_EQ(Resolved(Call("removeFile", {JSValue("Setup.exe")})), JSValue(true));
  // With a plain file possible again, all 300000 bytes download.
  EXPECT_EQ(Resolved(Download("Setup.exe", kSetupUri)), DownloadResult(300000, 300000, true));
  EXPECT_EQ(pt::ReadFileBytes(pipe), content);
}

// With nothing running, cancel resolves false rather than rejecting.
TEST_F(AppUpdaterTest, CancelWithNothingRunningResolvesFalse) { EXPECT_EQ(Resolved(Call("cancel")), JSValue(false)); }

// ---- servers that stall or answer impossibly ----

namespace {

// A server that keeps the connection open and sends nothing more: after the headers and
// 100 000 of 1 000 000 bytes, or before any header (after the TLS handshake and the request).
struct AppUpdaterStallTest : AppUpdaterTest {
  // The 60 s silence limit runs on this clock, so the tests move it by hand and nothing times out
  // on its own.
  pt::ManualClock clock;
  const std::vector<uint8_t> content = Bytes(1'000'000);

  struct Stall {
    const char* label;
    bool beforeHeaders;
    size_t onDisk;  // what the download has written when the server stalls
  };
  // onDisk is also what StartStalled waits to see on disk. It is 0 for the stall before the
  // headers, where the file exists but nothing has been written to it.
  static constexpr Stall kStalls[] = {{"the body stalls after 100 000 bytes", false, 100'000},
                                      {"no headers after the handshake", true, 0}};

  // Starts a download that the server stalls and returns once the download waits on it.
  std::shared_ptr<pt::RecordingJavaScriptSide::PendingCall> StartStalled(const Stall& stall) {
    // Uses EXPECT rather than ASSERT because the gtest ASSERT macros can only be used in functions
    // that return void.
    pt::ServedResponse shape;
    if (stall.beforeHeaders) {
      shape.holdBeforeHeaders = true;
    } else {
      shape.holdAfter = stall.onDisk;
    }
    server.Serve("/Setup.exe", pt::ServeContent(content, true, shape));
    auto download = StartDownload("Setup.exe", kSetupUri);
    const fs::path file = UpdatesFolder() / "Setup.exe";
    EXPECT_TRUE(pt::AwaitNetwork([&] {
      return server.HeldBodies() == 1 && fs::exists(file) && fs::file_size(file) == stall.onDisk;
    }));
    // Not done after the queue has drained means the download is waiting on the stalled server.
    pt::RunUntilIdle();
    EXPECT_FALSE(download->done);
    return download;
  }

  // The server lets the stalled body go (to a client that has gone); the file resumes from
  // what is on disk to the whole content.
  void ResumesAfterwards(size_t onDisk) {
    // The old body is released first, ending its connection. The server then serves the whole
    // content with ranges, and the download resumes from onDisk.
    server.ReleaseHeld();
    server.Serve("/Setup.exe", pt::ServeContent(content));
    const auto total = static_cast<int64_t>(content.size());
    EXPECT_EQ(Resolved(Download("Setup.exe", kSetupUri, static_cast<double>(onDisk))), DownloadResult(total, total, true));
    EXPECT_EQ(pt::ReadFileBytes(UpdatesFolder() / "Setup.exe"), content);
  }
};

// Loads a second instance of the app's modules beside the running one and unloads it again, then
// hands the JavaScript side back to `js`. False when it did not load.
bool AnotherInstanceComesAndGoes(const std::shared_ptr<pt::RecordingJavaScriptSide>& js) {
  // The new side is installed before loading, so the second instance binds to it. js is put back
  // after the unload, so later calls reach the test's instance again. IsLoaded is read before the
  // unload.
  auto otherJs = std::make_shared<pt::RecordingJavaScriptSide>();
  pt::SetJavaScriptSide(otherJs);
  ReactNativeHost other;
  pt::LoadTestInstance(other, {std::make_shared<quorvel::CompReactPackageProvider>()});
  const bool loaded = otherJs->IsLoaded();
  other.UnloadInstance();
  pt::RunUntilIdle();
  pt::SetJavaScriptSide(js);
  return loaded;
}

}  // namespace

TEST_F(AppUpdaterStallTest, ADownloadThatReceivesNothingFor60SecondsFailsAsTimedOut) {
  // Both stalls time out the same way: 59 s of silence leave the download running, and the 60th
  // second ends it.
  for (auto& stall : kStalls) {
    SCOPED_TRACE(stall.label);
    // Removed so that each stall starts a fresh download from zero.
    fs::remove(UpdatesFolder() / "Setup.exe");
    auto download = StartStalled(stall);
    clock.Advance(std::chrono::seconds(59));
    EXPECT_FALSE(download->done);
    clock.Advance(std::chrono::seconds(1));
    ASSERT_TRUE(download->done);
    EXPECT_EQ(Rejection(download->outcome), std::string(kDownloadFailed) + "The operation timed out");
    // The timeout keeps what was written: 100000 bytes for the body stall, an empty file for the
    // stall before the headers.
    EXPECT_EQ(pt::ReadFileBytes(UpdatesFolder() / "Setup.exe"), Prefix(content, stall.onDisk));
    // The slot is free again.
    ResumesAfterwards(stall.onDisk);
  }
}

TEST_F(AppUpdaterStallTest, CancelEndsAWaitTheServerNeverEnds) {
  for (auto& stall : kStalls) {
    SCOPED_TRACE(stall.label);
    fs::remove(UpdatesFolder() / "Setup.exe");
    // Events accumulate across the loop; only this round's events are compared below.
    const size_t eventsBefore = Progress().size();
    auto download = StartStalled(stall);
    EXPECT_EQ(Resolved(Call("cancel")), JSValue(true));
    // Settled with the clock standing still and the server still holding its answer.
    pt::RunUntilIdle();
    ASSERT_TRUE(download->done);
    EXPECT_EQ(Rejection(download->outcome), std::string(kDownloadFailed) + "La descarga se canceló.");
    EXPECT_EQ(pt::ReadFileBytes(UpdatesFolder() / "Setup.exe"), Prefix(content, stall.onDisk));
    // A body that had begun ends with its final event after its first; a send never answered
    // has only the final one, with no total yet.
    auto progress = Progress();
    progress.erase(progress.begin(), progress.begin() + static_cast<std::ptrdiff_t>(eventsBefore));
    if (stall.beforeHeaders) {
      ASSERT_EQ(progress.size(), 1u);
      EXPECT_EQ(progress.back(), std::make_pair(int64_t{0}, int64_t{0}));
    } else {
      ASSERT_EQ(progress.size(), 2u);
      EXPECT_EQ(progress.back(), std::make_pair(int64_t{100'000}, int64_t{1'000'000}));
    }
    // The cancelled download freed the slot, so a second cancel finds nothing to end.
    EXPECT_EQ(Resolved(Call("cancel")), JSValue(false));
    ResumesAfterwards(stall.onDisk);
  }
}

TEST_F(AppUpdaterStallTest, TheInstanceUnloadingStopsItsDownloadAtOnceAndKeepsTheFile) {
  for (auto& stall : kStalls) {
    SCOPED_TRACE(stall.label);
    fs::remove(UpdatesFolder() / "Setup.exe");
    auto download = StartStalled(stall);
    // The session ends (here the instance loads again after, as a reload does): settled with
    // the clock standing still and the server still holding its answer.
    instance.Host().ReloadInstance();
    pt::RunUntilIdle();
    ASSERT_TRUE(download->done);
    // Unloading ends the download with the same message as cancel.
    EXPECT_EQ(Rejection(download->outcome), std::string(kDownloadFailed) + "La descarga se canceló.");
    EXPECT_EQ(pt::ReadFileBytes(UpdatesFolder() / "Setup.exe"), Prefix(content, stall.onDisk));
    // The download slot is free for the new instance, which resumes from what was kept.
    EXPECT_EQ(Resolved(Call("cancel")), JSValue(false));
    ResumesAfterwards(stall.onDisk);
  }
}

TEST_F(AppUpdaterStallTest, AnotherInstanceUnloadingLeavesTheDownloadRunning) {
  // The test's JavaScript side, handed back once the other instance has come and gone.
  auto js = std::shared_ptr<pt::RecordingJavaScriptSide>(&instance.Js(), [](auto*) {});
  for (auto& stall : kStalls) {
    SCOPED_TRACE(stall.label);
    fs::remove(UpdatesFolder() / "Setup.exe");
    auto download = StartStalled(stall);
    // A second instance of the app's modules, with an updater of its own that started nothing.
    ASSERT_TRUE(AnotherInstanceComesAndGoes(js));
    // Prints the outcome if the other instance's unload did settle the download.
    EXPECT_FALSE(download->done) << ToJson(download->outcome.value);
    // The server goes on: the download takes the rest of the file.
    server.ReleaseHeld();
    const auto total = static_cast<int64_t>(content.size());
    // Released after the other instance left, the held body completes the download from its
    // stalled point to the full 1000000 bytes.
    EXPECT_EQ(Resolved(Settle(download)), DownloadResult(total, total, true));
    EXPECT_EQ(pt::ReadFileBytes(UpdatesFolder() / "Setup.exe"), content);
  }
}

TEST_F(AppUpdaterStallTest, ACancelWhileTheSendWaitsStillEndsWithTheFilesSize) {
  // 4 000 bytes from an earlier try are on disk; the server holds its answer before the headers.
  // Whatever offset was asked, the file is as it was until an answer comes, and the final event
  // says what it holds.
  struct Case {
    const char* label;
    double requested;
    // The Range header the request must carry: an offset within the file is sent as asked, and 0
    // sends none.
    std::optional<std::string> range;
  } cases[] = {
      {"resumed from the file's end", 4000, "bytes=4000-"},
      {"asked from the start", 0, std::nullopt},
      {"asked from within the file", 1500, "bytes=1500-"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::create_directories(UpdatesFolder());
    // Restores the 4000-byte part each round; the cancelled rounds must leave it exactly so.
    pt::WriteFileBytes(UpdatesFolder() / "Setup.exe", Prefix(content, 4000));
    pt::ServedResponse shape;
    shape.holdBeforeHeaders = true;
    server.Serve("/Setup.exe", pt::ServeContent(content, true, shape));
    const size_t eventsBefore = Progress().size();
    // Held answers are not released between rounds, so the count grows and the wait compares
    // against this round's start.
    const int heldBefore = server.HeldBodies();
    auto download = StartDownload("Setup.exe", kSetupUri, c.requested);
    ASSERT_TRUE(pt::AwaitNetwork([&] { return server.HeldBodies() == heldBefore + 1; }));
    pt::RunUntilIdle();
    ASSERT_FALSE(download->done);
    // The request went out with the asked offset even for 0 and 1500, while the file still held
    // 4000 bytes.
    EXPECT_EQ(server.Requests().back().Header("Range"), c.range);

    EXPECT_EQ(Resolved(Call("cancel")), JSValue(true));
    EXPECT_EQ(Rejection(Settle(download)), std::string(kDownloadFailed) + "La descarga se canceló.");
    // One event, the final one, just before the rejection: the file's size, and no total yet.
    ExpectSettledRightAfterItsLastProgress(instance.Js(), *download);
    auto progress = Progress();
    progress.erase(progress.begin(), progress.begin() + static_cast<std::ptrdiff_t>(eventsBefore));
    // Even for offsets 0 and 1500 the event reports 4000 bytes, because the file is not cut until
    // an answer comes.
    EXPECT_EQ(progress, (std::vector<std::pair<int64_t, int64_t>>{{4000, 0}}));
    EXPECT_EQ(pt::ReadFileBytes(UpdatesFolder() / "Setup.exe"), Prefix(content, 4000));
  }
  // Each round's held answer is still waiting; this releases them and finishes the file from 4000.
  ResumesAfterwards(4000);
}

TEST_F(AppUpdaterStallTest, ASendThatFailsGivesNoProgressAtAll) {
  // Both failures below happen before any answer headers, and neither sends a progress event,
  // unlike a cancel at the same point.
  fs::create_directories(UpdatesFolder());
  pt::WriteFileBytes(UpdatesFolder() / "Setup.exe", Prefix(content, 4000));
  {
    SCOPED_TRACE("nothing received for 60 s");
    pt::ServedResponse shape;
    shape.holdBeforeHeaders = true;
    server.Serve("/Setup.exe", pt::ServeContent(content, true, shape));
    auto download = StartDownload("Setup.exe", kSetupUri, 4000);
    ASSERT_TRUE(pt::AwaitNetwork([&] { return server.HeldBodies() == 1; }));
    // 60 s on the manual clock with nothing received ends the waiting send.
    clock.Advance(std::chrono::seconds(60));
    EXPECT_EQ(Rejection(Settle(download)), std::string(kDownloadFailed) + "The operation timed out");
    server.ReleaseHeld();
  }
  {
    SCOPED_TRACE("nobody listening");
    // The server is destroyed when its block ends, so its address has nobody listening.
    std::wstring closed;
    {
      pt::LoopbackServer gone;
      closed = gone.Url(L"/Setup.exe");
    }
    const auto message = Rejection(Download("Setup.exe", closed, 4000));
    EXPECT_EQ(message.rfind(kDownloadFailed, 0), 0u) << message;
  }
  EXPECT_TRUE(Progress().empty());
  EXPECT_EQ(pt::ReadFileBytes(UpdatesFolder() / "Setup.exe"), Prefix(content, 4000));
}

// ---- one download right after another ----

namespace {

// Holds the next download to end, once armed, in the moment right after it freed the download
// slot, until the test lets it go. Set once per test program run: every download passes the
// hook, and only an armed one stops there.
class DownloadEndHold {
 public:
  // The hook holds its own shared_ptr copy of the state, so it stays valid after this object is
  // gone. exchange reads and clears armed in one step, so only the first download to pass after
  // Arm stops. The wait releases the mutex while blocked, so AwaitReached and LetGo can take it.
  DownloadEndHold() {
    quorvel::DownloadFreedHook = [state = state_] {
      std::unique_lock lock(state->mutex);
      if (!std::exchange(state->armed, false)) return;
      state->reached = true;
      state->changed.notify_all();
      state->changed.wait(lock, [&] { return state->letGo; });
    };
  }
  // Resets reached and letGo too, so a previous round's release cannot let the next armed download
  // straight through.
  void Arm() {
    std::lock_guard lock(state_->mutex);
    state_->armed = true;
    state_->reached = state_->letGo = false;
  }
  // Waits, bounded, for the armed download to stop at the hook: its end runs on the pool.
  bool AwaitReached() {
    // Returns false if 60 s pass without the armed download reaching the hook.
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, std::chrono::seconds(60), [&] { return state_->reached; });
  }
  void LetGo() {
    std::lock_guard lock(state_->mutex);
    state_->letGo = true;
    state_->changed.notify_all();
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    bool armed = false, reached = false, letGo = false;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace

TEST_F(AppUpdaterStallTest, ADownloadThatJustEndedLeavesTheNextOneItsSendAndItsCancel) {
  // Three endings of the first download are each paired with a next download that is cancelled
  // either before it sends or while its send waits. Each round checks that the first one's end,
  // running after it freed the slot, leaves the next download's send and cancel intact.
  DownloadEndHold hold;
  server.Serve("/Done.exe", pt::ServeContent(Bytes(1000)));
  pt::ServedResponse heldBody;
  heldBody.holdAfter = 500;
  // The held body stops after 500 of 1000 bytes, so that ending is a cancel inside the body.
  server.Serve("/Held.exe", pt::ServeContent(Bytes(1000), true, heldBody));
  // "/Missing.exe" is not served: 404. The next download's answer waits before its headers.
  pt::ServedResponse stalled;
  stalled.holdBeforeHeaders = true;
  // Setup.exe is the next download: its answer never gets past the headers, so only a cancel can
  // end it.
  server.Serve("/Setup.exe", pt::ServeContent(content, true, stalled));
  struct Ending {
    const char* label;
    const wchar_t* path;
    Kind outcome;
  } endings[] = {{"completed", L"/Done.exe", Kind::Resolved},
                 {"refused", L"/Missing.exe", Kind::Rejected},
                 {"cancelled in its body", L"/Held.exe", Kind::Rejected}};
  for (auto& ending : endings) {
    for (bool cancelBeforeItSends : {false, true}) {
      SCOPED_TRACE(std::string(ending.label) + (cancelBeforeItSends ? ", the next cancelled before it sends"
                                                                     : ", the next cancelled while its send waits"));
      // Removed so each round starts the first download afresh.
      fs::remove(UpdatesFolder() / "First.exe");
      hold.Arm();
      auto first = StartDownload("First.exe", server.Url(ending.path));
      if (std::wstring(ending.path) == L"/Held.exe") {
        // For the held body, the first download is cancelled once the server holds it, and that
        // cancel's answer comes before the hook is reached.
        ASSERT_TRUE(pt::AwaitNetwork([&] { return server.HeldBodies() == 1; }));
        EXPECT_TRUE(instance.Js().AwaitAnswer(Start("cancel")));
      }
      // The hook has run: the first download freed the slot but has not settled yet.
      ASSERT_TRUE(hold.AwaitReached());

      // The first download has freed the slot but not yet settled: the next one is accepted.
      std::shared_ptr<pt::RecordingJavaScriptSide::PendingCall> next;
      if (cancelBeforeItSends) {
        // Pool work waits until the test runs until idle, so the next download is cancelled
        // before it reaches its send, and the first one runs its end meanwhile.
        pt::ThreadPoolNewestFirst poolWaits;
        next = StartDownload("Setup.exe", kSetupUri);
        auto cancel = Start("cancel");
        // Answered while the first download is still stopped at the hook, and true: this cancel
        // found the next download.
        ASSERT_TRUE(instance.Js().AwaitAnswer(cancel));
        EXPECT_EQ(Resolved(cancel->outcome), JSValue(true));
        hold.LetGo();
        pt::RunUntilIdle();
      } else {
        // As in the other held-before-headers tests, the held count grows across rounds.
        const int heldBefore = server.HeldBodies();
        next = StartDownload("Setup.exe", kSetupUri);
        ASSERT_TRUE(pt::AwaitNetwork([&] { return server.HeldBodies() == heldBefore + 1; }));
        hold.LetGo();
        pt::RunUntilIdle();
        // After LetGo the first download has settled, while the next one still waits on its send.
        ASSERT_TRUE(first->done);
        ASSERT_FALSE(next->done);
        EXPECT_EQ(Resolved(Call("cancel")), JSValue(true));
        pt::RunUntilIdle();
      }
      ASSERT_TRUE(first->done);
      EXPECT_EQ(first->outcome.kind, ending.outcome);
      // The cancel ended the next download with the clock standing still.
      ASSERT_TRUE(next->done);
      EXPECT_EQ(Rejection(next->outcome), std::string(kDownloadFailed) + "La descarga se canceló.");
      EXPECT_EQ(Resolved(Call("cancel")), JSValue(false));
      // Lets the next download's held answer go before the following round starts.
      server.ReleaseHeld();
      pt::RunUntilIdle();
    }
  }
}

TEST_F(AppUpdaterTest, AnImpossibleLengthIsABadAnswerNeverACompletedDownload) {
  // 11 bytes; the resume offset is also where the served body starts. The server writes the
  // Content-Length header itself, so any text can be sent.
  const auto content = Bytes(11);
  const std::string kInvalid = "The server returned an invalid or unrecognized response";
  const std::string kImpossible = "El servidor contestó un tamaño imposible.";
  // Lengths that do not fit a signed 64-bit count fail in the HTTP layer. Lengths that fit but
  // push offset plus length past 2^63 - 1 get the module's own message: 6 + (2^63 - 1) and 6 +
  // (2^63 - 6) = 2^63 both overflow.
  struct Case {
    const char* label;
    std::string length;  // the Content-Length sent
    size_t onDisk;       // the resume offset too
    std::string message;
    size_t fileBytes = 0;  // of the content on disk, when more than the offset
  } cases[] = {
      {"2^64 - 1 from the start", "18446744073709551615", 0, kInvalid},
      {"2^64 - 1 from the start over a complete file", "18446744073709551615", 0, kInvalid, 11},
      {"2^64 - 1 after 6 bytes", "18446744073709551615", 6, kInvalid},
      {"2^63 from the start", "9223372036854775808", 0, kInvalid},
      {"a negative length", "-1", 6, kInvalid},
      {"2^63 - 1 after 6 bytes: the total passes 2^63 - 1", "9223372036854775807", 6, kImpossible},
      {"2^63 - 6 after 6 bytes", "9223372036854775802", 6, kImpossible},
      {"2^63 - 1 after 6 bytes of a complete file", "9223372036854775807", 6, kImpossible, 11},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.label);
    server.Serve("/Setup.exe", [&](const pt::ServedRequest& request) {
      pt::ServedResponse response;
      // A ranged request gets a 206 with a Content-Range over the rest, so only the length is
      // wrong in each case.
      response.status = request.Header("Range") ? 206 : 200;
      response.body = std::vector<uint8_t>(content.begin() + static_cast<std::ptrdiff_t>(c.onDisk), content.end());
      if (c.onDisk) response.headers.emplace_back("Content-Range", "bytes " + std::to_string(c.onDisk) + "-10/11");
      response.sendContentLength = false;
      response.headers.emplace_back("Content-Length", c.length);
      return response;
    });
    fs::create_directories(UpdatesFolder());
    // The file holds the offset's bytes or, in the complete-file cases, all 11. A resume from 6
    // over 11 bytes still leaves all 11, because the file is not cut for a refused answer.
    const auto onDisk = Prefix(content, std::max(c.onDisk, c.fileBytes));
    pt::WriteFileBytes(UpdatesFolder() / "Setup.exe", onDisk);
    const size_t eventsBefore = Progress().size();
    EXPECT_EQ(Rejection(Download("Setup.exe", kSetupUri, static_cast<double>(c.onDisk))), kDownloadFailed + c.message);
    EXPECT_EQ(pt::ReadFileBytes(UpdatesFolder() / "Setup.exe"), onDisk);
    // A refused length sends no progress event, not even the start event.
    EXPECT_EQ(Progress().size(), eventsBefore);
  }
  // The largest total that fits is a real answer (the server then sends far less and closes).
  server.Serve("/Setup.exe", [&](const pt::ServedRequest&) {
    pt::ServedResponse response;
    response.status = 206;
    response.body = std::vector<uint8_t>(content.begin() + 6, content.end());
    // 6 + 9223372036854775801 = 9223372036854775807, exactly the largest int64, so this total is
    // accepted.
    response.headers.emplace_back("Content-Range", "bytes 6-9223372036854775806/9223372036854775807");
    response.sendContentLength = false;
    response.headers.emplace_back("Content-Length", "9223372036854775801");
    return response;
  });
  // Only 5 bytes follow before the server closes, so the download rejects, but only after its
  // first event.
  const auto message = Rejection(Download("Setup.exe", kSetupUri, 6));
  EXPECT_EQ(message.rfind(kDownloadFailed, 0), 0u);
  // The first event shows the resumed 6 bytes and the largest possible total.
  EXPECT_EQ(Progress().front(), std::make_pair(int64_t{6}, std::numeric_limits<int64_t>::max()));
}

// ---- the updates folder ----

TEST_F(AppUpdaterTest, WithoutPackageIdentityFilesGoToTheTemporaryFolder) {
  // Without identity the updates folder is tmp/updates under the temporary folder the fixture
  // prepared.
  pt::SetPackageIdentity(std::nullopt);
  const auto content = Bytes(1000);
  server.Serve("/Setup.exe", pt::ServeContent(content));
  EXPECT_EQ(Resolved(Download("Setup.exe", kSetupUri))["bytes"], JSValue(1000));
  const fs::path file = files.Root() / "tmp" / "updates" / "Setup.exe";
  EXPECT_EQ(pt::ReadFileBytes(file), content);
  auto state = Resolved(Call("getDownloadState", {JSValue("Setup.exe")}));
  EXPECT_EQ(state["path"], JSValue(pt::WindowsPath(file)));

  // With no temporary folder, every method that needs the folder rejects with the same text,
  // except removeFile, which resolves false.
  pt::FailTemporaryFolder(true);
  const std::string noFolder = "Sin carpeta donde guardar la descarga.";
  EXPECT_EQ(Rejection(Download("Setup.exe", kSetupUri)), kDownloadFailed + noFolder);
  EXPECT_EQ(Rejection(Call("getDownloadState", {JSValue("Setup.exe")})), "No se pudo leer lo que había bajado: " + noFolder);
  EXPECT_EQ(Rejection(Call("hashFile", {JSValue("Setup.exe")})), "No se pudo calcular la suma del archivo: " + noFolder);
  EXPECT_EQ(Resolved(Call("removeFile", {JSValue("Setup.exe")})), JSValue(false));
  // The failed download took the slot only while it ran.
  pt::FailTemporaryFolder(false);
  EXPECT_EQ(Resolved(Download("Setup.exe", kSetupUri))["completed"], JSValue(true));
}

TEST_F(AppUpdaterTest, ALinkOrAFileWithAnotherNameInTheUpdatesFolderIsRefusedByEveryMethod) {
  // Each case plants a symbolic link or a second hard link at the update's name and checks that no
  // method follows it or writes through it.
  const std::string kLinked = "El archivo de la actualización es un enlace, no un archivo propio.";
  const fs::path victim = files.Root() / "victim" / "notes.txt";
  const fs::path ghost = files.Root() / "victim" / "planted.txt";
  fs::create_directories(victim.parent_path());
  pt::WriteFileBytes(victim, Bytes(64, 1));
  const auto content = Bytes(1000);
  server.Serve("/Setup.exe", pt::ServeContent(content));
  enum class Plant { Link, HardLink };
  struct Case {
    const char* name;
    bool packaged;
    Plant plant;
    fs::path target;
  } cases[] = {
      {"packaged, a link to another file", true, Plant::Link, victim},
      {"packaged, a link to a file not made yet", true, Plant::Link, ghost},
      {"packaged, a link to a shell", true, Plant::Link, "/bin/sh"},
      {"packaged, a second name of another file", true, Plant::HardLink, victim},
      {"in the temporary folder, a link to another file", false, Plant::Link, victim},
      {"in the temporary folder, a link to a file not made yet", false, Plant::Link, ghost},
      {"in the temporary folder, a second name of another file", false, Plant::HardLink, victim},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Identity is switched per case, so both the packaged folder and tmp/updates are checked.
    pt::SetPackageIdentity(c.packaged ? std::optional<std::wstring>(L"Quorvel.Pos") : std::nullopt);
    const fs::path folder = c.packaged ? UpdatesFolder() : files.Root() / "tmp" / "updates";
    fs::create_directories(folder);
    if (c.plant == Plant::Link) {
      fs::create_symlink(c.target, folder / "Setup.exe");
    } else {
      fs::create_hard_link(c.target, folder / "Setup.exe");
    }
    // No refused call may reach the server, so the count is taken here.
    const size_t requestsBefore = server.Requests().size();

    // The second spelling shows that the case-insensitive lookup finds the planted name and still
    // refuses it.
    for (const char* name : {"Setup.exe", "setup.EXE"}) {
      SCOPED_TRACE(name);
      EXPECT_EQ(Rejection(Download(name, kSetupUri)), kDownloadFailed + kLinked);
      EXPECT_EQ(Rejection(Download(name, kSetupUri, 10)), kDownloadFailed + kLinked);
      EXPECT_EQ(Rejection(Call("hashFile", {JSValue(name)})), "No se pudo calcular la suma del archivo: " + kLinked);
      EXPECT_EQ(Rejection(Call("getDownloadState", {JSValue(name)})), "No se pudo leer lo que había bajado: " + kLinked);
      // install rejects with the not-on-the-computer text rather than the link one, and runs
      // nothing.
      EXPECT_EQ(Rejection(Call("install", {JSValue(name)})), "El archivo de la actualización no está en el equipo.");
      EXPECT_EQ(Resolved(Call("removeFile", {JSValue(name)})), JSValue(false));
    }
    EXPECT_TRUE(pt::ShellExecutions().empty());
    EXPECT_EQ(pt::ReadFileBytes(victim), Bytes(64, 1));
    EXPECT_FALSE(fs::exists(ghost));
    EXPECT_EQ(server.Requests().size(), requestsBefore);
    // The planted name is still there: either a symlink, or a hard link that leaves the victim
    // with two names.
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(folder / "Setup.exe")) || fs::hard_link_count(victim) == 2);

    // Once the name is the folder's own again, a download makes it a file.
    fs::remove(folder / "Setup.exe");
    EXPECT_EQ(Resolved(Download("Setup.exe", kSetupUri))["completed"], JSValue(true));
    EXPECT_EQ(pt::ReadFileBytes(folder / "Setup.exe"), content);
    // The victim has one name again, so the downloaded Setup.exe is a file of its own and not
    // another name of it.
    EXPECT_EQ(fs::hard_link_count(victim), 1u);
    fs::remove(folder / "Setup.exe");
  }
}

TEST_F(AppUpdaterTest, UpdateNamesFindTheFileWithoutRegardToCaseAsInAWindowsFolder) {
  // The file is made as Setup.exe and then named in other cases throughout.
  const auto content = Bytes(300000);
  server.Serve("/Setup.exe", pt::ServeContent(content));
  const auto total = static_cast<int64_t>(content.size());
  fs::create_directories(UpdatesFolder());
  pt::WriteFileBytes(UpdatesFolder() / "Setup.exe", Prefix(content, 1000));
  // A resume under another case continues the file that is there.
  EXPECT_EQ(Resolved(Download("SETUP.exe", kSetupUri, 1000)), DownloadResult(total, total, true));
  EXPECT_EQ(requests.Requests().back().Header(L"Range"), L"bytes=1000-");
  const fs::path file = UpdatesFolder() / "Setup.exe";
  EXPECT_EQ(pt::ReadFileBytes(file), content);

  auto hash = HashAlgorithmProvider::OpenAlgorithm(HashAlgorithmNames::Sha256()).CreateHash();
  hash.Append(CryptographicBuffer::CreateFromByteArray(content));
  const JSValue digest(to_string(CryptographicBuffer::EncodeToHexString(hash.GetValueAndReset())));
  // Every spelling gives the same path and the same digest of the whole content.
  for (const char* name : {"setup.exe", "SETUP.EXE", "Setup.exe"}) {
    SCOPED_TRACE(name);
    // The file keeps the name it was made with.
    EXPECT_EQ(Resolved(Call("getDownloadState", {JSValue(name)})),
              JSValue(JSValueObject{{"name", JSValue(name)}, {"path", JSValue(pt::WindowsPath(file))}, {"bytes", JSValue(total)}}));
    EXPECT_EQ(Resolved(Call("hashFile", {JSValue(name)})), digest);
  }
  // One file all along.
  std::set<std::string> names;
  // filename() gives names as stored, so a second file differing only in case would show up here.
  for (auto& entry : fs::directory_iterator(UpdatesFolder())) names.insert(entry.path().filename().string());
  EXPECT_EQ(names, std::set<std::string>{"Setup.exe"});
  EXPECT_EQ(Resolved(Call("removeFile", {JSValue("setup.EXE")})), JSValue(true));
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(AppUpdaterTest, WithoutPackageIdentityATemporaryFolderOthersCouldChangeIsNotUsed) {
  // Each case changes the temporary folder so that someone other than the user could place files
  // in it, read it, or reach it through a link. The module must then refuse the folder outright
  // and leave alone the installer planted in it and in its link target.
  pt::SetPackageIdentity(std::nullopt);
  const fs::path tmp = files.Root() / "tmp";
  const fs::path realTmp = files.Root() / "own-tmp";
  const auto planted = Bytes(50, 3);  // an installer someone else put there
  server.Serve("/Setup.exe", pt::ServeContent(Bytes(100)));
  struct Case {
    const char* name;
    std::function<void()> make;
  };
  std::vector<Case> cases = {
      {"another user's", [] { pt::SetTemporaryFolderOwner(geteuid() + 1); }},
      {"written by everyone", [&] { fs::permissions(tmp, static_cast<fs::perms>(0777)); }},
      {"written by everyone, sticky as /tmp", [&] { fs::permissions(tmp, static_cast<fs::perms>(01777)); }},
      {"written by its group", [&] { fs::permissions(tmp, static_cast<fs::perms>(0770)); }},
      {"read by others", [&] { fs::permissions(tmp, static_cast<fs::perms>(0755)); }},
      {"a link to a folder of the user's own",
       [&] {
         fs::remove_all(tmp);
         fs::create_directory_symlink(realTmp, tmp);
       }},
  };
  // Changing the owner to another uid needs root, so that case is added only when running as root.
  if (geteuid() == 0) cases.push_back({"owned by another uid", [&] { ASSERT_EQ(chown(tmp.c_str(), 4242, 4242), 0); }});
  const std::string noFolder = "Sin carpeta donde guardar la descarga.";
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both folders are reset before each case to owner-only with the planted installer, so
    // c.make() alone makes the difference.
    for (const fs::path& folder : {tmp, realTmp}) {
      fs::remove_all(folder);
      fs::create_directories(folder / "updates");
      // owner_all alone gives mode 0700, which is the mode the module accepts.
      fs::permissions(folder, fs::perms::owner_all);
      pt::WriteFileBytes(folder / "updates" / "Setup.exe", planted);
    }
    c.make();
    EXPECT_EQ(Rejection(Download("Setup.exe", kSetupUri)), kDownloadFailed + noFolder);
    EXPECT_EQ(Rejection(Call("hashFile", {JSValue("Setup.exe")})), "No se pudo calcular la suma del archivo: " + noFolder);
    EXPECT_EQ(Rejection(Call("getDownloadState", {JSValue("Setup.exe")})), "No se pudo leer lo que había bajado: " + noFolder);
    EXPECT_EQ(Rejection(Call("install", {JSValue("Setup.exe")})), "El archivo de la actualización no está en el equipo.");
    EXPECT_TRUE(pt::ShellExecutions().empty());
    for (const fs::path& folder : {tmp, realTmp}) EXPECT_EQ(pt::ReadFileBytes(folder / "updates" / "Setup.exe"), planted);
    EXPECT_TRUE(server.Requests().empty());
    // Clears the owner override the first case set; for the other cases it is already unset.
    pt::SetTemporaryFolderOwner(std::nullopt);
  }
  // The user's own folder, closed to others, takes the download.
  fs::remove_all(tmp);
  fs::create_directory(tmp);
  fs::permissions(tmp, fs::perms::owner_all);
  EXPECT_EQ(Resolved(Download("Setup.exe", kSetupUri))["completed"], JSValue(true));
  EXPECT_EQ(pt::ReadFileBytes(tmp / "updates" / "Setup.exe"), Bytes(100));
}

// ---- digest and removal ----

TEST_F(AppUpdaterTest, HashFileGivesTheSha256OfWhatIsOnDisk) {
  // The two files reproduce the SHA-256 answers at the top; a directory named like an update
  // counts as no file at all.
  fs::create_directories(UpdatesFolder());
  pt::WriteFileBytes(UpdatesFolder() / "empty.exe", {});
  pt::WriteFileBytes(UpdatesFolder() / "app_1.2.3.4_x64.msix", std::vector<uint8_t>(1000000, 'a'));
  EXPECT_EQ(Resolved(Call("hashFile", {JSValue("empty.exe")})), JSValue(kSha256OfNothing));
  EXPECT_EQ(Resolved(Call("hashFile", {JSValue("app_1.2.3.4_x64.msix")})), JSValue(kSha256OfMillionA));
  fs::create_directories(UpdatesFolder() / "folder.exe");
  EXPECT_EQ(Rejection(Call("hashFile", {JSValue("folder.exe")})),
            "No se pudo calcular la suma del archivo: El archivo de la actualización no está en el equipo.");
}

TEST_F(AppUpdaterTest, RemoveFileDeletesOnlyAFileOfTheUpdatesFolder) {
  // A directory with an update's name, an update file, and a file of the same name one level up,
  // outside the updates folder.
  fs::create_directories(UpdatesFolder() / "folder.exe");
  pt::WriteFileBytes(UpdatesFolder() / "Setup.exe", Bytes(10));
  pt::WriteFileBytes(files.Root() / "LocalCache" / "Setup.exe", Bytes(10));
  EXPECT_EQ(Resolved(Call("removeFile", {JSValue("missing.exe")})), JSValue(false));
  EXPECT_EQ(Resolved(Call("removeFile", {JSValue("folder.exe")})), JSValue(false));
  EXPECT_TRUE(fs::is_directory(UpdatesFolder() / "folder.exe"));
  EXPECT_EQ(Resolved(Call("removeFile", {JSValue("Setup.exe")})), JSValue(true));
  EXPECT_FALSE(fs::exists(UpdatesFolder() / "Setup.exe"));
  // Only the copy inside the updates folder was removed.
  EXPECT_TRUE(fs::exists(files.Root() / "LocalCache" / "Setup.exe"));
  EXPECT_EQ(Resolved(Call("getDownloadState", {JSValue("Setup.exe")})),
            JSValue(JSValueObject{{"name", JSValue("Setup.exe")}, {"path", JSValue("")}, {"bytes", JSValue(0)}}));
  {
    // FileInUse keeps the file open for this block; removing a file in use resolves false rather
    // than rejecting.
    pt::WriteFileBytes(UpdatesFolder() / "held.exe", Bytes(10));
    pt::FileInUse held(UpdatesFolder() / "held.exe");
    EXPECT_EQ(Resolved(Call("removeFile", {JSValue("held.exe")})), JSValue(false));
  }
  // It remains after the holder closes, since removeFile did not remove it.
  EXPECT_TRUE(fs::exists(UpdatesFolder() / "held.exe"));
}

// ---- constants ----

TEST_F(AppUpdaterTest, ConstantsDescribeTheRunningPackage) {
  // An existing folder, so installedLocation can name it.
  const fs::path installed = files.Root() / "install";
  fs::create_directories(installed);
  pt::SetPackageInstalledFolder(installed);
  struct Case {
    int architecture;
    const char* text;
  } cases[] = {{0, "x86"}, {9, "x64"}, {12, "arm64"}, {5, ""}, {11, ""}, {14, ""}, {65535, ""}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.architecture);
    // The architecture comes from the number, not from the _x64 in the full name: architecture 0
    // gives x86 with this same name. The version joins the four numbers with dots.
    pt::SetPackageIdDetails({1, 20, 300, 4000}, c.architecture, L"Quorvel.Pos_1.20.300.4000_x64__abc");
    auto constants = instance.Js().Constants("AppUpdater");
    ASSERT_TRUE(constants);
    EXPECT_EQ(*constants, JSValue(JSValueObject{{"installedVersion", JSValue("1.20.300.4000")},
                                                {"architecture", JSValue(c.text)},
                                                {"installedLocation", JSValue(pt::WindowsPath(installed))},
                                                {"hostBundleManifest", JSValue("")},
                                                {"canUpdatePackage", JSValue(true)}}));
  }
  // canUpdatePackage follows the universal API contract version: 9 gives false and 10 gives true.
  pt::SetApiContractVersion(L"Windows.Foundation.UniversalApiContract", 9);
  EXPECT_EQ((*instance.Js().Constants("AppUpdater"))["canUpdatePackage"], JSValue(false));
  pt::SetApiContractVersion(L"Windows.Foundation.UniversalApiContract", 10);
  EXPECT_EQ((*instance.Js().Constants("AppUpdater"))["canUpdatePackage"], JSValue(true));

  // Without identity every string is empty and canUpdatePackage is false.
  pt::SetPackageIdentity(std::nullopt);
  EXPECT_EQ(*instance.Js().Constants("AppUpdater"), JSValue(JSValueObject{{"installedVersion", JSValue("")},
                                                                          {"architecture", JSValue("")},
                                                                          {"installedLocation", JSValue("")},
                                                                          {"hostBundleManifest", JSValue("")},
                                                                          {"canUpdatePackage", JSValue(false)}}));
}

TEST_F(AppUpdaterTest, TheHostBundleManifestIsHandedOnRawUpTo64KiB) {
  // The manifest is read from host-bundle/host-version.json under the installed folder.
  const fs::path installed = files.Root() / "install";
  fs::create_directories(installed / "host-bundle");
  pt::SetPackageInstalledFolder(installed);
  auto bytesOf = [](std::string_view text) { return std::vector<uint8_t>(text.begin(), text.end()); };
  // 65536 bytes, exactly 64 KiB, the largest file still passed on.
  std::string big(65536, 'x');
  struct Case {
    const char* label;
    std::vector<uint8_t> file;
    std::string expected;
  } cases[] = {
      {"plain", bytesOf("{\"version\":\"3.1\"}"), "{\"version\":\"3.1\"}"},
      {"not even JSON, kept as is", bytesOf("no es json"), "no es json"},
      {"UTF-8 mark dropped", bytesOf("\xEF\xBB\xBF{\"v\":\"é\"}"), "{\"v\":\"é\"}"},
      {"UTF-16 converted, the odd last byte dropped",
       {0xFF, 0xFE, '{', 0, 0xE9, 0, 0x3D, 0xD8, 0x00, 0xDE, '}', 0, 'x'},
       "{é\xF0\x9F\x98\x80}"},
      {"exactly 64 KiB", bytesOf(big), big},
      {"one byte more", bytesOf(big + "x"), ""},
      {"empty", {}, ""},
  };
  // The text is passed on without parsing. Non-JSON stays as it is and a UTF-8 mark is dropped. A
  // UTF-16 file with a little-endian mark is converted: after the mark come five two-byte units
  // and one leftover byte, which is dropped. A file over 65536 bytes and an empty one both give an
  // empty string.
  for (auto& c : cases) {
    SCOPED_TRACE(c.label);
    pt::WriteFileBytes(installed / "host-bundle" / "host-version.json", c.file);
    EXPECT_EQ((*instance.Js().Constants("AppUpdater"))["hostBundleManifest"], JSValue(c.expected));
  }
  // With no file at all the manifest is empty too.
  fs::remove(installed / "host-bundle" / "host-version.json");
  EXPECT_EQ((*instance.Js().Constants("AppUpdater"))["hostBundleManifest"], JSValue(""));
}

// ---- package staging and registration ----

namespace {

// A package address whose last path segment carries the version and ends in .msix, as stagePackage
// demands.
const std::wstring kPackageUri = L"https://updates.example/pkg/Quorvel.Pos_2.0.0.1_x64.msix";

// Adds a manual clock and package details. A process age of 2 minutes is past the 65 s a
// registration waits for, so registrations here run at once unless a test sets a younger age.
struct AppUpdaterPackageTest : AppUpdaterTest {
  pt::ManualClock clock;
  bool details = (pt::SetPackageIdDetails({1, 5, 0, 0}, 9, L"Quorvel.Pos_1.5.0.0_x64__abc123"),
                  pt::SetProcessAge(std::chrono::minutes(2)), pt::RecordProcessTermination(), true);

  pt::CallOutcome Stage(const std::wstring& uri, const std::string& version) {
    return Call("stagePackage", {JSValue(uri), JSValue(version)});
  }
  // Keeps only progress events that carry a phase, the staging and registration ones, as (phase,
  // percentage) pairs.
  std::vector<std::pair<std::string, int64_t>> Phases() {
    std::vector<std::pair<std::string, int64_t>> phases;
    for (auto& event : instance.Js().Events())
      if (event.name == "appUpdateProgress" && event.payload && (*event.payload)["phase"].AsString() != "")
        phases.emplace_back((*event.payload)["phase"].AsString(), (*event.payload)["percentage"].AsInt64());
    return phases;
  }
};

}  // namespace

TEST_F(AppUpdaterPackageTest, StagePackageRefusesBadVersionsAddressesAndSystems) {
  const char* kBadVersion = "La versión del paquete no es válida.";
  const char* kBadAddress = "La dirección del paquete no es un .msix por https.";
  // A version has four dot-separated parts, each at most five digits and at most 65535. Leading
  // zeros are kept (00001, 02), while a six-digit part is refused even when its value is 1. The
  // address must be https in any case and its path must end in _<version>_<part>.msix with the
  // same version text. A query and fragment may follow; a percent-encoding, a trailing slash or a
  // NUL is refused.
  struct Case {
    std::wstring uri;
    std::string version;
    const char* rejection;  // null: accepted
  } cases[] = {
      {kPackageUri, "1.2.3", kBadVersion},
      {kPackageUri, "1.2.3.4.5", kBadVersion},
      {kPackageUri, "1..3.4", kBadVersion},
      {kPackageUri, "1.2.3.4.", kBadVersion},
      {kPackageUri, "1.2.3.65536", kBadVersion},
      {kPackageUri, "1.2.3.70000", kBadVersion},
      {kPackageUri, "1.2.3.000001", kBadVersion},
      {kPackageUri, "1.2.3.-4", kBadVersion},
      {kPackageUri, "", kBadVersion},
      {L"https://u.example/Quorvel.Pos_1.2.3.4_x64.msix", "1.2.3.4", nullptr},
      {L"https://u.example/Quorvel.Pos_1.02.3.4_x64.msix?sig=1/2#frag", "1.02.3.4", nullptr},
      {L"HTTPS://u.example/Quorvel.Pos_00001.2.3.4_x64.MSIX", "00001.2.3.4", nullptr},
      {L"https://u.example/app-1.2.3.4-x64.msix", "1.2.3.4", kBadAddress},
      {L"https://u.example/app_1.2.3.4_x64.appx", "1.2.3.4", kBadAddress},
      {L"http://u.example/app_1.2.3.4_x64.msix", "1.2.3.4", kBadAddress},
      {L"https://u.example/app_1.2.3.5_x64.msix", "1.2.3.4", kBadAddress},
      {L"https://u.example/a%20b_1.2.3.4_x64.msix", "1.2.3.4", kBadAddress},
      {L"https://u.example/app_1.2.3.4_x64.msix/", "1.2.3.4", kBadAddress},
      {std::wstring(L"https://u.example") + L'\0' + L".evil/Quorvel.Pos_1.2.3.4_x64.msix", "1.2.3.4", kBadAddress},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(to_string(c.uri) + " " + c.version);
    auto outcome = Stage(c.uri, c.version);
    if (c.rejection) {
      EXPECT_EQ(Rejection(outcome), c.rejection);
    } else {
      // fullName is the package name, the version text exactly as given, and whatever follows the
      // version in the current full name.
      EXPECT_EQ(Resolved(outcome)["fullName"], JSValue("Quorvel.Pos_" + c.version + "_x64__abc123"));
      // Accepted once; the staged version now waits for its registration.
      EXPECT_EQ(Rejection(Stage(c.uri, c.version)), "Ya hay una actualización del paquete en curso.");
      // Registering uses up the staged version and frees the slot for the next accepted case; the
      // fixture's process age lets it run at once.
      EXPECT_EQ(Resolved(Call("registerStagedPackage")), JSValue(true));
    }
  }

  // Staging is refused outright in four cases: the full name lacks its architecture and publisher
  // parts, the contract is missing, or there is no identity.
  const char* kCannot = "Este Windows no sabe actualizar el paquete solo.";
  pt::SetPackageIdDetails({1, 5, 0, 0}, 9, L"Quorvel.Pos");
  EXPECT_EQ(Rejection(Stage(kPackageUri, "2.0.0.1")), kCannot);
  pt::SetPackageIdDetails({1, 5, 0, 0}, 9, L"Quorvel.Pos_1.5.0.0");
  EXPECT_EQ(Rejection(Stage(kPackageUri, "2.0.0.1")), kCannot);
  pt::SetPackageIdDetails({1, 5, 0, 0}, 9, L"Quorvel.Pos_1.5.0.0_x64__abc123");
  pt::SetApiContractVersion(L"Windows.Foundation.UniversalApiContract", std::nullopt);
  EXPECT_EQ(Rejection(Stage(kPackageUri, "2.0.0.1")), kCannot);
  pt::SetApiContractVersion(L"Windows.Foundation.UniversalApiContract", 10);
  pt::SetPackageIdentity(std::nullopt);
  EXPECT_EQ(Rejection(Stage(kPackageUri, "2.0.0.1")), kCannot);
}

TEST_F(AppUpdaterPackageTest, AStagedVersionIsRegisteredOnceWithShutdownAndAnUpdateOnlyRestart) {
  EXPECT_EQ(Resolved(Stage(kPackageUri, "2.0.0.1")),
            JSValue(JSValueObject{{"fullName", JSValue("Quorvel.Pos_2.0.0.1_x64__abc123")}}));
  using Phases = std::vector<std::pair<std::string, int64_t>>;
  // The default staging reports 30, 60 and 90 percent and then a final 100.
  EXPECT_EQ(this->Phases(), (Phases{{"stage", 30}, {"stage", 60}, {"stage", 90}, {"stage", 100}}));
  // Staging alone starts no update close.
  EXPECT_FALSE(quorvel::UpdateClosing.load());

  // The registration reports 50 percent and succeeds.
  pt::ScriptNextRegistration({{50}, S_OK, L"", false});
  EXPECT_EQ(Resolved(Call("registerStagedPackage")), JSValue(true));
  auto calls = pt::DeploymentCalls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].kind, pt::DeploymentCall::Kind::Stage);
  EXPECT_EQ(calls[0].target, kPackageUri);
  EXPECT_EQ(calls[1].kind, pt::DeploymentCall::Kind::Register);
  EXPECT_EQ(calls[1].target, L"Quorvel.Pos_2.0.0.1_x64__abc123");
  EXPECT_EQ(calls[1].options, 0x40u);
  EXPECT_TRUE(calls[1].dependencies.empty());
  // A restart is registered with an empty command line, and UpdateClosing is set, before the
  // update shuts the app down.
  auto restart = pt::CurrentApplicationRestart();
  EXPECT_TRUE(restart.registered);
  EXPECT_EQ(restart.commandLine, L"");
  EXPECT_EQ(restart.flags, 11u);
  EXPECT_TRUE(quorvel::UpdateClosing.load());
  EXPECT_EQ(this->Phases().back(), std::make_pair(std::string("register"), int64_t{50}));

  // The staged version was used up by the registration, so nothing is left to register.
  EXPECT_EQ(Rejection(Call("registerStagedPackage")), "No hay un paquete preparado para registrar.");
  // The package update is over: a new version can be staged.
  EXPECT_EQ(Resolved(Stage(L"https://u.example/Quorvel.Pos_2.0.0.2_x64.msix", "2.0.0.2"))["fullName"],
            JSValue("Quorvel.Pos_2.0.0.2_x64__abc123"));
}

TEST_F(AppUpdaterPackageTest, RegistrationWaitsUntilTheProcessIs65SecondsOld) {
  ASSERT_EQ(Resolved(Stage(kPackageUri, "2.0.0.1"))["fullName"], JSValue("Quorvel.Pos_2.0.0.1_x64__abc123"));
  for (bool timesReadable : {true, false}) {
    // A 20.5 s old process waits 45 s, not 44.5 s: at 44.999 s nothing has been registered.
    // Unreadable process times make it wait the full 65 s.
    SCOPED_TRACE(timesReadable ? "20.5 s old" : "age unknown: the full 65 s");
    pt::SetProcessAge(std::chrono::milliseconds(20500));
    pt::FailProcessTimes(!timesReadable);
    const size_t callsBefore = pt::DeploymentCalls().size();
    const auto restartBefore = pt::CurrentApplicationRestart();
    auto registration = Start("registerStagedPackage");
    // Lets the registration reach its wait before the clock moves.
    pt::RunUntilIdle();
    const auto wait = timesReadable ? std::chrono::seconds(45) : std::chrono::seconds(65);
    clock.Advance(wait - std::chrono::milliseconds(1));
    pt::RunUntilIdle();
    EXPECT_EQ(pt::DeploymentCalls().size(), callsBefore);
    EXPECT_EQ(pt::CurrentApplicationRestart().registered, restartBefore.registered);
    EXPECT_FALSE(registration->done);
    clock.Advance(std::chrono::milliseconds(1));
    // The last millisecond ends the wait, and the registration goes to the system.
    EXPECT_EQ(Resolved(Settle(registration)), JSValue(true));
    EXPECT_EQ(pt::DeploymentCalls().size(), callsBefore + 1);
    // Stage again for the second round.
    pt::FailProcessTimes(false);
    pt::SetProcessAge(std::chrono::minutes(2));
    Resolved(Stage(kPackageUri, "2.0.0.1"));
  }
}

TEST_F(AppUpdaterPackageTest, OnlyTheUnloadOfTheInstanceThatAskedEndsTheRegistrationsWait) {
  ASSERT_EQ(Resolved(Stage(kPackageUri, "2.0.0.1"))["fullName"], JSValue("Quorvel.Pos_2.0.0.1_x64__abc123"));
  // 20 s old: the registration would wait 45 s more.
  pt::SetProcessAge(std::chrono::seconds(20));
  const size_t callsBefore = pt::DeploymentCalls().size();
  auto registration = Start("registerStagedPackage");
  pt::RunUntilIdle();
  auto js = std::shared_ptr<pt::RecordingJavaScriptSide>(&instance.Js(), [](auto*) {});

  // Another instance's updater comes and goes: the wait goes on.
  ASSERT_TRUE(AnotherInstanceComesAndGoes(js));
  // 10 s after the other instance left, the registration is still waiting.
  clock.Advance(std::chrono::seconds(10));
  EXPECT_FALSE(registration->done) << ToJson(registration->outcome.value);

  // The instance that asked unloads (and a new one loads, as a reload does): with the clock
  // standing still, 35 s before the process is old enough, the wait ends, nothing is registered
  // and the package slot is free for the new instance.
  instance.Host().ReloadInstance();
  pt::RunUntilIdle();
  ASSERT_TRUE(registration->done);
  EXPECT_EQ(Rejection(registration->outcome),
            "No se pudo registrar la versión nueva: The operation was canceled by the user.");
  EXPECT_EQ(pt::DeploymentCalls().size(), callsBefore);
  EXPECT_FALSE(pt::CurrentApplicationRestart().registered);
  EXPECT_FALSE(quorvel::UpdateClosing.load());
  EXPECT_EQ(Resolved(Stage(kPackageUri, "2.0.0.1"))["fullName"], JSValue("Quorvel.Pos_2.0.0.1_x64__abc123"));
  // Well past the old 45 s: the cancelled wait registers nothing later, so only the new staging
  // adds a call.
  clock.Advance(std::chrono::seconds(60));
  EXPECT_EQ(pt::DeploymentCalls().size(), callsBefore + 1) << "only the new staging";
}

TEST_F(AppUpdaterPackageTest, AFailedRegistrationUndoesTheUpdateCloseAndTheRestart) {
  Resolved(Stage(kPackageUri, "2.0.0.1"));
  // The registration reports 10 percent and then fails with a code and a text. The message joins
  // the code in 0x form with that text.
  pt::ScriptNextRegistration({{10}, E_ACCESSDENIED, L"Acceso denegado.", false});
  EXPECT_EQ(Rejection(Call("registerStagedPackage")), "No se pudo registrar la versión nueva: 0x80070005 Acceso denegado.");
  // After a failed registration UpdateClosing and its announcement are both false and no restart
  // is registered.
  EXPECT_FALSE(quorvel::UpdateClosing.load());
  EXPECT_FALSE(quorvel::UpdateClosingAnnounced.load());
  EXPECT_FALSE(pt::CurrentApplicationRestart().registered);

  // Without a text the code alone; a failed restart registration does not stop the registration.
  Resolved(Stage(kPackageUri, "2.0.0.1"));
  // The restart registration fails, yet the system is still asked to register, and only its
  // failure is reported.
  pt::FailRestartRegistration(true);
  pt::ScriptNextRegistration({{}, static_cast<HRESULT>(0x80073CF3), L"", false});
  EXPECT_EQ(Rejection(Call("registerStagedPackage")), "No se pudo registrar la versión nueva: 0x80073CF3");
  EXPECT_FALSE(quorvel::UpdateClosing.load());
}

TEST_F(AppUpdaterPackageTest, RegisteringAVersionThatWasNotStagedFailsAsTheSystemDoes) {
  // The address names another package of that version: it is what gets staged.
  EXPECT_EQ(Resolved(Stage(L"https://u.example/Other.App_2.0.0.1_x64.msix", "2.0.0.1"))["fullName"],
            JSValue("Quorvel.Pos_2.0.0.1_x64__abc123"));
  // The system staged the other package, while the module reported the name it will register, the
  // app's own.
  EXPECT_EQ(pt::StagedPackages(), std::vector<std::wstring>{L"Other.App_2.0.0.1_x64__abc123"});
  // The message is the system's not-found failure for the app's own full name.
  EXPECT_EQ(Rejection(Call("registerStagedPackage")),
            "No se pudo registrar la versión nueva: 0x80073CF1 The package Quorvel.Pos_2.0.0.1_x64__abc123 could not "
            "be registered because it was not found.");
  EXPECT_FALSE(quorvel::UpdateClosing.load());
  EXPECT_FALSE(pt::CurrentApplicationRestart().registered);
}

namespace {

// The package test with the app's main window on the test's thread, watched by AppClose.
struct AppUpdaterShutdownTest : AppUpdaterPackageTest {
  // Created with the fixture; SetUp then shows it and hands it to the close watcher.
  AppWindow window = ReactNativeWindow::CreateFromCompositor(Compositor()).AppWindow();
  HWND hwnd = GetWindowFromWindowId(window.Id());

  void SetUp() override {
    window.Show();
    quorvel::WatchAppWindowClosing(window);
  }
  // Counts events of one name over everything the JavaScript side has received so far.
  long Events(const std::string& name) {
    auto names = instance.Js().EventNames();
    return std::count(names.begin(), names.end(), name);
  }
};

}  // namespace

TEST_F(AppUpdaterShutdownTest, TheRegistrationsShutdownIsAnUpdateCloseHeldFor1200Ms) {
  // The fixture's 2-minute process age lets this registration run at once.
  Resolved(Stage(kPackageUri, "2.0.0.1"));
  EXPECT_EQ(Resolved(Call("registerStagedPackage")), JSValue(true));
  // The system closed the window while the registration ran; the close was held for the update.
  EXPECT_TRUE(IsWindow(hwnd));
  // Exactly one appUpdateClosing, not repeated when the window finally closes.
  EXPECT_EQ(Events("appUpdateClosing"), 1);
  // The window goes exactly 1200 ms after the update close: at 1199 ms it is still there.
  clock.Advance(std::chrono::milliseconds(1199));
  EXPECT_TRUE(IsWindow(hwnd));
  clock.Advance(std::chrono::milliseconds(1));
  EXPECT_FALSE(IsWindow(hwnd));
  EXPECT_EQ(Events("appUpdateClosing"), 1);
}

TEST_F(AppUpdaterShutdownTest, AFailedRegistrationLeavesTheTillRunningAndItsNextCloseAnOrdinaryOne) {
  // Watching first, so a user's close goes to JavaScript as appCloseRequested.
  ASSERT_EQ(Resolved(Settle(instance.Js().Call("AppClose", "watch"))), JSValue(true));
  struct Case {
    const char* label;
    std::wstring stagedFrom;  // the address staged before the registration
    std::optional<pt::DeploymentScript> registration;
    const char* rejection;
  } cases[] = {
      // First: once the app's own version has been staged, it stays staged.
      {"its full name was never staged", L"https://u.example/Other.App_2.0.0.1_x64.msix", std::nullopt,
       "No se pudo registrar la versión nueva: 0x80073CF1 The package Quorvel.Pos_2.0.0.1_x64__abc123 could not be "
       "registered because it was not found."},
      {"the system refuses it", kPackageUri, pt::DeploymentScript{{10}, E_ACCESSDENIED, L"Acceso denegado.", false},
       "No se pudo registrar la versión nueva: 0x80070005 Acceso denegado."},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.label);
    Resolved(Stage(c.stagedFrom, "2.0.0.1"));
    if (c.registration) pt::ScriptNextRegistration(*c.registration);
    EXPECT_EQ(Rejection(Call("registerStagedPackage")), c.rejection);
    // Nothing was shut down: no update close was taken, so none closes the window later.
    EXPECT_EQ(Events("appUpdateClosing"), 0);
    EXPECT_FALSE(quorvel::UpdateClosing.load());
    EXPECT_FALSE(quorvel::UpdateClosingAnnounced.load());
    EXPECT_FALSE(pt::CurrentApplicationRestart().registered);
    // 5 s later the window is still open, so no update close is pending.
    clock.Advance(std::chrono::seconds(5));
    ASSERT_TRUE(IsWindow(hwnd));

    // The user's close is asked of JavaScript, as before the update.
    const long asked = Events("appCloseRequested");
    pt::ClickClose(hwnd);
    pt::RunUntilIdle();
    EXPECT_TRUE(IsWindow(hwnd));
    EXPECT_EQ(Events("appCloseRequested"), asked + 1);
    // Acknowledging settles the close request before the next case.
    EXPECT_EQ(Resolved(Settle(instance.Js().Call("AppClose", "acknowledge"))), JSValue(true));
  }
  EXPECT_EQ(Events("appUpdateClosing"), 0);
}

TEST_F(AppUpdaterShutdownTest, WhatTheSystemHoldsEndsCancelledOnceTheLastInstanceHasUnloaded) {
  auto js = std::shared_ptr<pt::RecordingJavaScriptSide>(&instance.Js(), [](auto*) {});
  // Both deployments report 20 percent and are then held by the system until released or ended.
  const pt::DeploymentScript held{{20}, S_OK, L"", true};
  struct Case {
    const char* method;
    const char* rejection;
  } cases[] = {
      {"stagePackage", "La preparación del paquete se canceló."},
      {"registerStagedPackage", "No se pudo registrar la versión nueva: 0x800704C7"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.method);
    std::shared_ptr<pt::RecordingJavaScriptSide::PendingCall> call;
    if (std::string(c.method) == "stagePackage") {
      pt::ScriptNextStaging(held);
      call = Start("stagePackage", {JSValue(kPackageUri), JSValue("2.0.0.1")});
    } else {
      Resolved(Stage(kPackageUri, "2.0.0.1"));
      pt::ScriptNextRegistration(held);
      call = Start("registerStagedPackage");
    }
    pt::RunUntilIdle();
    // Exactly one operation is held by the system.
    ASSERT_EQ(pt::HeldDeployments(), 1);

    // Another instance comes and goes: the app is still there to take the answer.
    ASSERT_TRUE(AnotherInstanceComesAndGoes(js));
    EXPECT_FALSE(call->done);
    EXPECT_EQ(pt::HeldDeployments(), 1);

    // The app's instance unloads (and a new one loads, as a reload does): with no instance left
    // in between, the system ends what it held, with the clock standing still.
    instance.Host().ReloadInstance();
    pt::RunUntilIdle();
    ASSERT_TRUE(call->done);
    // Staging rejects with its own cancelled message, registration with the code the system ended
    // it with.
    EXPECT_EQ(Rejection(call->outcome), c.rejection);
    EXPECT_EQ(pt::HeldDeployments(), 0);
    EXPECT_FALSE(quorvel::UpdateClosing.load());
    EXPECT_FALSE(pt::CurrentApplicationRestart().registered);
    // Nothing of it goes on later: no update close, the window stays.
    pt::ReleaseHeldDeployments();
    clock.Advance(std::chrono::seconds(5));
    EXPECT_TRUE(IsWindow(hwnd));
    EXPECT_EQ(Events("appUpdateClosing"), 0);
  }
  // The package slot is free again.
  EXPECT_EQ(Resolved(Stage(kPackageUri, "2.0.0.1"))["fullName"], JSValue("Quorvel.Pos_2.0.0.1_x64__abc123"));
}

TEST_F(AppUpdaterPackageTest, ARegistrationTheSystemWouldHoldAfterTheLastUnloadEndsAtOnce) {
  Resolved(Stage(kPackageUri, "2.0.0.1"));
  pt::ScriptNextRegistration({{20}, S_OK, L"", true});
  // The registration has not reached the system yet when the instance unloads.
  std::optional<pt::ThreadPoolHold> pool(std::in_place);
  auto registration = Start("registerStagedPackage");
  std::promise<AsyncStatus> unloaded;
  instance.Host().UnloadInstance().Completed([&](const IAsyncAction&, AsyncStatus status) { unloaded.set_value(status); });
  auto unload = unloaded.get_future();
  // Bounded, so a stuck unload fails the test after 10 s instead of hanging it.
  ASSERT_EQ(unload.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(unload.get(), AsyncStatus::Completed);
  pool.reset();
  pt::RunUntilIdle();
  ASSERT_TRUE(registration->done);
  EXPECT_EQ(Rejection(registration->outcome), "No se pudo registrar la versión nueva: 0x800704C7");
  // The registration still reached the system once the pool ran, and was ended there at once since
  // no instance remained.
  EXPECT_EQ(pt::DeploymentCalls().back().kind, pt::DeploymentCall::Kind::Register);
  EXPECT_EQ(pt::HeldDeployments(), 0);
  EXPECT_FALSE(quorvel::UpdateClosing.load());
}

TEST_F(AppUpdaterPackageTest, StagingCanBeCancelledOrFailAndAlwaysFreesThePackageSlot) {
  // Cancelled while the system works on it.
  pt::ScriptNextStaging({{20}, S_OK, L"", true});
  auto staging = Start("stagePackage", {JSValue(kPackageUri), JSValue("2.0.0.1")});
  pt::RunUntilIdle();
  ASSERT_EQ(pt::HeldDeployments(), 1);
  EXPECT_EQ(Rejection(Call("stagePackage", {JSValue(kPackageUri), JSValue("2.0.0.1")})),
            "Ya hay una actualización del paquete en curso.");
  EXPECT_EQ(Resolved(Call("cancel")), JSValue(true));
  EXPECT_EQ(Rejection(Settle(staging)), "La preparación del paquete se canceló.");
  // Released after the cancel; the cancelled staging leaves nothing to register.
  pt::ReleaseHeldDeployments();
  pt::RunUntilIdle();
  EXPECT_EQ(Rejection(Call("registerStagedPackage")), "No hay un paquete preparado para registrar.");

  // Failed by the system.
  pt::ScriptNextStaging({{}, static_cast<HRESULT>(0x80073CF0), L"No se pudo abrir el paquete.", false});
  EXPECT_EQ(Rejection(Stage(kPackageUri, "2.0.0.1")), "No se pudo preparar el paquete: 0x80073CF0 No se pudo abrir el paquete.");
  // The failed staging freed the slot, so cancel finds nothing.
  EXPECT_EQ(Resolved(Call("cancel")), JSValue(false));

  // Refused while a download runs.
  pt::ServedResponse shape;
  // holdAfter 0 holds the body before its first byte, keeping the download running.
  shape.holdAfter = 0;
  server.Serve("/Setup.exe", pt::ServeContent(Bytes(100), true, shape));
  auto download = StartDownload("Setup.exe", kSetupUri);
  pt::RunUntilIdle();
  // A running download refuses a staging, with the package message.
  EXPECT_EQ(Rejection(Stage(kPackageUri, "2.0.0.1")), "Ya hay una actualización del paquete en curso.");
  server.ReleaseHeld();
  EXPECT_EQ(Resolved(Settle(download))["completed"], JSValue(true));
  // Once the download completes, staging is accepted again.
  EXPECT_EQ(Resolved(Stage(kPackageUri, "2.0.0.1"))["fullName"], JSValue("Quorvel.Pos_2.0.0.1_x64__abc123"));
}

TEST_F(AppUpdaterPackageTest, ACancelBeforeTheStagingOperationExistsStillCancelsIt) {
  std::shared_ptr<pt::RecordingJavaScriptSide::PendingCall> staging, cancel;
  {
    // With every pool thread busy the staging waits behind its first switch to the pool: the
    // call was accepted, but no deployment operation exists yet when "cancel" comes.
    pt::ThreadPoolHold busy;
    staging = Start("stagePackage", {JSValue(kPackageUri), JSValue("2.0.0.1")});
    cancel = Start("cancel");
    // The cancel is answered while the pool is still busy.
    ASSERT_TRUE(instance.Js().AwaitAnswer(cancel));
    EXPECT_TRUE(pt::DeploymentCalls().empty());
  }
  // It found the staging, so it resolved true even though no deployment operation existed yet.
  EXPECT_EQ(Resolved(cancel->outcome), JSValue(true));
  EXPECT_EQ(Rejection(Settle(staging)), "La preparación del paquete se canceló.");
  // The system was asked, and its operation cancelled before it staged anything.
  EXPECT_EQ(pt::DeploymentCalls().size(), 1u);
  EXPECT_TRUE(pt::StagedPackages().empty());
  EXPECT_EQ(Rejection(Call("registerStagedPackage")), "No hay un paquete preparado para registrar.");
  // No staging flag is left behind: nothing to cancel, and a new staging completes.
  EXPECT_EQ(Resolved(Call("cancel")), JSValue(false));
  EXPECT_EQ(Resolved(Stage(kPackageUri, "2.0.0.1"))["fullName"], JSValue("Quorvel.Pos_2.0.0.1_x64__abc123"));
}

TEST_F(AppUpdaterPackageTest, TheCompletedStagingsLastProgressArrivesBeforeItsAnswer) {
  // The staging ends with its 100 percent event right before its answer.
  auto staging = Start("stagePackage", {JSValue(kPackageUri), JSValue("2.0.0.1")});
  EXPECT_EQ(Resolved(Settle(staging))["fullName"], JSValue("Quorvel.Pos_2.0.0.1_x64__abc123"));
  ExpectSettledRightAfterItsLastProgress(instance.Js(), *staging);
  EXPECT_EQ(Phases().back(), std::make_pair(std::string("stage"), int64_t{100}));
}

// ---- installer and exit ----

TEST_F(AppUpdaterPackageTest, InstallRunsAnInstallerSilentlyAndOpensAnyOtherFile) {
  fs::create_directories(UpdatesFolder());
  // Setup.EXE in capitals still counts as an installer by its extension.
  pt::WriteFileBytes(UpdatesFolder() / "Setup.EXE", Bytes(10));
  pt::WriteFileBytes(UpdatesFolder() / "app_2.0.0.1_x64.msix", Bytes(10));
  EXPECT_EQ(Resolved(Call("install", {JSValue("Setup.EXE")})), JSValue(true));
  EXPECT_EQ(Resolved(Call("install", {JSValue("app_2.0.0.1_x64.msix")})), JSValue(true));
  auto runs = pt::ShellExecutions();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].file, pt::WindowsPath(UpdatesFolder() / "Setup.EXE"));
  // An installer gets these silent-update parameters, the open verb and a normal window. Any other
  // file, like the .msix below, is opened with no parameters.
  EXPECT_EQ(runs[0].parameters, L"/VERYSILENT /SUPPRESSMSGBOXES /NORESTART /UPDATE");
  EXPECT_EQ(runs[0].verb, L"open");
  EXPECT_EQ(runs[0].showCommand, SW_SHOWNORMAL);
  EXPECT_EQ(runs[1].file, pt::WindowsPath(UpdatesFolder() / "app_2.0.0.1_x64.msix"));
  EXPECT_EQ(runs[1].parameters, L"");
  // A name in another case finds the file, as in a Windows folder, and runs it by its own name.
  EXPECT_EQ(Resolved(Call("install", {JSValue("setup.exe")})), JSValue(true));
  ASSERT_EQ(pt::ShellExecutions().size(), 3u);
  EXPECT_EQ(pt::ShellExecutions()[2].file, pt::WindowsPath(UpdatesFolder() / "Setup.EXE"));

  // A missing file rejects, and a name outside the rule rejects with the name message; neither
  // runs anything.
  EXPECT_EQ(Rejection(Call("install", {JSValue("missing.exe")})), "El archivo de la actualización no está en el equipo.");
  EXPECT_EQ(Rejection(Call("install", {JSValue("../Setup.EXE")})), kNameNotAllowed);
  EXPECT_EQ(pt::ShellExecutions().size(), 3u);
}

TEST_F(AppUpdaterPackageTest, AnInstallStillQueuedWhenTheInstanceUnloadsNeedsNoModule) {
  fs::create_directories(UpdatesFolder());
  pt::WriteFileBytes(UpdatesFolder() / "Setup.exe", Bytes(10));
  std::shared_ptr<pt::RecordingJavaScriptSide::PendingCall> install;
  {
    // With every pool thread busy the install waits behind its first switch to the pool, and
    // the unload frees the module object meanwhile.
    pt::ThreadPoolHold busy;
    install = Start("install", {JSValue("Setup.exe")});
    std::promise<void> unloaded;
    instance.Host().UnloadInstance().Completed([&](const IAsyncAction&, AsyncStatus) { unloaded.set_value(); });
    // Waits without bound for the unload to complete while the install is still queued.
    unloaded.get_future().wait();
  }
  // Once the pool is free, the queued install runs after its module object is gone, and it still
  // resolves and opens the file.
  pt::RunUntilIdle();
  ASSERT_TRUE(install->done);
  EXPECT_EQ(install->outcome.kind, Kind::Resolved);
  ASSERT_EQ(pt::ShellExecutions().size(), 1u);
  EXPECT_EQ(pt::ShellExecutions()[0].file, pt::WindowsPath(UpdatesFolder() / "Setup.exe"));
}

TEST_F(AppUpdaterPackageTest, ExitAppClosesTheMainWindowAndEndsTheProcess20SecondsLater) {
  // Without a main window, exitApp resolves false, CloseConfirmed is true afterwards, and no
  // process end follows even 30 s later.
  EXPECT_EQ(Resolved(Call("exitApp")), JSValue(false));  // no main window yet
  EXPECT_TRUE(quorvel::CloseConfirmed.load());
  clock.Advance(std::chrono::seconds(30));
  pt::RunUntilIdle();
  EXPECT_FALSE(pt::TerminatedExitCode());

  // A window of this process becomes the main window, with a pending close request that exitApp
  // must clear.
  HWND window = pt::AddWindow(GetCurrentProcessId());
  quorvel::MainWindowHandle = window;
  quorvel::CloseRequestPending = true;
  EXPECT_EQ(Resolved(Call("exitApp")), JSValue(true));
  EXPECT_FALSE(quorvel::CloseRequestPending.load());
  // The process ends with exit code 0 exactly 20 s after exitApp, not a millisecond before.
  clock.Advance(std::chrono::seconds(20) - std::chrono::milliseconds(1));
  pt::RunUntilIdle();
  EXPECT_FALSE(pt::TerminatedExitCode());
  clock.Advance(std::chrono::milliseconds(1));
  pt::RunUntilIdle();
  EXPECT_EQ(pt::TerminatedExitCode(), 0u);
}

// ---- the real program, driven by a transcript ----

namespace {

// A loopback port nobody listens on right now.
uint16_t FreePort() {
  // The probe server is destroyed on return, so its port is free, at least until something else
  // takes it.
  pt::LoopbackServer probe;
  return probe.Port();
}

}  // namespace

TEST(AppUpdaterProcess, ATranscriptDownloadsIsCutOffResumesAndUpdatesThePackage) {
  // Runs the built program as a child fed JSON lines. sim lines set up its fakes, module lines
  // call methods, and each answer comes back as a line carrying the same id.
  pt::TemporaryAppData files;
  const fs::path served = files.Root() / "served";
  fs::create_directories(served);
  const auto content = Bytes(300000, 11);
  pt::WriteFileBytes(served / "Setup.exe", content);
  auto hash = HashAlgorithmProvider::OpenAlgorithm(HashAlgorithmNames::Sha256()).CreateHash();
  hash.Append(CryptographicBuffer::CreateFromByteArray(content));
  const std::string digest = to_string(CryptographicBuffer::EncodeToHexString(hash.GetValueAndReset()));
  const std::string port = std::to_string(FreePort());
  const std::string url = "https://127.0.0.1:" + port + "/Setup.exe";

  pt::ChildProcess quorvel;
  // Reads lines until one carries this id; the pattern includes the comma, so id 1 does not match
  // id 11 or 12.
  auto answer = [&](int id) { return quorvel.ReadLineContaining("{\"id\":" + std::to_string(id) + ","); };
  // The child serves the folder over https on the chosen port, and the first download is cut after
  // 120000 bytes.
  quorvel.WriteLine(R"({"id":1,"sim":"serve-folder","folder":")" + served.string() + R"(","port":)" + port +
                    R"(,"dropAfter":120000})");
  EXPECT_EQ(answer(1), R"({"id":1,"sim":"ok"})");
  quorvel.WriteLine(R"({"id":2,"sim":"package-identity","name":"Quorvel.Pos","version":"1.5.0.0","fullName":"Quorvel.Pos_1.5.0.0_x64__abc123"})");
  EXPECT_EQ(answer(2), R"({"id":2,"sim":"ok"})");
  quorvel.WriteLine(R"({"id":3,"sim":"process-age","seconds":120})");
  EXPECT_EQ(answer(3), R"({"id":3,"sim":"ok"})");

  // Cut off after 120000 bytes, then resumed from there with a 206.
  quorvel.WriteLine(R"({"id":4,"module":"AppUpdater","method":"download","args":["Setup.exe",")" + url + R"(",0]})");
  EXPECT_EQ(answer(4), R"({"id":4,"reject":{"code":"EUNSPECIFIED","message":"No se pudo bajar la actualización: )"
                       R"(The connection with the server was terminated abnormally","userInfo":null}})");
  quorvel.WriteLine(R"({"id":5,"module":"AppUpdater","method":"getDownloadState","args":["Setup.exe"]})");
  auto state = answer(5);
  ASSERT_TRUE(state);
  // getDownloadState reports the 120000 bytes the cut left, which the next call resumes from.
  EXPECT_NE(state->find(R"("bytes":120000)"), std::string::npos) << *state;
  quorvel.WriteLine(R"({"id":6,"module":"AppUpdater","method":"download","args":["Setup.exe",")" + url + R"(",120000]})");
  EXPECT_EQ(answer(6), R"({"id":6,"resolve":{"bytes":300000,"completed":true,"total":300000}})");
  quorvel.WriteLine(R"({"id":7,"module":"AppUpdater","method":"hashFile","args":["Setup.exe"]})");
  EXPECT_EQ(answer(7), R"({"id":7,"resolve":")" + digest + R"("})");
  quorvel.WriteLine(R"({"id":8,"module":"AppUpdater","method":"install","args":["Setup.exe"]})");
  EXPECT_EQ(answer(8), R"({"id":8,"resolve":true})");

  // The package update: staged with the system's progress, registered, and the app shut down
  // through an update close.
  quorvel.WriteLine(R"({"id":9,"sim":"next-staging","progress":[40]})");
  EXPECT_EQ(answer(9), R"({"id":9,"sim":"ok"})");
  quorvel.WriteLine(R"({"id":10,"module":"AppUpdater","method":"stagePackage","args":["https://updates.example/Quorvel.Pos_2.0.0.1_x64.msix","2.0.0.1"]})");
  EXPECT_EQ(answer(10), R"({"id":10,"resolve":{"fullName":"Quorvel.Pos_2.0.0.1_x64__abc123"}})");
  // The registration waits on the system until it is let go, with the system's progress.
  quorvel.WriteLine(R"({"id":12,"sim":"next-registration","progress":[55],"hold":true})");
  EXPECT_EQ(answer(12), R"({"id":12,"sim":"ok"})");
  quorvel.WriteLine(R"({"id":11,"module":"AppUpdater","method":"registerStagedPackage","args":[]})");
  quorvel.WriteLine(R"({"id":13,"sim":"release-deployments"})");
  // Events travel apart from answers, and the release's own answer is written once it has let
  // the registration go, which may then answer first: read until both have answered.
  std::set<std::string> registering;
  bool registered = false, released = false;
  while (!(registered && released)) {
    auto line = quorvel.ReadLine();
    // If the output ends, the loop stops and the set comparison reports what was missing.
    if (!line) break;
    // Staging phase events may still arrive here and are left out; every other line must be one of
    // the four expected.
    if (line->find(R"("phase":"stage")") == std::string::npos) registering.insert(*line);
    registered = registered || line->rfind(R"({"id":11,)", 0) == 0;
    released = released || line->rfind(R"({"id":13,)", 0) == 0;
  }
  EXPECT_EQ(registering, (std::set<std::string>{R"({"id":13,"sim":"ok"})",
                                                R"({"event":"appUpdateProgress","payload":{"percentage":55,"phase":"register"}})",
                                                R"({"event":"appUpdateClosing"})", R"({"id":11,"resolve":true})"}));
  // The child exits by itself with code 0 after the update close.
  EXPECT_EQ(quorvel.Wait(), 0);
}

TEST(AppUpdaterProcess, AFailedRegistrationLeavesTheTillRunningWithItsClosesAskedAsBefore) {
  pt::ChildProcess quorvel;
  auto answer = [&](int id) { return quorvel.ReadLineContaining("{\"id\":" + std::to_string(id) + ","); };
  // Watching first, so a later sim close is offered to JavaScript.
  quorvel.WriteLine(R"({"id":1,"module":"AppClose","method":"watch","args":[]})");
  EXPECT_EQ(answer(1), R"({"id":1,"resolve":true})");
  quorvel.WriteLine(R"({"id":2,"sim":"package-identity","name":"Quorvel.Pos","version":"1.5.0.0","fullName":"Quorvel.Pos_1.5.0.0_x64__abc123"})");
  EXPECT_EQ(answer(2), R"({"id":2,"sim":"ok"})");
  quorvel.WriteLine(R"({"id":3,"sim":"process-age","seconds":120})");
  EXPECT_EQ(answer(3), R"({"id":3,"sim":"ok"})");
  struct Case {
    const char* label;
    std::string stagedFrom;
    std::string registration;  // the "next-registration" line's arguments, or none
    std::string rejection;
  } cases[] = {
      // First: once the app's own version has been staged, it stays staged.
      {"its full name was never staged", "https://u.example/Other.App_2.0.0.1_x64.msix", "",
       "0x80073CF1 The package Quorvel.Pos_2.0.0.1_x64__abc123 could not be registered because it was not found."},
      {"the system refuses it", "https://updates.example/Quorvel.Pos_2.0.0.1_x64.msix",
       R"("progress":[10],"error":-2147024891,"errorText":"Acceso denegado.")", "0x80070005 Acceso denegado."},
  };
  // Ids from 11 on are handed out with ++id, so every line gets a fresh one.
  int id = 10;
  for (auto& c : cases) {
    SCOPED_TRACE(c.label);
    quorvel.WriteLine(R"({"id":)" + std::to_string(++id) + R"(,"module":"AppUpdater","method":"stagePackage","args":[")" +
                      c.stagedFrom + R"(","2.0.0.1"]})");
    EXPECT_EQ(answer(id), R"({"id":)" + std::to_string(id) + R"(,"resolve":{"fullName":"Quorvel.Pos_2.0.0.1_x64__abc123"}})");
    // The script's error is the code as a signed 32-bit number: 2147942405 - 4294967296 =
    // -2147024891, shown in the message as 0x80070005.
    if (!c.registration.empty()) {
      quorvel.WriteLine(R"({"id":)" + std::to_string(++id) + R"(,"sim":"next-registration",)" + c.registration + "}");
      EXPECT_EQ(answer(id), R"({"id":)" + std::to_string(id) + R"(,"sim":"ok"})");
    }
    const std::string registering = R"({"id":)" + std::to_string(++id) + ",";
    quorvel.WriteLine(registering + R"("module":"AppUpdater","method":"registerStagedPackage","args":[]})");
    std::optional<std::string> rejected;
    // Every line up to the registration's answer is checked for an update close.
    while (auto line = quorvel.ReadLine()) {
      EXPECT_EQ(line->find("appUpdateClosing"), std::string::npos) << "the app was shut down for an update";
      if (line->rfind(registering, 0) == 0) {
        rejected = line;
        break;
      }
    }
    EXPECT_EQ(rejected, registering + R"("reject":{"code":"EUNSPECIFIED","message":"No se pudo registrar la versión nueva: )" +
                            c.rejection + R"(","userInfo":null}})");

    // The user's close is offered to JavaScript, which keeps the till open.
    const std::string closing = R"({"id":)" + std::to_string(++id) + ",";
    quorvel.WriteLine(closing + R"("sim":"close"})");
    std::set<std::string> closed;
    // Progress events are skipped. The sim's ok and the appCloseRequested event may come in either
    // order, hence the set.
    while (closed.size() < 2) {
      auto line = quorvel.ReadLine();
      if (!line) break;
      if (line->find("appUpdateProgress") == std::string::npos) closed.insert(*line);
    }
    EXPECT_EQ(closed, (std::set<std::string>{closing + R"("sim":"ok"})", R"({"event":"appCloseRequested"})"}));
    quorvel.WriteLine(R"({"id":)" + std::to_string(++id) + R"(,"module":"AppClose","method":"acknowledge","args":[]})");
    EXPECT_EQ(answer(id), R"({"id":)" + std::to_string(id) + R"(,"resolve":true})");
    // The window is still visible after JavaScript was asked and acknowledged.
    quorvel.WriteLine(R"({"id":)" + std::to_string(++id) + R"(,"sim":"expectWindow","visible":true})");
    EXPECT_EQ(answer(id), R"({"id":)" + std::to_string(id) + R"(,"sim":"ok"})");
  }
  // Closing the input ends the session. No later line may announce an update close, and the child
  // must exit with 0.
  quorvel.CloseInput();
  while (auto line = quorvel.ReadLine()) EXPECT_EQ(line->find("appUpdateClosing"), std::string::npos) << *line;
  EXPECT_EQ(quorvel.Wait(), 0);
}

TEST(AppUpdaterProcess, ARegistrationWaitingForTheProcessesAgeIsAnsweredWhenTheInputEnds) {
  // Each till closes 10 s after it started, its registration 55 s from beginning: the end of the
  // session ends the wait, and the call is answered before the process ends, at once. The answer
  // leaves a pool thread while the process is ending, so the rounds run three copies at a time, a
  // machine under load being where a lost line shows.
  constexpr int kRounds = 3, kCopiesAtOnce = 3;
  for (int round = 1; round <= kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<std::unique_ptr<pt::ChildProcess>> copies;
    for (int i = 0; i < kCopiesAtOnce; ++i) {
      auto& quorvel = *copies.emplace_back(std::make_unique<pt::ChildProcess>());
      quorvel.WriteLine(R"({"id":1,"sim":"package-identity","name":"Quorvel.Pos","version":"1.5.0.0","fullName":"Quorvel.Pos_1.5.0.0_x64__abc123"})");
      quorvel.WriteLine(R"({"id":2,"sim":"process-age","seconds":10})");
      quorvel.WriteLine(R"({"id":3,"module":"AppUpdater","method":"stagePackage","args":["https://updates.example/Quorvel.Pos_2.0.0.1_x64.msix","2.0.0.1"]})");
    }
    // Taken once all copies have their lines, to bound how long ending them takes.
    const auto closed = std::chrono::steady_clock::now();
    for (auto& quorvel : copies) {
      EXPECT_EQ(quorvel->ReadLineContaining(R"({"id":3,)"), R"({"id":3,"resolve":{"fullName":"Quorvel.Pos_2.0.0.1_x64__abc123"}})");
      quorvel->WriteLine(R"({"id":4,"module":"AppUpdater","method":"registerStagedPackage","args":[]})");
      // The input ends right after the registration is sent.
      quorvel->CloseInput();
    }
    for (auto& quorvel : copies) {
      std::vector<std::string> answers;
      // Lines up to id 3 were consumed above, so only the registration's answer may remain among
      // the id lines.
      while (auto line = quorvel->ReadLine())
        if (line->rfind(R"({"id":)", 0) == 0) answers.push_back(*line);
      EXPECT_EQ(answers, (std::vector<std::string>{R"({"id":4,"reject":{"code":"EUNSPECIFIED","message":"No se pudo )"
                                                   R"(registrar la versión nueva: The operation was canceled by the )"
                                                   R"(user.","userInfo":null}})"}));
      // Each copy must exit with 0 within 10 s.
      EXPECT_EQ(quorvel->Wait(std::chrono::seconds(10)), 0);
    }
    // Well before the 30 s that the end of the input gives a call waiting on a person.
    EXPECT_LT(std::chrono::steady_clock::now() - closed, std::chrono::seconds(15));
  }
}

TEST(AppUpdaterProcess, AStagingOrRegistrationTheSystemHoldsIsAnsweredWhenTheInputEnds) {
  // The end of the input destroys the window (after the 30 s it gives a pending staging, at once
  // beside a registration), the unload ends what the system holds, and the call answers before
  // the process exits. Two copies of each at once, as the answer leaves while the process ends.
  const std::string identity =
      R"({"id":1,"sim":"package-identity","name":"Quorvel.Pos","version":"1.5.0.0","fullName":"Quorvel.Pos_1.5.0.0_x64__abc123"})";
  const std::string age = R"({"id":2,"sim":"process-age","seconds":120})";
  const std::string stage =
      R"("module":"AppUpdater","method":"stagePackage","args":["https://updates.example/Quorvel.Pos_2.0.0.1_x64.msix","2.0.0.1"]})";
  struct Case {
    const char* label;
    std::vector<std::string> lines;  // after the identity and the age
    std::vector<std::string> answers;
  } cases[] = {
      {"a staging",
       {R"({"id":3,"sim":"next-staging","hold":true})", R"({"id":4,)" + stage},
       {R"({"id":3,"sim":"ok"})",
        R"({"id":4,"reject":{"code":"EUNSPECIFIED","message":"La preparación del paquete se canceló.","userInfo":null}})"}},
      {"a registration",
       {R"({"id":3,)" + stage, R"({"id":4,"sim":"next-registration","hold":true})",
        R"({"id":5,"module":"AppUpdater","method":"registerStagedPackage","args":[]})"},
       {R"({"id":3,"resolve":{"fullName":"Quorvel.Pos_2.0.0.1_x64__abc123"}})", R"({"id":4,"sim":"ok"})",
        R"({"id":5,"reject":{"code":"EUNSPECIFIED","message":"No se pudo registrar la versión nueva: 0x800704C7","userInfo":null}})"}},
  };
  // Each case runs twice, and all input is written and closed before any output is read.
  std::vector<std::pair<const Case*, std::unique_ptr<pt::ChildProcess>>> copies;
  for (auto& c : cases)
    for (int i = 0; i < 2; ++i) {
      auto& quorvel = *copies.emplace_back(&c, std::make_unique<pt::ChildProcess>()).second;
      quorvel.WriteLine(identity);
      quorvel.WriteLine(age);
      for (auto& line : c.lines) quorvel.WriteLine(line);
      quorvel.CloseInput();
    }
  for (auto& [c, quorvel] : copies) {
    SCOPED_TRACE(c->label);
    std::vector<std::string> answers;
    // Each line may take up to 45 s, more than the 30 s a held staging is given before the window
    // goes.
    while (auto line = quorvel->ReadLine(std::chrono::seconds(45)))
      if (line->rfind(R"({"id":)", 0) == 0) answers.push_back(*line);
    // The sim answers for identity and age come first, then the case's own answers in order.
    std::vector<std::string> expected{R"({"id":1,"sim":"ok"})", R"({"id":2,"sim":"ok"})"};
    expected.insert(expected.end(), c->answers.begin(), c->answers.end());
    EXPECT_EQ(answers, expected);
    EXPECT_EQ(quorvel->Wait(std::chrono::seconds(10)), 0);
  }
}

TEST(AppUpdaterProcess, ATillClosedMidDownloadStopsAtOnceAndNoOtherCopyWritesItsFile) {
  // Two copies of the app with the same folders (each a session of its own, so neither hands
  // its start to the other): copy 1 downloads from a server that stalls after 300 000 bytes.
  pt::TemporaryAppData files;
  const fs::path served = files.Root() / "served";
  fs::create_directories(served);
  const auto content = Bytes(1'000'000, 5);
  pt::WriteFileBytes(served / "setup.exe", content);
  auto hash = HashAlgorithmProvider::OpenAlgorithm(HashAlgorithmNames::Sha256()).CreateHash();
  hash.Append(CryptographicBuffer::CreateFromByteArray(content));
  const std::string digest = to_string(CryptographicBuffer::EncodeToHexString(hash.GetValueAndReset()));
  const fs::path data = files.Root() / "data";
  fs::create_directories(data);
  const fs::path file = data / "Quorvel" / "LocalCache" / "updates" / "setup.exe";
  // Both copies get this environment, so both keep their updates under the same data folder and
  // write the same file.
  const std::vector<std::string> sameFolders{"XDG_DATA_HOME=" + data.string()};
  auto answer = [](pt::ChildProcess& copy, int id) { return copy.ReadLineContaining("{\"id\":" + std::to_string(id) + ","); };
  // Starts a copy's file server on its port, with an optional hold, and sets a package identity
  // without version details.
  auto start = [&](pt::ChildProcess& copy, const std::string& port, const std::string& hold) {
    copy.WriteLine(R"({"id":1,"sim":"serve-folder","folder":")" + served.string() + R"(","port":)" + port + hold + "}");
    EXPECT_EQ(answer(copy, 1), R"({"id":1,"sim":"ok"})");
    copy.WriteLine(R"({"id":2,"sim":"package-identity","name":"Quorvel.Pos"})");
    EXPECT_EQ(answer(copy, 2), R"({"id":2,"sim":"ok"})");
  };
  const std::string port1 = std::to_string(FreePort());
  pt::ChildProcess copy1("Quorvel", {}, sameFolders);
  start(copy1, port1, R"(,"holdAfter":300000)");
  copy1.WriteLine(R"({"id":3,"module":"AppUpdater","method":"download","args":["setup.exe","https://127.0.0.1:)" + port1 +
                  R"(/setup.exe",0]})");
  // file_size with an error_code returns static_cast<uintmax_t>(-1) instead of throwing while the
  // file does not exist yet.
  ASSERT_TRUE(pt::AwaitNetwork([&] {
    std::error_code error;
    return fs::file_size(file, error) == 300'000;
  }));

  // Copy 2 can neither write the file nor remove it while copy 1 has it open.
  const std::string port2 = std::to_string(FreePort());
  const std::string url2 = "https://127.0.0.1:" + port2 + "/setup.exe";
  pt::ChildProcess copy2("Quorvel", {}, sameFolders);
  start(copy2, port2, "");
  // Copy 2's own server is not held, yet its download fails because copy 1 has the file open.
  copy2.WriteLine(R"({"id":3,"module":"AppUpdater","method":"download","args":["setup.exe",")" + url2 + R"(",0]})");
  EXPECT_EQ(answer(copy2, 3), R"({"id":3,"reject":{"code":"EUNSPECIFIED","message":"No se pudo bajar la actualización: )"
                              R"(The process cannot access the file because it is being used by another process.","userInfo":null}})");
  copy2.WriteLine(R"({"id":4,"module":"AppUpdater","method":"removeFile","args":["setup.exe"]})");
  // removeFile resolves false, and the bytes on disk are still copy 1's 300000.
  EXPECT_EQ(answer(copy2, 4), R"({"id":4,"resolve":false})");
  EXPECT_EQ(pt::ReadFileBytes(file), Prefix(content, 300'000));
  // Nor run the part of the installer written so far (Windows does not map a program that is
  // open for writing).
  copy2.WriteLine(R"({"id":7,"module":"AppUpdater","method":"install","args":["setup.exe"]})");
  EXPECT_EQ(answer(copy2, 7), R"({"id":7,"reject":{"code":"EUNSPECIFIED","message":"No se pudo ejecutar el instalador, código 26","userInfo":null}})");

  // The till is closed: copy 1's download is cancelled at once, answers, and the process ends
  // without waiting for the server (well before the 30 s bound of calls that wait on a person).
  copy1.CloseInput();
  EXPECT_EQ(answer(copy1, 3), R"({"id":3,"reject":{"code":"EUNSPECIFIED","message":"No se pudo bajar la actualización: )"
                              R"(La descarga se canceló.","userInfo":null}})");
  EXPECT_EQ(copy1.Wait(std::chrono::seconds(10)), 0);
  EXPECT_EQ(pt::ReadFileBytes(file), Prefix(content, 300'000));

  // Copy 2 now resumes from what copy 1 kept.
  copy2.WriteLine(R"({"id":5,"module":"AppUpdater","method":"download","args":["setup.exe",")" + url2 + R"(",300000]})");
  EXPECT_EQ(answer(copy2, 5), R"({"id":5,"resolve":{"bytes":1000000,"completed":true,"total":1000000}})");
  copy2.WriteLine(R"({"id":6,"module":"AppUpdater","method":"hashFile","args":["setup.exe"]})");
  // The digest matches the served file, so the two downloads joined into the right bytes.
  EXPECT_EQ(answer(copy2, 6), R"({"id":6,"resolve":")" + digest + R"("})");
  copy2.WriteLine(R"({"id":8,"module":"AppUpdater","method":"install","args":["setup.exe"]})");
  EXPECT_EQ(answer(copy2, 8), R"({"id":8,"resolve":true})");
  copy2.CloseInput();
  EXPECT_EQ(copy2.Wait(), 0);
}
