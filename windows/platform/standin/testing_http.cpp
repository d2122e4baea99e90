// The tests' HTTPS server on loopback: OpenSSL over plain sockets, one thread per connection,
// one request per connection ("Connection: close"). And the tests' tunnelling proxy, one thread
// per tunnel.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <random>
#include <thread>
#include <csignal>

#include "platform/standin/scheduler.h"
#include "platform/testing/http.h"

namespace plat::testing {

namespace {

// One thread per connection. A connection's thread is joined by the next connection's start once
// it has ended, so a server that runs for hours (the bridge's update server) holds only the
// threads of the connections still open, not one stack for every connection it ever took.
class ConnectionThreads {
 public:
  // Before starting the new thread, joins and forgets the threads that have already recorded
  // themselves as ended. An id found in ended_ but not in threads_ is one whose thread JoinAll has
  // already taken, so it is skipped.
  void Start(std::function<void()> work) {
    std::lock_guard lock(mutex_);
    for (auto id : ended_) {
      auto it = threads_.find(id);
      if (it == threads_.end()) continue;
      it->second.join();
      threads_.erase(it);
    }
    ended_.clear();
    // The new thread can only record itself in ended_ after this Start releases mutex_. Its entry
    // is therefore always in threads_ before its id can show up in ended_.
    std::thread thread([this, work = std::move(work)] {
      work();
      std::lock_guard ending(mutex_);
      ended_.push_back(std::this_thread::get_id());
    });
    auto id = thread.get_id();
    threads_.emplace(id, std::move(thread));
  }

  // Once no connection can start any more.
  void JoinAll() {
    // Swaps the threads out and joins them without holding mutex_. Each finishing thread needs
    // mutex_ to push its id, so joining while holding the lock would deadlock.
    std::map<std::thread::id, std::thread> threads;
    {
      std::lock_guard lock(mutex_);
      threads.swap(threads_);
      ended_.clear();
    }
    for (auto& [id, thread] : threads) thread.join();
  }

 private:
  std::mutex mutex_;
  std::map<std::thread::id, std::thread> threads_;
  std::vector<std::thread::id> ended_;  // of threads_, whose work has returned
};

// Byte-wise case-insensitive comparison, using ASCII letters only, for header and coding names.
// For example, "Range" matches "range", and "chunked" matches "CHUNKED".
bool SameNameAscii(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Supplies the reason phrase for the status line. Any status not listed gets the word "Status", so
// a handler can use any code.
const char* ReasonOf(int status) {
  switch (status) {
    case 100: return "Continue";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 404: return "Not Found";
    case 416: return "Range Not Satisfiable";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

// A self-signed certificate for 127.0.0.1 and localhost, valid from a day ago for a year.
struct Identity {
  EVP_PKEY* key = nullptr;
  X509* certificate = nullptr;
  std::string pem;

  // Builds the key and certificate once per server. Each step's OpenSSL result is unchecked except
  // the first allocation.
  Identity() {
    key = EVP_EC_gen("P-256");
    certificate = X509_new();
    if (!key || !certificate) throw std::runtime_error("LoopbackServer: no key");
    // Version value 2 is X.509 v3 (the field is zero-based), which the extensions below need.
    X509_set_version(certificate, 2);
    // Random serial masked to 31 bits, so the long is never negative.
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), static_cast<long>(std::random_device{}() & 0x7fffffff));
    // Validity starts 86400 seconds (one day) back, so a client whose clock is slightly behind
    // still accepts the certificate.
    X509_gmtime_adj(X509_getm_notBefore(certificate), -86400);
    X509_gmtime_adj(X509_getm_notAfter(certificate), 365L * 86400);
    X509_set_pubkey(certificate, key);
    X509_NAME* name = X509_get_subject_name(certificate);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    // Issuer equals subject, so the certificate signs itself.
    X509_set_issuer_name(certificate, name);
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
    for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"},
                              std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
      X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
      X509_add_ext(certificate, extension, -1);
      X509_EXTENSION_free(extension);
    }
    X509_sign(certificate, key, EVP_sha256());
    // Writes the certificate as PEM into a memory BIO and copies it out, because the BIO's buffer
    // is freed with it.
    BIO* out = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(out, certificate);
    char* data = nullptr;
    long length = BIO_get_mem_data(out, &data);
    pem.assign(data, static_cast<size_t>(length));
    BIO_free(out);
  }
  ~Identity() {
    X509_free(certificate);
    EVP_PKEY_free(key);
  }
};

}  // namespace

// First header whose name matches case-insensitively; duplicates after it are not seen.
std::optional<std::string> ServedRequest::Header(std::string_view name) const {
  for (auto& [key, value] : headers)
    if (SameNameAscii(key, name)) return value;
  return std::nullopt;
}

struct LoopbackServer::Impl {
  Identity identity;
  SSL_CTX* tls = nullptr;
  int listener = -1;
  uint16_t port = 0;
  std::thread acceptor;

  mutable std::mutex mutex;
  std::condition_variable released;
  std::map<std::string, ServedHandler> handlers;
  std::vector<ServedRequest> requests;
  std::set<int> connections;
  ConnectionThreads threads;
  int held = 0;
  uint64_t releases = 0;
  bool stopping = false;

  // Runs on the acceptor thread until accept4 fails for a reason other than EINTR; the destructor
  // brings that about by shutting down the listener.
  void Accept() {
    for (;;) {
      int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR) continue;
        return;
      }
      std::lock_guard lock(mutex);
      if (stopping) {
        ::close(fd);
        return;
      }
      // The fd is recorded under the same lock as the stopping check, so the destructor's shutdown
      // loop sees every connection that got past it.
      connections.insert(fd);
      threads.Start([this, fd] { Connection(fd); });
    }
  }

  // Owns fd for its whole life; the socket is closed here whatever Answer returns.
  void Connection(int fd) {
    SSL* ssl = SSL_new(tls);
    SSL_set_fd(ssl, fd);
    bool clean = false;
    if (SSL_accept(ssl) == 1) clean = Answer(ssl);
    // A clean answer ends with a TLS close_notify; a cut one just closes the socket, which the
    // client sees as a truncated stream.
    if (clean) SSL_shutdown(ssl);
    SSL_free(ssl);
    {
      std::lock_guard lock(mutex);
      // Removed from connections before close, so the destructor never shuts down a descriptor
      // number that may already be reused.
      connections.erase(fd);
    }
    ::close(fd);
  }

  // False when the connection is to be cut rather than closed.
  bool Answer(SSL* ssl) {
    // Reads until the blank line that ends the headers. More than 65536 bytes of head, or a read
    // failure, cuts the connection. Bytes past the blank line are ignored.
    std::string head;
    char chunk[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      int n = SSL_read(ssl, chunk, sizeof chunk);
      if (n <= 0) return false;
      head.append(chunk, static_cast<size_t>(n));
      if (head.size() > 65536) return false;
    }
    ServedRequest request;
    std::istringstream lines(head.substr(0, head.find("\r\n\r\n")));
    std::string line;
    std::getline(lines, line);
    {
      std::istringstream first(line);
      // Only the method and target are taken from the request line; the HTTP version is skipped.
      first >> request.method >> request.target;
    }
    while (std::getline(lines, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      auto colon = line.find(':');
      // Lines without a colon are dropped. Names keep the client's case, and only leading blanks
      // are trimmed from values.
      if (colon == std::string::npos) continue;
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(" \t"));
      request.headers.emplace_back(line.substr(0, colon), value);
    }
    ServedHandler handler;
    {
      std::lock_guard lock(mutex);
      // The request is recorded before its handler runs, so Requests() lists it even if the
      // handler blocks or the connection is later cut.
      requests.push_back(request);
      // Lookup uses the path without its query string. For example, "/a?x=1" uses the handler for
      // "/a", then falls back to "*", and finally to a 404.
      auto it = handlers.find(request.target.substr(0, request.target.find('?')));
      if (it == handlers.end()) it = handlers.find("*");
      if (it != handlers.end()) handler = it->second;
    }
    ServedResponse response;
    if (handler) {
      // The handler runs outside the mutex, so it may call Serve or other locked members.
      response = handler(request);
    } else {
      response.status = 404;
    }
    // Holding before headers means the client sees nothing at all until ReleaseHeld.
    if (response.holdBeforeHeaders && !WaitForRelease()) return false;
    std::string out;
    // Interim (1xx) responses go first, each with its own headers and blank line, ahead of the
    // final status line.
    for (auto& interim : response.interim) {
      out += "HTTP/1.1 " + std::to_string(interim.status) + " " + ReasonOf(interim.status) + "\r\n";
      for (auto& [name, value] : interim.headers) out += name + ": " + value + "\r\n";
      out += "\r\n";
    }
    out += "HTTP/1.1 " + std::to_string(response.status) + " " + ReasonOf(response.status) + "\r\n";
    bool chunked = false;
    if (!response.transferEncoding.empty()) {
      for (auto& value : response.transferEncoding) out += "Transfer-Encoding: " + value + "\r\n";
      // Only the last coding of the last Transfer-Encoding value decides chunking. For "gzip,
      // chunked", the text after the last comma is " chunked", which is trimmed to "chunked", so
      // the body is chunked.
      std::string last = response.transferEncoding.back().substr(response.transferEncoding.back().find_last_of(',') + 1);
      last.erase(0, last.find_first_not_of(' '));
      chunked = SameNameAscii(last, "chunked");
    } else if (response.sendContentLength) {
      out += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
    }
    for (auto& [name, value] : response.headers) out += name + ": " + value + "\r\n";
    // Every response closes the connection, which is why one thread serves exactly one request.
    out += "Connection: close\r\n\r\n";
    if (!WriteAll(ssl, out.data(), out.size())) return false;
    auto writeBody = [&](const uint8_t* bytes, size_t n) {
      if (!chunked) return WriteAll(ssl, bytes, n);
      char size[24];
      // Chunk framing is hex size, CRLF, data, CRLF. For example, 300 bytes are sent as "12c\r\n"
      // followed by the data and "\r\n".
      const int sizeLength = std::snprintf(size, sizeof size, "%zx\r\n", n);
      return WriteAll(ssl, size, static_cast<size_t>(sizeLength)) && WriteAll(ssl, bytes, n) && WriteAll(ssl, "\r\n", 2);
    };

    size_t sent = 0;
    // dropAfter shortens what is sent without changing the body. For example, body 1000 with
    // dropAfter 400 sends 400 bytes and then cuts.
    const size_t end = std::min(response.body.size(), response.dropAfter.value_or(response.body.size()));
    // Hold points are expected in rising order, since only the front one is checked.
    std::deque<size_t> holds;  // the next first
    if (response.holdAfter) holds.push_back(*response.holdAfter);
    if (response.holdAgainAfter) holds.push_back(*response.holdAgainAfter);
    for (;;) {
      // A hold fires once the bytes sent reach its offset. For example, body 1000, chunkSize 300
      // and holdAfter 500 send 300, then 200, park, then send 300 and 200. A hold offset beyond
      // the sending end is never reached.
      if (!holds.empty() && sent >= holds.front()) {
        holds.pop_front();
        if (!WaitForRelease()) return false;
        continue;
      }
      if (sent >= end) break;
      const size_t limit = holds.empty() ? end : std::min(holds.front(), end);
      // A chunkSize of 0 is treated as 1, so the loop always makes progress.
      const size_t n = std::min(std::max<size_t>(response.chunkSize, 1), limit - sent);
      if (!writeBody(response.body.data() + sent, n)) return false;
      sent += n;
      if (response.pause.count() > 0) std::this_thread::sleep_for(response.pause);
    }
    // A dropped body skips the terminating zero chunk and returns false, so Connection cuts
    // without close_notify.
    const bool whole = !response.dropAfter || *response.dropAfter >= response.body.size();
    if (whole && chunked && !WriteAll(ssl, "0\r\n\r\n", 5)) return false;
    return whole;
  }

  // Parks the body until released; false when the server stops first. ReleaseHeld takes the
  // body off the parked count itself, so a test that releases never sees a quiet moment before
  // the body moves on.
  bool WaitForRelease() {
    std::unique_lock lock(mutex);
    if (stopping) return false;
    // releases works as a generation count: any ReleaseHeld after this point changes it, even one
    // that happens before this thread starts waiting.
    const uint64_t seen = releases;
    ++held;
    standin::Scheduler::Get().ParkedBodiesChanged(1);
    released.wait(lock, [&] { return stopping || releases != seen; });
    // Woken by stopping with no release, the waiter takes itself off the parked count, because no
    // ReleaseHeld did it.
    if (releases == seen) {
      --held;
      standin::Scheduler::Get().ParkedBodiesChanged(-1);
      return false;
    }
    return true;
  }

  static bool WriteAll(SSL* ssl, const void* data, size_t size) {
    size_t done = 0;
    while (done < size) {
      // Each write is capped at 1 MiB, so the length always fits SSL_write's int parameter.
      int n = SSL_write(ssl, static_cast<const char*>(data) + done, static_cast<int>(std::min<size_t>(size - done, 1 << 20)));
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }
};

LoopbackServer::LoopbackServer(uint16_t port) : impl_(std::make_shared<Impl>()) {
  auto& s = *impl_;
  // A client that goes away mid-body must not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  s.tls = SSL_CTX_new(TLS_server_method());
  if (!s.tls || SSL_CTX_use_certificate(s.tls, s.identity.certificate) != 1 ||
      SSL_CTX_use_PrivateKey(s.tls, s.identity.key) != 1)
    throw std::runtime_error("LoopbackServer: TLS set-up failed");
  s.listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 asks the system for a free port; getsockname then reports the one it chose.
  address.sin_port = htons(port);
  socklen_t length = sizeof address;
  if (s.listener < 0 || ::bind(s.listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(s.listener, 16) != 0 || ::getsockname(s.listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    throw std::runtime_error("LoopbackServer: cannot listen on loopback port " + std::to_string(port));
  s.port = ntohs(address.sin_port);
  // The certificate is trusted before the acceptor starts, so no client can connect before it
  // would accept the server.
  TrustCertificate(s.identity.pem);
  // The acceptor holds a raw Impl pointer. This is only valid because the destructor joins it
  // before impl_ can be released.
  s.acceptor = std::thread([impl = impl_.get()] { impl->Accept(); });
}

// Order matters. Set stopping, then shut down open sockets to unblock reads and writes, then wake
// parked bodies, then unblock accept4. Join the acceptor before JoinAll so no connection thread
// starts after the join.
LoopbackServer::~LoopbackServer() {
  auto& s = *impl_;
  DistrustCertificate(s.identity.pem);
  {
    std::lock_guard lock(s.mutex);
    s.stopping = true;
    for (int fd : s.connections) ::shutdown(fd, SHUT_RDWR);
  }
  s.released.notify_all();
  ::shutdown(s.listener, SHUT_RDWR);
  s.acceptor.join();
  s.threads.JoinAll();
  ::close(s.listener);
  SSL_CTX_free(s.tls);
}

// The path is appended as given, so it should begin with a slash.
std::wstring LoopbackServer::Url(std::wstring_view path) const {
  return L"https://127.0.0.1:" + std::to_wstring(impl_->port) + std::wstring(path);
}

uint16_t LoopbackServer::Port() const { return impl_->port; }

std::string LoopbackServer::CertificatePem() const { return impl_->identity.pem; }

// A second Serve for the same path replaces the first handler, including a "*" set by ServeFolder.
void LoopbackServer::Serve(const std::string& path, ServedHandler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->handlers[path] = std::move(handler);
}

std::vector<ServedRequest> LoopbackServer::Requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

int LoopbackServer::HeldBodies() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->held;
}

// Releases every body parked now. Bodies that park after this call wait for the next ReleaseHeld.
void LoopbackServer::ReleaseHeld() {
  {
    std::lock_guard lock(impl_->mutex);
    ++impl_->releases;
    // The parked count is cleared here rather than by each woken waiter, so the scheduler never
    // sees a gap between release and the bodies resuming.
    standin::Scheduler::Get().ParkedBodiesChanged(-impl_->held);
    impl_->held = 0;
  }
  impl_->released.notify_all();
}

// Assembles the bytes from two hex strings with 95 zero bytes between them. Each pair of hex
// digits becomes one byte.
std::vector<uint8_t> GzipOf100000Zeros() {
  static const std::string kHead = "1f8b0800000000000203edc13101000000c2a0f54f6d0d0fa0";
  static const std::string kTail = "008057037d9511d4a0860100";
  auto append = [](std::vector<uint8_t>& out, const std::string& hex) {
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
      out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  };
  std::vector<uint8_t> gzip;
  append(gzip, kHead);
  gzip.insert(gzip.end(), 95, 0);
  append(gzip, kTail);
  return gzip;
}

// The content is shared between all requests and copied into each response. The shape supplies the
// other fields, but the status is always set here.
ServedHandler ServeContent(std::vector<uint8_t> content, bool honourRange, ServedResponse shape) {
  auto shared = std::make_shared<const std::vector<uint8_t>>(std::move(content));
  return [shared, honourRange, shape](const ServedRequest& request) {
    const auto& bytes = *shared;
    ServedResponse response = shape;
    response.status = 200;
    response.body = bytes;
    auto range = request.Header("Range");
    // Only the open-ended form "bytes=N-" is honoured; any other Range gets the whole body with
    // 200.
    if (honourRange && range && range->starts_with("bytes=") && range->ends_with("-")) {
      size_t from = std::stoull(range->substr(6, range->size() - 7));
      if (from >= bytes.size()) {
        response.status = 416;
        response.body.clear();
        response.headers.emplace_back("Content-Range", "bytes */" + std::to_string(bytes.size()));
      } else {
        response.status = 206;
        response.body.assign(bytes.begin() + static_cast<std::ptrdiff_t>(from), bytes.end());
        response.headers.emplace_back("Content-Range", "bytes " + std::to_string(from) + "-" +
                                                           std::to_string(bytes.size() - 1) + "/" +
                                                           std::to_string(bytes.size()));
      }
    }
    return response;
  };
}

void LoopbackServer::ServeFolder(const std::filesystem::path& folder, ServedResponse shape) {
  auto dropped = std::make_shared<std::once_flag>();
  auto root = std::filesystem::weakly_canonical(folder);
  std::lock_guard lock(impl_->mutex);
  // Registered as "*", so it answers only paths that have no handler of their own.
  impl_->handlers["*"] = [root, shape, dropped](const ServedRequest& request) {
    std::string path = request.target.substr(0, request.target.find('?'));
    auto file = std::filesystem::weakly_canonical(root / std::filesystem::path(path).relative_path());
    // weakly_canonical has already folded any "..", so the file lies under root only if root is a
    // whole prefix of it. Otherwise, or for anything that is not a regular file, the response is
    // 404.
    auto [end, ignored] = std::mismatch(root.begin(), root.end(), file.begin(), file.end());
    ServedResponse response;
    std::error_code error;
    if (end != root.end() || !std::filesystem::is_regular_file(file, error)) {
      response.status = 404;
      return response;
    }
    std::ifstream in(file, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ServedResponse thisShape = shape;
    bool first = false;
    // The once_flag is shared by every request to this folder. Only the first file served keeps
    // its drop and hold points; later files are served whole and without pauses.
    std::call_once(*dropped, [&] { first = true; });
    if (!first) {
      thisShape.dropAfter.reset();
      thisShape.holdAfter.reset();
      thisShape.holdAgainAfter.reset();
    }
    return ServeContent(std::move(bytes), true, thisShape)(request);
  };
}

// Polls the condition every millisecond of real steady-clock time, not the manual clock. The
// condition is checked once more before a timeout is reported.
bool AwaitNetwork(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// ---- the proxy ----

namespace {

bool SendAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    // MSG_NOSIGNAL makes a closed peer show up as a failed send instead of SIGPIPE. EINTR retries,
    // and any other failure returns false.
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

struct ConnectProxy::Impl {
  int listener = -1;
  uint16_t port = 0;
  std::thread acceptor;

  mutable std::mutex mutex;
  std::vector<std::string> tunnels;
  std::set<int> sockets;  // both ends of every open tunnel, shut down when the proxy goes
  ConnectionThreads threads;
  bool stopping = false;

  void Accept() {
    for (;;) {
      int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR) continue;
        return;
      }
      std::lock_guard lock(mutex);
      if (stopping) {
        ::close(fd);
        return;
      }
      // Both the client socket and later its server socket are registered, so the destructor can
      // shut down every tunnel end.
      sockets.insert(fd);
      threads.Start([this, fd] { Tunnel(fd); });
    }
  }

  // Sockets are always closed here, whichever side ended the tunnel.
  void Tunnel(int client) {
    int server = Open(client);
    if (server >= 0) Relay(client, server);
    Close(client);
    if (server >= 0) Close(server);
  }

  // Reads the CONNECT request and opens its target; -1 when refused or gone.
  int Open(int client) {
    std::string head;
    char chunk[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(client, chunk, sizeof chunk, 0);
      // The size cap is checked before appending, so a head may slightly exceed 65536 bytes before
      // it is refused.
      if (n <= 0 || head.size() > 65536) return -1;
      head.append(chunk, static_cast<size_t>(n));
    }
    std::istringstream first(head.substr(0, head.find("\r\n")));
    std::string method, target;
    first >> method >> target;
    {
      std::lock_guard lock(mutex);
      // The target is recorded even when the request is refused, so Tunnels() shows every attempt.
      tunnels.push_back(target);
    }
    const auto colon = target.rfind(':');
    const std::string host = target.substr(0, colon);
    int targetPort = 0;
    try {
      targetPort = colon == std::string::npos ? 0 : std::stoi(target.substr(colon + 1));
    } catch (...) {
    }
    // Only CONNECT to a loopback name with a valid port is allowed; anything else gets a 403.
    if (method != "CONNECT" || (host != "127.0.0.1" && host != "localhost") || targetPort <= 0 || targetPort > 65535) {
      const std::string refused = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n";
      SendAll(client, refused.data(), refused.size());
      return -1;
    }
    int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (server < 0) return -1;
    {
      std::lock_guard lock(mutex);
      if (stopping) {
        ::close(server);
        return -1;
      }
      // Registered before connect, so a stopping proxy can shut down a connect that is still under
      // way.
      sockets.insert(server);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(targetPort));
    if (::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      const std::string failed = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";
      SendAll(client, failed.data(), failed.size());
      Close(server);
      return -1;
    }
    const std::string established = "HTTP/1.1 200 Connection established\r\nProxy-Agent: loopback\r\n\r\n";
    // Bytes the client sent right after the CONNECT head are forwarded, so they are not lost.
    const std::string early = head.substr(head.find("\r\n\r\n") + 4);
    if (!SendAll(client, established.data(), established.size()) || !SendAll(server, early.data(), early.size())) {
      Close(server);
      return -1;
    }
    return server;
  }

  // Until either side closes or fails; the other is then closed too, as a proxy drops a tunnel.
  static void Relay(int client, int server) {
    char chunk[16384];
    pollfd ends[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
    for (;;) {
      // Blocks with no timeout; the tunnel ends only when a side closes or fails, or when the
      // destructor shuts the sockets down.
      if (::poll(ends, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      for (int i = 0; i < 2; ++i) {
        if (!ends[i].revents) continue;
        ssize_t n = ::recv(ends[i].fd, chunk, sizeof chunk, 0);
        // A zero-length read (peer closed), a read error or a failed forward ends the relay for
        // both directions.
        if (n <= 0 || !SendAll(ends[1 - i].fd, chunk, static_cast<size_t>(n))) return;
      }
    }
  }

  // Removed from the set before close, so the destructor never shuts down a descriptor number that
  // has been closed and reused.
  void Close(int fd) {
    {
      std::lock_guard lock(mutex);
      sockets.erase(fd);
    }
    ::close(fd);
  }
};

ConnectProxy::ConnectProxy() : impl_(std::make_shared<Impl>()) {
  auto& p = *impl_;
  p.listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The address's port is left at zero, so the system picks a free port, which is read back by
  // getsockname.
  socklen_t length = sizeof address;
  if (p.listener < 0 || ::bind(p.listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(p.listener, 16) != 0 || ::getsockname(p.listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    throw std::runtime_error("ConnectProxy: cannot listen on loopback");
  p.port = ntohs(address.sin_port);
  p.acceptor = std::thread([impl = impl_.get()] { impl->Accept(); });
}

// The same shutdown order as the server, without parked bodies to wake: shut down the sockets,
// unblock accept4, join the acceptor, then join the tunnel threads.
ConnectProxy::~ConnectProxy() {
  auto& p = *impl_;
  {
    std::lock_guard lock(p.mutex);
    p.stopping = true;
    for (int fd : p.sockets) ::shutdown(fd, SHUT_RDWR);
  }
  ::shutdown(p.listener, SHUT_RDWR);
  p.acceptor.join();
  p.threads.JoinAll();
  ::close(p.listener);
}

std::string ConnectProxy::Url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

std::vector<std::string> ConnectProxy::Tunnels() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->tunnels;
}

}  // namespace plat::testing
