// "AppUpdater": the native steps of updating the installed application. It reports what is
// installed, downloads an installer (".exe") or a package (".msix") over HTTPS into the updates
// folder, resuming a partial download, reports how much of a file is there, computes a file's
// SHA-256 digest for JavaScript to compare, removes downloaded files and cancels what runs. It
// stages and registers a new package version (the registration shuts the app down and restarts
// it), runs a downloaded installer, and closes the app for an update. JavaScript decides what
// to install and when.
#include <atomic>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/modules/AppUpdater.h"

#include "app/host/AppClose.h"
#include "app/host/ModuleRegistry.h"
#include "app/modules/ModuleHelpers.h"
#include "platform/deployment.h"
#include "platform/hashing.h"
#include "platform/http.h"
#include "platform/metadata.h"
#include "platform/package.h"
#include "platform/processlife.h"
#include "platform/shell.h"
#include "platform/storage.h"
#include "platform/storagefiles.h"
#include "platform/win32.h"

using namespace plat;

namespace quorvel {

// Empty in the product; a test sets it before any download runs (AppUpdater.h).
std::function<void()> DownloadFreedHook;

namespace {

// ---- updater state, process-wide; every flag a single byte, written by exchange ----

// A download runs: taken by "download", released when that download settles its promise.
std::atomic<bool> DownloadBusy{false};
// "cancel" asked the running download to stop before its next network read.
std::atomic<bool> DownloadCancelRequested{false};
// The module object whose "download" runs (or ran last): its instance unloading stops it.
std::atomic<const void*> DownloadStartedBy{nullptr};
// A package update (staging, then registration) is in progress.
std::atomic<bool> PackageBusy{false};
// A staging operation runs.
std::atomic<bool> StagingActive{false};
// "cancel" came while staging was active but before its operation was stored.
std::atomic<bool> StageCancelRequested{false};

// Guards StagingOperation, StagedPackageFullName and the registration's wait below; held only
// for short sections.
std::mutex UpdaterMutex;
// The running staging operation, from just after its creation until the wait for it ended.
DeploymentOperation StagingOperation;
// Full name of the version staged last, until "registerStagedPackage" takes it.
std::wstring StagedPackageFullName;
// The registration waiting until the process is old enough: the event that ends its wait at
// once, and the module object whose "registerStagedPackage" it is (its instance unloading ends
// the wait). Both empty while no registration waits; cleared by the registration only while they
// are still its own. At most one registration runs: PackageBusy is held from its staging on.
HANDLE RegistrationWaitEnd = nullptr;
const void* RegistrationAskedBy = nullptr;

// Guards DownloadSend, DownloadBody and DownloadNetworkHolder; held only to store, clear or
// copy them.
std::mutex DownloadNetworkMutex;
// What the running download waits on from the network: its send until the answer's headers are
// in, then the body's stream. "cancel" cancels the one and closes the other, so a wait that the
// server would keep open for ever ends at once.
IAsyncOperation<HttpResponseMessage> DownloadSend;
IInputStream DownloadBody;
// Which download stored the two above (a number of its own, never 0); 0 while they are empty. A
// download clears them only while they are still its own.
uint64_t DownloadNetworkHolder = 0;
uint64_t LastDownloadNetworkHolder = 0;

// One buffer of this size carries a download into its file and a file into its digest.
constexpr uint32_t kTransferBufferBytes = 262'144;
// A progress event at most once per 2 MiB written, besides the first and the last.
constexpr uint64_t kProgressStepBytes = 2'097'152;

constexpr const wchar_t* kNameNotAllowed = L"Nombre de archivo no permitido.";
constexpr const wchar_t* kUpdateFileMissing = L"El archivo de la actualización no está en el equipo.";
constexpr const wchar_t* kUpdateFileLinked = L"El archivo de la actualización es un enlace, no un archivo propio.";

bool IsAsciiLetterOrDigit(wchar_t c) { return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || (c >= L'0' && c <= L'9'); }

wchar_t AsciiLower(wchar_t c) { return c >= L'A' && c <= L'Z' ? static_cast<wchar_t>(c - L'A' + L'a') : c; }

bool StartsWithNoCase(std::wstring_view text, std::wstring_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (AsciiLower(text[i]) != AsciiLower(prefix[i])) return false;
  return true;
}

bool EqualsNoCase(std::wstring_view text, std::wstring_view other) {
  return text.size() == other.size() && StartsWithNoCase(text, other);
}

bool EndsWithNoCase(std::wstring_view text, std::wstring_view suffix) {
  return text.size() >= suffix.size() && StartsWithNoCase(text.substr(text.size() - suffix.size()), suffix);
}

// The only names JavaScript may give for files of the updates folder: no path, no "..", one of
// the two kinds of update file. Checked before any path is built from the name.
bool IsAllowedUpdateFileName(const std::wstring& name) {
  if (name.empty() || name.size() > 128) return false;
  if (name.find(L"..") != std::wstring::npos) return false;
  for (wchar_t c : name)
    if (!IsAsciiLetterOrDigit(c) && c != L'-' && c != L'.' && c != L'_') return false;
  return EndsWithNoCase(name, L".exe") || EndsWithNoCase(name, L".msix");
}

// ---- constants ----

std::string InstalledVersionString() {
  try {
    auto version = Package::Current().Id().Version();
    return std::to_string(version.Major) + "." + std::to_string(version.Minor) + "." + std::to_string(version.Build) +
           "." + std::to_string(version.Revision);
  } catch (...) {
    return {};
  }
}

std::string ArchitectureString() {
  try {
    switch (Package::Current().Id().Architecture()) {
      case ProcessorArchitecture::X86: return "x86";
      case ProcessorArchitecture::X64: return "x64";
      case ProcessorArchitecture::Arm64: return "arm64";
      default: return {};
    }
  } catch (...) {
    return {};
  }
}

std::wstring InstalledLocationPath() {
  try {
    return Package::Current().InstalledLocation().Path();
  } catch (...) {
    return {};
  }
}

// Largest "host-version.json" handed to JavaScript, in bytes.
constexpr int64_t kMaxHostManifestBytes = 65'536;

}  // namespace

std::string HostManifestText(std::string bytes) {
  if (bytes.size() >= 2 && static_cast<uint8_t>(bytes[0]) == 0xFF && static_cast<uint8_t>(bytes[1]) == 0xFE) {
    std::wstring units;
    for (size_t i = 2; i + 1 < bytes.size(); i += 2)
      units += static_cast<wchar_t>(static_cast<uint8_t>(bytes[i]) | (static_cast<uint8_t>(bytes[i + 1]) << 8));
    return to_string(units);
  }
  if (bytes.size() >= 3 && bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) bytes.erase(0, 3);
  return bytes;
}

namespace {

// The raw text of host-bundle\host-version.json in the installed folder (HostManifestText of its
// bytes), or "" when it is missing, empty, larger than 64 KiB or unreadable.
std::string ReadHostBundleManifest() {
  try {
    std::wstring folder = InstalledLocationPath();
    if (folder.empty()) return {};
    std::wstring path = folder + L"\\" + L"host-bundle" + L"\\" + L"host-version.json";
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return {};
    struct Closer {
      HANDLE handle;
      ~Closer() { CloseHandle(handle); }
    } closer{file};
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(file, &size) || size.QuadPart <= 0 || size.QuadPart > kMaxHostManifestBytes) return {};
    std::string bytes(static_cast<size_t>(size.QuadPart), '\0');
    DWORD read = 0;
    if (!ReadFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &read, nullptr)) return {};
    bytes.resize(read);
    return HostManifestText(std::move(bytes));
  } catch (...) {
    return {};
  }
}

bool CanUpdatePackage() {
  try {
    if (InstalledVersionString().empty()) return false;
    return ApiInformation::IsApiContractPresent(L"Windows.Foundation.UniversalApiContract", 10);
  } catch (...) {
    return false;
  }
}

// ---- the updates folder ----

// "updates" in the package's local cache folder, or in the user's temporary folder when the
// package has none. Created when missing; runs on the caller's thread until its first wait.
IAsyncOperation<StorageFolder> DownloadsFolderAsync() {
  StorageFolder base;
  try {
    base = ApplicationData::Current().LocalCacheFolder();
  } catch (...) {
  }
  if (!base) {
    wchar_t buffer[260];
    DWORD length = GetTempPathW(260, buffer);
    if (length == 0 || length > 260) throw hresult_error(E_FAIL, L"Sin carpeta donde guardar la descarga.");
    base = co_await StorageFolder::GetFolderFromPathAsync(std::wstring(buffer, length));
  }
  co_return co_await base.CreateFolderAsync(L"updates", CreationCollisionOption::OpenIfExists);
}

// An update file is a file with this one name, not a link. A link in its place would have the
// updater read, run or overwrite whatever the link names (another of the user's files, a shell),
// and a download would cut and overwrite a file with a second name elsewhere (a hard link)
// under that other name too. The name is looked at through a handle on the name itself, never
// through the link.
void RequireUpdateFile(const StorageFile& file) {
  const std::wstring path = file.Path();
  HANDLE handle = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  BY_HANDLE_FILE_INFORMATION information{};
  const bool read = handle != INVALID_HANDLE_VALUE && GetFileInformationByHandle(handle, &information);
  if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  // A name that cannot be looked at is not taken for a file either.
  if (!read || (information.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0 ||
      information.nNumberOfLinks != 1)
    throw hresult_error(E_ACCESSDENIED, kUpdateFileLinked);
}

// The file of that name in the updates folder; null when there is none (a folder of that name
// included). A link or a file with another name in its place raises kUpdateFileLinked. `name`
// has passed IsAllowedUpdateFileName.
IAsyncOperation<StorageFile> FindDownloadedFileAsync(std::wstring name) {
  StorageFolder folder = co_await DownloadsFolderAsync();
  IStorageItem item = co_await folder.TryGetItemAsync(name);
  StorageFile file = item ? item.try_as<StorageFile>() : StorageFile();
  if (file) RequireUpdateFile(file);
  co_return file;
}

// ---- downloads ----

void EmitDownloadProgress(const ReactContext& context, uint64_t bytes, uint64_t total) noexcept {
  try {
    EmitDeviceEvent(context, "appUpdateProgress",
                    JSValue(JSValueObject{{"bytes", JSValue(static_cast<int64_t>(bytes))},
                                          {"total", JSValue(static_cast<int64_t>(total))}}));
  } catch (...) {
  }
}

JSValue DownloadResult(uint64_t bytes, uint64_t total) {
  return JSValue(JSValueObject{{"bytes", JSValue(static_cast<int64_t>(bytes))},
                               {"total", JSValue(static_cast<int64_t>(total))},
                               {"completed", JSValue(total == 0 || bytes >= total)}});
}

// A resume offset from JavaScript: whole bytes above 0; 0, negatives and NaN start over.
uint64_t ResumeOffsetFrom(double requested) {
  if (!(requested > 0)) return 0;
  if (requested >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(requested);
}

// What one download waits on from the network, in the process-wide slot that "cancel" reads.
// Released before the download frees DownloadBusy, and only while the slot is still its own, so
// the next download's send is never wiped.
class DownloadNetworkSlot {
 public:
  DownloadNetworkSlot() {
    std::lock_guard lock(DownloadNetworkMutex);
    id_ = ++LastDownloadNetworkHolder;
  }
  DownloadNetworkSlot(const DownloadNetworkSlot&) = delete;
  DownloadNetworkSlot& operator=(const DownloadNetworkSlot&) = delete;
  ~DownloadNetworkSlot() { Release(); }

  void Hold(const IAsyncOperation<HttpResponseMessage>& send) {
    std::lock_guard lock(DownloadNetworkMutex);
    DownloadSend = send;
    DownloadBody = {};
    DownloadNetworkHolder = id_;
  }
  void Hold(const IInputStream& body) {
    std::lock_guard lock(DownloadNetworkMutex);
    DownloadSend = {};
    DownloadBody = body;
    DownloadNetworkHolder = id_;
  }
  void Release() {
    std::lock_guard lock(DownloadNetworkMutex);
    if (DownloadNetworkHolder != id_) return;
    DownloadSend = {};
    DownloadBody = {};
    DownloadNetworkHolder = 0;
  }

 private:
  uint64_t id_ = 0;
};

// Ends the running download's wait on the network: the send is cancelled, the body's stream
// closed (which fails a read that waits). On the caller's thread.
void StopDownloadNetworkWait() {
  IAsyncOperation<HttpResponseMessage> send;
  IInputStream body;
  {
    std::lock_guard lock(DownloadNetworkMutex);
    send = DownloadSend;
    body = DownloadBody;
  }
  try {
    if (send) send.Cancel();
    if (body) body.Close();
  } catch (...) {
  }
}

// Streams the body into the file on the thread pool; holds DownloadBusy until it settles.
fire_and_forget DownloadAsync(ReactContext context, std::wstring name, std::wstring address, uint64_t requestedOffset,
                              ReactPromise<JSValue> promise) {
  try {
    co_await resume_background();
    StorageFolder folder = co_await DownloadsFolderAsync();
    // Nothing is created or opened through a link in the file's place, nor a file with another
    // name cut: checked before the file is made, and again on the file the folder gives.
    IStorageItem existing = co_await folder.TryGetItemAsync(name);
    if (StorageFile found = existing ? existing.try_as<StorageFile>() : StorageFile()) RequireUpdateFile(found);
    StorageFile file = co_await folder.CreateFileAsync(name, CreationCollisionOption::OpenIfExists);
    RequireUpdateFile(file);
    IRandomAccessStream fileStream = co_await file.OpenAsync(FileAccessMode::ReadWrite);
    uint64_t offset = std::min(requestedOffset, fileStream.Size());

    HttpClient client;
    HttpRequestMessage request(HttpMethod::Get(), Uri(address));
    if (offset != 0) request.Headers().Insert(L"Range", L"bytes=" + std::to_wstring(offset) + L"-");
    request.Headers().Insert(L"Cache-Control", L"no-cache");
    // A cancel that came before the send was held is seen by the check after it.
    DownloadNetworkSlot network;
    auto sending = client.SendRequestAsync(request, HttpCompletionOption::ResponseHeadersRead);
    network.Hold(sending);
    if (DownloadCancelRequested.load()) sending.Cancel();
    HttpResponseMessage response;
    bool answered = false;
    try {
      response = co_await sending;
      answered = true;
    } catch (...) {
      if (!DownloadCancelRequested.load()) throw;
    }
    if (!answered) {
      // The final event still goes out, so JavaScript that resumes from the last event has the
      // file's size: the send left the file untouched, and no total is known yet.
      const uint64_t size = fileStream.Size();
      fileStream.Close();
      EmitDownloadProgress(context, size, 0);
      throw hresult_error(HRESULT_ERROR_CANCELLED, L"La descarga se canceló.");
    }

    const auto status = static_cast<int32_t>(response.StatusCode());
    if (status != 200 && status != 206) {
      fileStream.Close();
      throw hresult_error(E_FAIL, L"El servidor contestó " + std::to_wstring(status));
    }
    // The body goes into the file as it was sent: only the chunked framing is undone on the
    // way. Under any other transfer coding the bytes are not the file (and a gzip of zeros, say,
    // would expand a thousandfold on the disk if anything expanded it).
    for (const auto& coding : response.Headers().TransferEncoding()) {
      if (!EqualsNoCase(coding.Value(), L"chunked")) {
        fileStream.Close();
        throw hresult_error(E_FAIL, L"El servidor mandó el archivo con una codificación de transferencia.");
      }
    }
    if (offset != 0 && status == 200) offset = 0;
    std::optional<uint64_t> length;
    try {
      length = response.Content().Headers().ContentLength();
    } catch (...) {
      length.reset();
    }
    // Sizes go to JavaScript as signed 64-bit counts: a body that would end past that is no
    // real answer, and the file is left as it was.
    constexpr uint64_t kLargestSize = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    if (length && *length > kLargestSize - offset) {
      fileStream.Close();
      throw hresult_error(E_FAIL, L"El servidor contestó un tamaño imposible.");
    }
    uint64_t total = length ? *length + offset : 0;
    // A partial answer is taken only as the rest of the file from the offset asked: its range
    // starts there and runs to the end of the file it names (or, where it names no length, its
    // body ends the file). Any other would splice a wrong part in, or cut the file short, and
    // still look complete; the file is left as it was.
    std::optional<uint64_t> partEnd;  // of a partial answer: where its bytes end in the file
    if (status == 206) {
      std::optional<HttpContentRangeHeaderValue> range;
      try {
        range = response.Content().Headers().ContentRange();
      } catch (...) {
      }
      const bool notTheRest = offset == 0 || !range || !range->FirstBytePosition() || !range->LastBytePosition();
      if (!notTheRest && *range->FirstBytePosition() != offset) {
        fileStream.Close();
        throw hresult_error(E_FAIL, L"El servidor contestó 206 desde otra posición del archivo.");
      }
      const uint64_t end = notTheRest ? 0 : *range->LastBytePosition() + 1;
      if (notTheRest || (range->Length() && *range->Length() != end) || (length && *length != end - offset)) {
        fileStream.Close();
        throw hresult_error(E_FAIL, L"El servidor contestó 206 con una parte que no es el resto del archivo.");
      }
      partEnd = end;
      total = end;
    }
    fileStream.Size(offset);
    fileStream.Seek(offset);

    IInputStream networkStream = co_await response.Content().ReadAsInputStreamAsync();
    network.Hold(networkStream);
    Buffer buffer(kTransferBufferBytes);
    uint64_t written = offset;
    uint64_t lastReported = written;
    EmitDownloadProgress(context, written, total);
    bool cancelled = false;
    for (;;) {
      if (DownloadCancelRequested.load()) {
        cancelled = true;
        break;
      }
      IBuffer chunk;
      try {
        chunk = co_await networkStream.ReadAsync(buffer, kTransferBufferBytes, InputStreamOptions::Partial);
      } catch (...) {
        // "cancel" closed the stream under the read.
        if (!DownloadCancelRequested.load()) throw;
        cancelled = true;
        break;
      }
      if (!chunk || chunk.Length() == 0) break;
      if (partEnd && chunk.Length() > *partEnd - written)
        throw hresult_error(E_FAIL, L"El servidor contestó 206 con una parte que no es el resto del archivo.");
      co_await fileStream.WriteAsync(chunk);
      written += chunk.Length();
      if (written - lastReported >= kProgressStepBytes) {
        lastReported = written;
        EmitDownloadProgress(context, written, total);
      }
    }
    co_await fileStream.FlushAsync();
    const uint64_t size = fileStream.Size();
    fileStream.Close();
    networkStream.Close();
    EmitDownloadProgress(context, size, total);
    if (cancelled) throw hresult_error(HRESULT_ERROR_CANCELLED, L"La descarga se canceló.");

    JSValue result = DownloadResult(size, total);
    // The next download may start once DownloadBusy is clear: nothing of this one is left for
    // it to find (on the failure path the slot has already gone with the block).
    network.Release();
    DownloadCancelRequested.exchange(false);
    DownloadBusy.exchange(false);
    if (DownloadFreedHook) DownloadFreedHook();
    promise.Resolve(result);
  } catch (...) {
    std::wstring message = CurrentExceptionMessage();
    DownloadCancelRequested.exchange(false);
    DownloadBusy.exchange(false);
    if (DownloadFreedHook) DownloadFreedHook();
    promise.Reject(L"No se pudo bajar la actualización: " + message);
  }
}

// ---- state, digest and removal ----

// The coroutines behind "getDownloadState", "hashFile", "removeFile" and "install" move to the
// thread pool first, so a failure raised on a pool thread is caught on the thread it was raised.
fire_and_forget GetDownloadStateAsync(std::wstring name, ReactPromise<JSValue> promise) {
  co_await resume_background();
  try {
    StorageFile file = co_await FindDownloadedFileAsync(name);
    JSValueObject state{{"name", JSValue(name)}};
    if (!file) {
      state["path"] = JSValue("");
      state["bytes"] = JSValue(int64_t{0});
    } else {
      BasicProperties properties = co_await file.GetBasicPropertiesAsync();
      state["path"] = JSValue(file.Path());
      state["bytes"] = JSValue(static_cast<int64_t>(properties.Size()));
    }
    promise.Resolve(JSValue(std::move(state)));
  } catch (...) {
    promise.Reject(L"No se pudo leer lo que había bajado: " + CurrentExceptionMessage());
  }
}

// The digest of the bytes the file holds now, as 64 lower-case hexadecimal digits.
IAsyncOperation<hstring> HashFileAsync(std::wstring name) {
  co_await resume_background();
  StorageFile file = co_await FindDownloadedFileAsync(name);
  if (!file) throw hresult_error(E_FAIL, kUpdateFileMissing);
  CryptographicHash hash = HashAlgorithmProvider::OpenAlgorithm(HashAlgorithmNames::Sha256()).CreateHash();
  IRandomAccessStream stream = co_await file.OpenAsync(FileAccessMode::Read);
  Buffer buffer(kTransferBufferBytes);
  for (;;) {
    IBuffer chunk = co_await stream.ReadAsync(buffer, kTransferBufferBytes, InputStreamOptions::None);
    if (!chunk || chunk.Length() == 0) break;
    hash.Append(chunk);
  }
  stream.Close();
  co_return CryptographicBuffer::EncodeToHexString(hash.GetValueAndReset());
}

fire_and_forget RunHashFileAsync(std::wstring name, ReactPromise<std::string> promise) {
  co_await resume_background();
  try {
    hstring digest = co_await HashFileAsync(name);
    promise.Resolve(to_string(digest));
  } catch (...) {
    promise.Reject(L"No se pudo calcular la suma del archivo: " + CurrentExceptionMessage());
  }
}

fire_and_forget RemoveFileAsync(std::wstring name, ReactPromise<bool> promise) {
  co_await resume_background();
  try {
    StorageFile file = co_await FindDownloadedFileAsync(name);
    if (!file) {
      promise.Resolve(false);
      co_return;
    }
    co_await file.DeleteAsync(StorageDeleteOption::PermanentDelete);
    promise.Resolve(true);
  } catch (...) {
    promise.Resolve(false);
  }
}

// ---- package staging and registration ----

// Four parts of 1 to 5 digits, each at most 65535 (leading zeros allowed).
bool IsValidPackageVersion(const std::wstring& version) {
  int parts = 0;
  size_t start = 0;
  for (;;) {
    size_t end = version.find(L'.', start);
    std::wstring_view part = std::wstring_view(version).substr(start, end == std::wstring::npos ? std::wstring::npos : end - start);
    if (part.empty() || part.size() > 5) return false;
    uint32_t value = 0;
    for (wchar_t c : part) {
      if (c < L'0' || c > L'9') return false;
      value = value * 10 + static_cast<uint32_t>(c - L'0');
    }
    if (value > 65535) return false;
    ++parts;
    if (end == std::wstring::npos) break;
    start = end + 1;
  }
  return parts == 4;
}

// The address cut at its first "?" or "#", then the text after its last "/".
std::wstring UrlLastSegment(const std::wstring& address) {
  std::wstring path = address.substr(0, address.find_first_of(L"?#"));
  size_t slash = path.rfind(L'/');
  return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

bool IsMsixUrlForVersion(const std::wstring& address, const std::wstring& version) {
  if (address.size() <= 8 || !StartsWithNoCase(address, L"https://") || address.find(L'\0') != std::wstring::npos)
    return false;
  std::wstring segment = UrlLastSegment(address);
  if (!IsAllowedUpdateFileName(segment)) return false;
  if (segment.size() < 5 || !EndsWithNoCase(segment, L".msix")) return false;
  return segment.find(L"_" + version + L"_") != std::wstring::npos;
}

// The running package's full name with its version field replaced; empty when the full name
// has no version field. Raises the platform's error when the package cannot be read.
std::wstring TargetPackageFullName(const std::wstring& version) {
  std::wstring fullName = Package::Current().Id().FullName();
  size_t first = fullName.find(L'_');
  if (first == std::wstring::npos || first + 1 >= fullName.size()) return {};
  size_t second = fullName.find(L'_', first + 1);
  if (second == std::wstring::npos) return {};
  return fullName.substr(0, first + 1) + version + fullName.substr(second);
}

std::wstring HResultHex(int32_t code) {
  static constexpr wchar_t kDigits[] = L"0123456789ABCDEF";
  std::wstring text = L"0x";
  const auto value = static_cast<uint32_t>(code);
  for (int shift = 28; shift >= 0; shift -= 4) text += kDigits[(value >> shift) & 0xF];
  return text;
}

std::wstring DeploymentErrorText(const DeploymentOperation& operation) {
  try {
    std::wstring text;
    try {
      text = HResultHex(operation.ErrorCode());
    } catch (...) {
      text = L"error desconocido";
    }
    try {
      std::wstring errorText = operation.GetResults().ErrorText();
      if (!errorText.empty()) text += L" " + errorText;
    } catch (...) {
    }
    return text;
  } catch (...) {
    return {};
  }
}

void EmitPhaseProgress(const ReactContext& context, const std::wstring& phase, uint32_t percentage) noexcept {
  try {
    EmitDeviceEvent(context, "appUpdateProgress",
                    JSValue(JSValueObject{{"phase", JSValue(phase)}, {"percentage", JSValue(int64_t{percentage})}}));
  } catch (...) {
  }
}

void ClearStagingFailure() {
  PackageBusy.exchange(false);
  StageCancelRequested.exchange(false);
}

// On the thread pool; progress events arrive on the system's threads.
fire_and_forget StagePackageAsync(ReactContext context, std::wstring address, std::wstring fullName,
                                  ReactPromise<JSValue> promise) {
  co_await resume_background();
  try {
    PackageManager manager;
    StagePackageOptions options;
    DeploymentOperation operation = manager.StagePackageByUriAsync(Uri(address), options);
    operation.Progress([context](const DeploymentOperation&, const DeploymentProgress& progress) {
      EmitPhaseProgress(context, L"stage", progress.percentage);
    });
    {
      std::lock_guard lock(UpdaterMutex);
      StagingOperation = operation;
    }
    if (StageCancelRequested.load()) operation.Cancel();
    try {
      co_await operation;
    } catch (...) {
    }
    {
      std::lock_guard lock(UpdaterMutex);
      StagingOperation = DeploymentOperation();
    }
    StagingActive.exchange(false);
    switch (operation.Status()) {
      case AsyncStatus::Canceled:
        ClearStagingFailure();
        promise.Reject(L"La preparación del paquete se canceló.");
        break;
      case AsyncStatus::Completed: {
        {
          std::lock_guard lock(UpdaterMutex);
          StagedPackageFullName = fullName;
        }
        EmitPhaseProgress(context, L"stage", 100);
        promise.Resolve(JSValue(JSValueObject{{"fullName", JSValue(fullName)}}));
        break;
      }
      default: {
        std::wstring text = L"No se pudo preparar el paquete: " + DeploymentErrorText(operation);
        ClearStagingFailure();
        promise.Reject(text);
        break;
      }
    }
  } catch (...) {
    {
      std::lock_guard lock(UpdaterMutex);
      StagingOperation = DeploymentOperation();
    }
    StagingActive.exchange(false);
    std::wstring text = L"No se pudo preparar el paquete: " + CurrentExceptionMessage();
    ClearStagingFailure();
    promise.Reject(text);
  }
}

// Whole seconds since the process was created; 0 when either time cannot be read.
int64_t ProcessAgeSeconds() {
  FILETIME creation{}, exit{}, kernel{}, user{}, now{};
  if (!GetProcessTimes(GetCurrentProcess(), &creation, &exit, &kernel, &user)) return 0;
  GetSystemTimeAsFileTime(&now);
  auto ticks = [](const FILETIME& t) { return (uint64_t{t.dwHighDateTime} << 32) | t.dwLowDateTime; };
  if (ticks(creation) >= ticks(now)) return 0;
  return static_cast<int64_t>((ticks(now) - ticks(creation)) / 10'000'000);
}

// Registration never begins earlier than this after the process started: 65 s in 100-ns ticks.
constexpr int64_t kMinimumAgeBeforeRegistration = 650'000'000;

void FailRegistration(bool restartRegistered, const std::wstring& text, const ReactPromise<bool>& promise) {
  CancelUpdateClose();
  if (restartRegistered) UnregisterApplicationRestart();
  PackageBusy.exchange(false);
  promise.Reject(text);
}

// Ends the wait of the registration that `asker` asked for, if one waits; on any thread.
void EndRegistrationWaitOf(const void* asker) {
  std::lock_guard lock(UpdaterMutex);
  if (RegistrationWaitEnd && RegistrationAskedBy == asker) SetEvent(RegistrationWaitEnd);
}

// The registration's wait is over: its event leaves the slot (while it is still its own) and
// is closed.
void ReleaseRegistrationWait(HANDLE& waitEnd) {
  if (!waitEnd) return;
  {
    std::lock_guard lock(UpdaterMutex);
    if (RegistrationWaitEnd == waitEnd) {
      RegistrationWaitEnd = nullptr;
      RegistrationAskedBy = nullptr;
    }
  }
  CloseHandle(std::exchange(waitEnd, nullptr));
}

// On the thread pool. `waitEnd` (may be null) ends the wait for the process's age, which then
// fails the registration as cancelled; the coroutine owns and closes it.
fire_and_forget RegisterStagedPackageAsync(ReactContext context, std::wstring fullName, HANDLE waitEnd,
                                           ReactPromise<bool> promise) {
  co_await resume_background();
  bool restartRegistered = false;
  try {
    const int64_t age = ProcessAgeSeconds();
    if (age < 65) {
      const TimeSpan wait(kMinimumAgeBeforeRegistration - age * 10'000'000);
      if (!waitEnd) {
        co_await resume_after(wait);
      } else if (co_await resume_on_signal(waitEnd, wait)) {
        throw hresult_error(HRESULT_ERROR_CANCELLED);
      }
    }
    ReleaseRegistrationWait(waitEnd);
    restartRegistered = SUCCEEDED(RegisterApplicationRestart(nullptr, RESTART_NO_CRASH | RESTART_NO_HANG | RESTART_NO_REBOOT));
    BeginUpdateClose();
    PackageManager manager;
    DeploymentOperation operation =
        manager.RegisterPackageByFullNameAsync(fullName, {}, DeploymentOptions::ForceTargetApplicationShutdown);
    operation.Progress([context](const DeploymentOperation&, const DeploymentProgress& progress) {
      EmitPhaseProgress(context, L"register", progress.percentage);
    });
    try {
      co_await operation;
    } catch (...) {
    }
    if (operation.Status() == AsyncStatus::Completed) {
      PackageBusy.exchange(false);
      promise.Resolve(true);
    } else {
      FailRegistration(restartRegistered, L"No se pudo registrar la versión nueva: " + DeploymentErrorText(operation),
                       promise);
    }
  } catch (...) {
    ReleaseRegistrationWait(waitEnd);
    FailRegistration(restartRegistered, L"No se pudo registrar la versión nueva: " + CurrentExceptionMessage(), promise);
  }
}

// Ends the process 20 s from now if it is still running then.
fire_and_forget ExitWatchdogAsync() {
  co_await resume_after(TimeSpan(200'000'000));
  TerminateProcess(GetCurrentProcess(), 0);
}

}  // namespace

class AppUpdater {
 public:
  static void RegisterMembers(ModuleMembers<AppUpdater>& members) {
    members.Initializer(&AppUpdater::Initialize);
    members.Constants(&AppUpdater::GetConstants);
    members.PromiseMethod(L"getDownloadState", &AppUpdater::GetDownloadState);
    members.PromiseMethod(L"download", &AppUpdater::Download);
    members.PromiseMethod(L"hashFile", &AppUpdater::HashFile);
    members.PromiseMethod(L"removeFile", &AppUpdater::RemoveFile);
    members.PromiseMethod(L"cancel", &AppUpdater::Cancel);
    members.PromiseMethod(L"stagePackage", &AppUpdater::StagePackage);
    members.PromiseMethod(L"registerStagedPackage", &AppUpdater::RegisterStagedPackage);
    members.PromiseMethod(L"exitApp", &AppUpdater::ExitApp);
    members.PromiseMethod(L"install", &AppUpdater::Install);
  }

  // The instance unloads: the session has ended (the till closed, its window destroyed) and
  // nobody waits for a download or a registration any more. What this module started and can no
  // longer finish stops at once and settles its promise: a download as "cancel" stops it, even in
  // a wait on the network, rejected as cancelled, its file keeping what was written for a later
  // resume; a registration still waiting for the process's age registers nothing and fails as
  // cancelled, with the update close and the package slot cleared. What another instance's module
  // started goes on. Nothing here waits for either, so the process can end. On the JavaScript
  // thread.
  ~AppUpdater() {
    EndRegistrationWaitOf(this);
    if (DownloadStartedBy.load() != this || !DownloadBusy.load()) return;
    DownloadCancelRequested.exchange(true);
    StopDownloadNetworkWait();
  }

  void Initialize(const ReactContext& context) { context_ = context; }

  void GetConstants(IJSValueWriter& writer) {
    const std::string version = InstalledVersionString();
    writer.WritePropertyName("installedVersion");
    writer.WriteString(std::string_view(version));
    writer.WritePropertyName("architecture");
    writer.WriteString(std::string_view(ArchitectureString()));
    writer.WritePropertyName("installedLocation");
    writer.WriteString(std::string_view(to_string(InstalledLocationPath())));
    writer.WritePropertyName("hostBundleManifest");
    writer.WriteString(std::string_view(ReadHostBundleManifest()));
    writer.WritePropertyName("canUpdatePackage");
    writer.WriteBoolean(CanUpdatePackage());
  }

  void GetDownloadState(std::wstring name, ReactPromise<JSValue> promise) {
    if (!IsAllowedUpdateFileName(name)) {
      promise.Reject(kNameNotAllowed);
      return;
    }
    GetDownloadStateAsync(std::move(name), std::move(promise));
  }

  void Download(std::wstring name, std::wstring address, double resumeOffset, ReactPromise<JSValue> promise) {
    if (!IsAllowedUpdateFileName(name)) {
      promise.Reject(kNameNotAllowed);
      return;
    }
    // An address with a NUL in it is no address: read as C text it would end there, and its
    // beginning be fetched instead.
    if (address.size() < 9 || !StartsWithNoCase(address, L"https://") || address.find(L'\0') != std::wstring::npos) {
      promise.Reject(L"La dirección de descarga no es https.");
      return;
    }
    if (DownloadBusy.exchange(true)) {
      promise.Reject(L"Ya hay una descarga en curso.");
      return;
    }
    DownloadCancelRequested.exchange(false);
    DownloadStartedBy.store(this);
    DownloadAsync(context_, std::move(name), std::move(address), ResumeOffsetFrom(resumeOffset), std::move(promise));
  }

  void HashFile(std::wstring name, ReactPromise<std::string> promise) {
    if (!IsAllowedUpdateFileName(name)) {
      promise.Reject(kNameNotAllowed);
      return;
    }
    RunHashFileAsync(std::move(name), std::move(promise));
  }

  void RemoveFile(std::wstring name, ReactPromise<bool> promise) {
    if (!IsAllowedUpdateFileName(name)) {
      promise.Reject(kNameNotAllowed);
      return;
    }
    RemoveFileAsync(std::move(name), std::move(promise));
  }

  // The download stops at once, even in a wait on the network; staging ends through its own
  // completion.
  void Cancel(ReactPromise<bool> promise) {
    const bool downloadRunning = DownloadBusy.load();
    if (downloadRunning) {
      DownloadCancelRequested.exchange(true);
      StopDownloadNetworkWait();
    }
    bool stagingApplied = false;
    DeploymentOperation running;
    {
      std::lock_guard lock(UpdaterMutex);
      if (StagingOperation) {
        running = StagingOperation;
      } else if (StagingActive.load()) {
        StageCancelRequested.exchange(true);
        stagingApplied = true;
      }
    }
    // Outside the lock: a cancel can resume the staging coroutine on this thread, and that takes
    // the lock to clear StagingOperation.
    if (running) {
      try {
        running.Cancel();
        stagingApplied = true;
      } catch (...) {
      }
    }
    promise.Resolve(downloadRunning || stagingApplied);
  }

  void StagePackage(std::wstring address, std::wstring version, ReactPromise<JSValue> promise) {
    if (!IsValidPackageVersion(version)) return promise.Reject(L"La versión del paquete no es válida.");
    if (!IsMsixUrlForVersion(address, version)) return promise.Reject(L"La dirección del paquete no es un .msix por https.");
    constexpr const wchar_t* kCannotUpdate = L"Este Windows no sabe actualizar el paquete solo.";
    if (!CanUpdatePackage()) return promise.Reject(kCannotUpdate);
    std::wstring fullName;
    try {
      fullName = TargetPackageFullName(version);
    } catch (...) {
    }
    if (fullName.empty()) return promise.Reject(kCannotUpdate);
    if (DownloadBusy.load() || PackageBusy.exchange(true))
      return promise.Reject(L"Ya hay una actualización del paquete en curso.");
    StageCancelRequested.exchange(false);
    StagingActive.exchange(true);
    {
      std::lock_guard lock(UpdaterMutex);
      StagedPackageFullName.clear();
    }
    StagePackageAsync(context_, std::move(address), std::move(fullName), std::move(promise));
  }

  void RegisterStagedPackage(ReactPromise<bool> promise) {
    std::wstring fullName;
    {
      std::lock_guard lock(UpdaterMutex);
      fullName = std::exchange(StagedPackageFullName, std::wstring());
    }
    if (fullName.empty()) return promise.Reject(L"No hay un paquete preparado para registrar.");
    // Without an event the wait cannot be ended early and simply runs its time.
    HANDLE waitEnd = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (waitEnd) {
      std::lock_guard lock(UpdaterMutex);
      RegistrationWaitEnd = waitEnd;
      RegistrationAskedBy = this;
    }
    RegisterStagedPackageAsync(context_, std::move(fullName), waitEnd, std::move(promise));
  }

  // Never rejects.
  void ExitApp(ReactPromise<bool> promise) {
    const bool posted = ConfirmMainWindowClose();
    if (posted) ExitWatchdogAsync();
    promise.Resolve(posted);
  }

  void Install(std::wstring name, ReactPromise<bool> promise) {
    if (!IsAllowedUpdateFileName(name)) return promise.Reject(kNameNotAllowed);
    RunInstall(context_, std::move(name), std::move(promise));
  }

 private:
  // The shell call runs on the UI thread; the installer is started and not waited for. Static,
  // with its own copy of the context: the instance can unload, and free this module, while the
  // coroutine still waits.
  static fire_and_forget RunInstall(ReactContext context, std::wstring name, ReactPromise<bool> promise) {
    co_await resume_background();
    try {
      StorageFile file = co_await FindDownloadedFileAsync(name);
      if (!file) {
        promise.Reject(kUpdateFileMissing);
        co_return;
      }
      std::wstring path = file.Path();
      ReactDispatcher ui = context ? context.UIDispatcher() : nullptr;
      if (!ui) {
        promise.Reject(kUpdateFileMissing);
        co_return;
      }
      const bool installer = EndsWithNoCase(path, L".exe");
      ui->Post([path, installer, promise] {
        auto result = reinterpret_cast<intptr_t>(
            ShellExecuteW(nullptr, L"open", path.c_str(),
                          installer ? L"/VERYSILENT /SUPPRESSMSGBOXES /NORESTART /UPDATE" : nullptr, nullptr,
                          SW_SHOWNORMAL));
        if (result <= 32) return promise.Reject(L"No se pudo ejecutar el instalador, código " + std::to_wstring(result));
        promise.Resolve(true);
      });
    } catch (...) {
      promise.Reject(kUpdateFileMissing);
    }
  }

  ReactContext context_;
};

static ModuleRegistrationOf<AppUpdater> AppUpdater_ModuleRegistration(L"AppUpdater");

}  // namespace quorvel
