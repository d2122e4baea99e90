// Application instances registered under keys; where a session's keys live is told in
// testing/lifecycle.h.
// - A key of the session is held by the process that holds the first byte of the key's lock file
//   (a record lock the kernel keeps and drops with the process), from the moment it takes the key
//   until its process ends, also once it has given the key up as it ends: later copies find it
//   whatever it is doing, and wait out one that is ending.
// - The holder takes hand-overs on the key's socket while it also holds the second byte. A
//   hand-over to it waits while it registers, is stopped or is busy (at most 60 s), and fails once
//   its process has ended.
// - An activation goes through the socket between processes of the same user only: both ends
//   check the other's credentials. The session folder is the user's own and private (made so when
//   it is the user's and open to others); a candidate that is not is passed over for the next.
#include "platform/lifecycle.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/json.h"
#include "platform/standin/access.h"
#include "platform/standin/desktop.h"
#include "platform/standin/fd.h"
#include "platform/standin/kernel.h"
#include "platform/standin/scheduler.h"
#include "platform/standin/session_desktop.h"
#include "platform/standin/storage_model.h"
#include "platform/testing/desktop.h"
#include "platform/testing/lifecycle.h"
#include "platform/text.h"

namespace plat {

namespace {

using standin::Fd;

constexpr HRESULT RPC_E_DISCONNECTED = static_cast<HRESULT>(0x80010108);
// A hand-over to a copy whose process ends is seen to fail only this long after the end, so a
// waiter watching both learns of the end first.
constexpr auto kBrokenHandOverDelay = std::chrono::milliseconds(100);
constexpr HRESULT RPC_E_TIMEOUT = static_cast<HRESULT>(0x8001011F);
// How long a hand-over waits for a copy in the session that does not take it (stopped, hung).
constexpr auto kSessionHandOverBound = std::chrono::seconds(60);
// A hand-over is one short line; a peer that sends more is cut off.
constexpr size_t kMaximumHandOverBytes = 64 * 1024;

[[noreturn]] void ThrowSystemError(int error, const std::string& what) {
  throw hresult_error(E_FAIL, to_hstring(what + ": " + std::strerror(error)));
}

// A simulated copy that took an activation brings its main window (its first visible window
// without an owner) to the front, as the program does: only when it may take the foreground.
void BringSimulatedCopyForward(DWORD processId) {
  auto& d = standin::Desktop::Get();
  std::lock_guard lock(d.mutex);
  for (auto& w : d.windows) {
    if (w.processId != processId || !w.visible || w.owner) continue;
    w.minimized = false;
    d.SetForegroundFor(processId, w.hwnd);
    return;
  }
}

void FailAfterDelay(const AsyncCompletion<void>& done) {
  auto& scheduler = standin::Scheduler::Get();
  scheduler.PostAt(scheduler.Now() + kBrokenHandOverDelay, [done] {
    done.Fail(hresult_error(RPC_E_DISCONNECTED, L"The other copy of the program is gone."));
  });
}

bool SendAll(int fd, std::string_view text) {
  while (!text.empty()) {
    auto n = send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool PeerIsThisUser(int fd, pid_t* pid = nullptr) {
  ucred credentials{};
  socklen_t size = sizeof(credentials);
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return false;
  if (pid) *pid = credentials.pid;
  return credentials.uid == geteuid();
}

std::string HandOverLine(const AppLifecycle::AppActivationArguments& args) {
  std::wstring arguments;
  if (auto launch = std::dynamic_pointer_cast<ILaunchActivatedEventArgs>(args.Data())) arguments = launch->Arguments();
  JSValueObject line{{"kind", JSValue(static_cast<int64_t>(args.Kind()))}, {"arguments", JSValue(to_string(arguments))}};
  return ToJson(JSValue(std::move(line))) + "\n";
}

AppLifecycle::AppActivationArguments LaunchArguments(std::wstring arguments) {
  return plat::detail::StandinAccess::Make<AppLifecycle::AppActivationArguments>(
      AppLifecycle::ExtendedActivationKind::Launch, testing::LaunchActivation(std::move(arguments)));
}

// ---- the session folder ----

// A candidate for the session folder: `folder`, below `top`, the top of the user's own part of
// the disk that it lies in.
struct FolderPlace {
  std::filesystem::path top, folder;
};

// $QUORVEL_SESSION_DIR, else $XDG_RUNTIME_DIR/quorvel, then the user's own
// ~/.local/state/quorvel-session, which no other user can claim.
std::vector<FolderPlace> SessionFolderPlaces() {
  std::vector<FolderPlace> places;
  if (const char* dir = std::getenv("QUORVEL_SESSION_DIR"); dir && *dir == '/')
    places.push_back({dir, dir});
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime == '/')
    places.push_back({runtime, std::filesystem::path(runtime) / "quorvel"});
  if (auto home = standin::HomeFolder()) places.push_back({*home, *home / ".local" / "state" / "quorvel-session"});
  return places;
}

// Makes the folder if it is not there and makes it private if it is the user's own and open to
// others; raises E_ACCESSDENIED when it is not the user's own folder, or when a folder on the
// way to it could be changed by someone else.
void MakeSessionFolderPrivate(const FolderPlace& place) {
  standin::MakeFolderPrivate(place.folder, true);
  standin::RequireUsersOwnFolders(place.top, place.folder);
}

// The first candidate that is fit: anyone who could write in the folder could take a key or pose
// as its holder, or read and change the windows the copies publish there.
std::string SessionFolder() {
  auto places = SessionFolderPlaces();
  if (places.empty()) throw hresult_error(E_ACCESSDENIED, L"The user has no session folder.");
  for (size_t i = 0;; ++i) {
    try {
      MakeSessionFolderPrivate(places[i]);
      return places[i].folder.string();
    } catch (const hresult_error&) {
      if (i + 1 == places.size()) throw;
    }
  }
}

// The key as a file name: letters, digits, '.', '-' and '_' stand; any other byte is %XX.
std::string KeyFileName(const std::wstring& key) {
  static const char* hex = "0123456789ABCDEF";
  std::string name;
  for (unsigned char c : to_string(key)) {
    if (std::isalnum(c) || c == '.' || c == '-' || c == '_') {
      name += static_cast<char>(c);
    } else {
      name += '%';
      name += hex[c >> 4];
      name += hex[c & 15];
    }
  }
  return name;
}

// ---- a key's record: "<key>.lock", locked by the key's holder ----

// The holder of a key keeps a record lock on the first byte of its lock file from the moment it
// takes the key until its process ends, and one on the second byte while it takes hand-overs on
// the key's socket. The kernel keeps both and drops them when the holder dies, however it dies,
// so a later copy finds the holder, and whether it takes hand-overs yet or still, without its
// help (it may be stopped, busy or half-way through its start).
constexpr off_t kHolderByte = 0;
constexpr off_t kServingByte = 1;

// False when another process holds the byte.
bool TryLockByte(int fd, off_t byte) {
  struct flock range = standin::LockRange(F_WRLCK, byte, 1);
  if (fcntl(fd, F_SETLK, &range) == 0) return true;
  if (errno == EAGAIN || errno == EACCES) return false;
  ThrowSystemError(errno, "cannot lock the key");
}

void UnlockByte(int fd, off_t byte) {
  struct flock range = standin::LockRange(F_UNLCK, byte, 1);
  fcntl(fd, F_SETLK, &range);
}

// The process that holds the byte, other than this one; nothing when none does.
std::optional<pid_t> ByteHolder(int fd, off_t byte) {
  struct flock range = standin::LockRange(F_WRLCK, byte, 1);
  if (fcntl(fd, F_GETLK, &range) != 0 || range.l_type == F_UNLCK) return std::nullopt;
  return range.l_pid;
}

// Opens the key's lock file: only a regular file of the user's own, no link followed nor pipe
// waited on. One of another user's (left while the folder was open to others) is replaced.
Fd OpenKeyFile(const std::string& path) {
  for (int attempt = 0;; ++attempt) {
    Fd file(open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    struct stat info {};
    if ((file.fd < 0 && (errno == ELOOP || errno == ENXIO || errno == EISDIR)) ||
        (file.fd >= 0 && fstat(file.fd, &info) == 0 && !S_ISREG(info.st_mode)))
      throw hresult_error(E_ACCESSDENIED, to_hstring("The key's lock " + path + " is not a file."));
    if (file.fd < 0) ThrowSystemError(errno, "cannot open " + path);
    if (info.st_uid == geteuid()) return file;
    if (attempt > 0 || unlink(path.c_str()) != 0)
      throw hresult_error(E_ACCESSDENIED, to_hstring("The key's lock " + path + " is another user's."));
  }
}

sockaddr_un SocketAddress(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof(address.sun_path))
    throw hresult_error(E_INVALIDARG, to_hstring("The key's socket path is too long: " + path));
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return address;
}

}  // namespace

namespace AppLifecycle::detail {

class SessionListener;

// The real process of the session that holds a key, as a later copy found it.
struct SessionHolder {
  int keyFile = -1;  // this process's descriptor of the key's lock file, open until it ends
  sockaddr_un socket{};
  pid_t processId = 0;
};

struct SimulatedHolder {
  DWORD processId = 0;
  testing::HandOver answer = testing::HandOver::Accept;
  std::atomic<int> accepted{0};
};

class AppInstanceImpl {
 public:
  bool current = false;
  DWORD processId = 0;
  std::wstring key;  // of the current instance: guarded by the registry mutex
  event<const AppInstance&, const AppActivationArguments&> activated;
  std::shared_ptr<SimulatedHolder> simulated;     // another copy in the model
  std::optional<SessionHolder> session;           // another copy in the session

  // Activations that came before any handler was subscribed (a copy waiting on a registration
  // hands over the moment the key takes hand-overs): the first handler gets them.
  std::mutex unheardMutex;
  std::vector<AppActivationArguments> unheard;

  void RaiseActivated(const std::shared_ptr<AppInstanceImpl>& self, const AppActivationArguments& args) {
    {
      std::lock_guard lock(unheardMutex);
      if (activated.empty()) return unheard.push_back(args);
    }
    try {
      activated(plat::detail::StandinAccess::Make<AppInstance>(self), args);
    } catch (...) {
    }
  }
};

// The socket of the key this process holds in the session, and the thread that takes the
// hand-overs arriving on it and raises Activated. While it lives, this process holds the key's
// serving byte.
class SessionListener {
 public:
  SessionListener(std::string socketPath, Fd socket, int keyFile)
      : socketPath_(std::move(socketPath)), keyFile_(keyFile), fds_(std::make_shared<Descriptors>()) {
    fds_->socket = std::move(socket);
    fds_->stop = Fd(eventfd(0, EFD_CLOEXEC));
    if (fds_->stop.fd < 0) ThrowSystemError(errno, "eventfd");
    struct stat info {};
    if (stat(socketPath_.c_str(), &info) == 0) {
      device_ = info.st_dev;
      inode_ = info.st_ino;
    }
    if (!TryLockByte(keyFile_, kServingByte)) ThrowSystemError(EAGAIN, "cannot mark the key as serving");
  }

  void Start(std::shared_ptr<AppInstanceImpl> current) {
    thread_ = std::thread([fds = fds_, current] { Run(*fds, current); });
  }

  // Takes no more hand-overs: the serving byte goes first, so a copy that then finds the
  // socket closed knows this one is ending; then the socket file (while it is still this
  // listener's) and the thread (left to end by itself when it is the one giving the key up).
  // The key's holder byte stays until the process ends.
  ~SessionListener() {
    UnlockByte(keyFile_, kServingByte);
    struct stat info {};
    if (stat(socketPath_.c_str(), &info) == 0 && info.st_dev == device_ && info.st_ino == inode_)
      unlink(socketPath_.c_str());
    uint64_t one = 1;
    (void)!write(fds_->stop.fd, &one, sizeof(one));
    if (!thread_.joinable()) return;
    if (thread_.get_id() == std::this_thread::get_id()) thread_.detach();  // it ends once it returns
    else thread_.join();
  }

 private:
  // Shared with the thread, which may outlive the listener when it gives the key up itself.
  struct Descriptors {
    Fd socket;  // listening; closed with the last of the two
    Fd stop;    // an eventfd
  };

  struct Client {
    Fd socket;
    std::string received;
  };

  static void Run(const Descriptors& fds, const std::shared_ptr<AppInstanceImpl>& current) {
    std::vector<std::unique_ptr<Client>> clients;
    int listenFd = fds.socket.fd, stopFd = fds.stop.fd;
    for (;;) {
      std::vector<pollfd> polled{{stopFd, POLLIN, 0}, {listenFd, POLLIN, 0}};
      for (auto& client : clients) polled.push_back({client->socket.fd, POLLIN, 0});
      if (poll(polled.data(), polled.size(), -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (polled[0].revents) return;
      for (size_t i = clients.size(); i-- > 0;) {
        if (!polled[i + 2].revents) continue;
        if (!Receive(*clients[i], current)) clients.erase(clients.begin() + static_cast<std::ptrdiff_t>(i));
      }
      if (polled[1].revents & POLLIN) {
        Fd accepted(accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC));
        if (accepted.fd >= 0 && PeerIsThisUser(accepted.fd)) {
          auto client = std::make_unique<Client>();
          client->socket = std::move(accepted);
          clients.push_back(std::move(client));
        }
      }
    }
  }

  // False when the client is done with: it hung up, or sent what is not a hand-over.
  static bool Receive(Client& client, const std::shared_ptr<AppInstanceImpl>& current) {
    char buffer[4096];
    auto n = read(client.socket.fd, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) return true;
    if (n <= 0) return false;
    client.received.append(buffer, static_cast<size_t>(n));
    if (client.received.size() > kMaximumHandOverBytes) return false;
    for (auto newline = client.received.find('\n'); newline != std::string::npos;
         newline = client.received.find('\n')) {
      std::string line = client.received.substr(0, newline);
      client.received.erase(0, newline + 1);
      AppActivationArguments args;
      try {
        JSValue handOver = ParseJson(line);
        auto* kind = handOver["kind"].TryGetInt64();
        auto* arguments = handOver["arguments"].TryGetString();
        if (!kind || !arguments) return false;
        args = plat::detail::StandinAccess::Make<AppLifecycle::AppActivationArguments>(
            static_cast<ExtendedActivationKind>(*kind), testing::LaunchActivation(to_hstring(*arguments)));
      } catch (...) {
        return false;
      }
      current->RaiseActivated(current, args);
      if (!SendAll(client.socket.fd, "ok\n")) return false;
    }
    return true;
  }

  std::string socketPath_;
  int keyFile_;
  std::shared_ptr<Descriptors> fds_;
  dev_t device_ = 0;
  ino_t inode_ = 0;
  std::thread thread_;
};

}  // namespace AppLifecycle::detail

namespace {

using AppLifecycle::AppActivationArguments;
using AppLifecycle::AppInstance;
using AppLifecycle::detail::AppInstanceImpl;
using AppLifecycle::detail::SessionHolder;
using AppLifecycle::detail::SessionListener;
using AppLifecycle::detail::SimulatedHolder;

// Every key this process knows of. The current instance holds at most one key; simulated copies
// hold theirs in line, the first live one holding it.
struct Registry {
  std::mutex mutex;
  std::shared_ptr<AppInstanceImpl> current;
  std::map<std::wstring, std::deque<std::shared_ptr<SimulatedHolder>>> holders;
  std::map<DWORD, std::shared_ptr<SimulatedHolder>> holdersByProcess;
  std::atomic<bool> session{false};           // keys are also looked up in the user's session
  std::unique_ptr<SessionListener> listener;  // the session socket of the key held, if any
  std::map<std::string, Fd> keyFiles;         // by path: opened once, never closed (see kHolderByte)
  std::vector<AsyncCompletion<void>> unanswered;  // kept so they stay pending
  std::function<void()> duringRegistration;
};

Registry& Keys() {
  static auto* registry = new Registry();  // never destroyed: listener threads may outlive main
  return *registry;
}

std::shared_ptr<AppInstanceImpl> CurrentLocked(Registry& r) {
  if (!r.current) {
    r.current = std::make_shared<AppInstanceImpl>();
    r.current->current = true;
    r.current->processId = GetCurrentProcessId();
  }
  return r.current;
}

bool ProcessAlive(DWORD processId) {
  auto& d = standin::Desktop::Get();
  std::lock_guard lock(d.mutex);
  return d.processes.count(processId) != 0;
}

std::shared_ptr<SimulatedHolder> LiveHolderLocked(Registry& r, const std::wstring& key) {
  auto it = r.holders.find(key);
  if (it == r.holders.end()) return nullptr;
  auto& line = it->second;
  while (!line.empty() && !ProcessAlive(line.front()->processId)) line.pop_front();
  return line.empty() ? nullptr : line.front();
}

struct SessionLookup {
  std::optional<SessionHolder> holder;        // another process holds the key
  std::unique_ptr<SessionListener> listener;  // or this process now does
};

// The key's lock file, opened once for the life of the process: closing any descriptor of it
// would drop every lock this process holds on it. Under the registry mutex.
int KeyFileLocked(Registry& r, const std::string& path) {
  auto it = r.keyFiles.find(path);
  if (it == r.keyFiles.end()) it = r.keyFiles.emplace(path, OpenKeyFile(path)).first;
  return it->second.fd;
}

// Under the registry mutex. The holder byte decides: whoever holds it holds the key, whatever
// it is doing, and the first to take it registers.
SessionLookup FindOrListenInSession(Registry& r, const std::wstring& key) {
  std::string folder = SessionFolder();
  std::string name = KeyFileName(key);
  std::string socketPath = folder + "/" + name + ".sock";
  sockaddr_un address = SocketAddress(socketPath);
  const int keyFile = KeyFileLocked(r, folder + "/" + name + ".lock");
  for (int attempt = 0; !TryLockByte(keyFile, kHolderByte); ++attempt) {
    if (auto holder = ByteHolder(keyFile, kHolderByte)) {
      SessionLookup result;
      result.holder = SessionHolder{keyFile, address, *holder};
      return result;
    }
    // The holder let go between the two looks.
    if (attempt == 100) throw hresult_error(E_FAIL, L"The key's holder keeps changing.");
  }

  // The key is this process's. Should what follows fail, it keeps the holder byte: a copy that
  // goes on without taking hand-overs is still one that no later copy serves beside.
  if (auto hook = std::exchange(r.duringRegistration, nullptr)) hook();
  // A socket file left by a copy that ended without giving the key up goes.
  if (unlink(socketPath.c_str()) != 0 && errno != ENOENT) ThrowSystemError(errno, "cannot remove " + socketPath);
  Fd server(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (server.fd < 0) ThrowSystemError(errno, "socket");
  if (bind(server.fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0)
    ThrowSystemError(errno, "cannot bind " + socketPath);
  if (listen(server.fd, SOMAXCONN) != 0) ThrowSystemError(errno, "cannot listen on " + socketPath);
  SessionLookup result;
  result.listener = std::make_unique<SessionListener>(socketPath, std::move(server), keyFile);
  return result;
}

// ---- a hand-over to the holder in the session ----

enum class HandOverTry { Taken, Again, Refused };

// One hand-over on the key's socket: Again when the holder cannot be reached now (its queue is
// full, it closed the socket as it ends) or ended; the connection is watched with the holder's
// process, so its end is seen at once.
HandOverTry TryHandOver(const SessionHolder& holder, const std::string& line, int process,
                        std::chrono::steady_clock::time_point deadline) {
  Fd client(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (client.fd < 0) return HandOverTry::Again;
  if (connect(client.fd, reinterpret_cast<const sockaddr*>(&holder.socket), sizeof(holder.socket)) != 0)
    return HandOverTry::Again;
  if (!PeerIsThisUser(client.fd)) return HandOverTry::Refused;
  if (!SendAll(client.fd, line)) return HandOverTry::Again;  // one short line: the socket's buffer takes it
  std::string answer;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd polled[2] = {{client.fd, POLLIN, 0}, {process, POLLIN, 0}};
    if (poll(polled, process >= 0 ? 2 : 1, 100) < 0 && errno != EINTR) return HandOverTry::Again;
    if (polled[0].revents) {
      char c = 0;
      auto n = read(client.fd, &c, 1);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0 || answer.size() > 16) return HandOverTry::Again;
      if (c == '\n') return answer == "ok" ? HandOverTry::Taken : HandOverTry::Again;
      answer += c;
    } else if (process >= 0 && polled[1].revents) {
      return HandOverTry::Again;
    }
  }
  return HandOverTry::Again;
}

// On a thread of its own: the hand-over waits while the holder registers, is stopped or is busy,
// and fails once the holder's process has ended (100 ms later, as any broken hand-over) or the
// bound has passed. A holder that has given the key up as it ends takes nothing more: it is
// waited out.
void HandOverInSession(const SessionHolder& holder, const std::string& line, const AsyncCompletion<void>& done) {
  const auto deadline = std::chrono::steady_clock::now() + kSessionHandOverBound;
  Fd process(static_cast<int>(syscall(SYS_pidfd_open, holder.processId, 0)));
  for (;;) {
    if (ByteHolder(holder.keyFile, kHolderByte) != holder.processId) return FailAfterDelay(done);
    if (ByteHolder(holder.keyFile, kServingByte) == holder.processId) {
      switch (TryHandOver(holder, line, process.fd, deadline)) {
        case HandOverTry::Taken: return done.Complete();
        case HandOverTry::Refused:
          return done.Fail(hresult_error(E_ACCESSDENIED, L"The key is held by a process of another user."));
        case HandOverTry::Again: break;
      }
    }
    if (std::chrono::steady_clock::now() >= deadline)
      return done.Fail(hresult_error(RPC_E_TIMEOUT, L"The other copy of the program did not take the activation."));
    pollfd polled{process.fd, POLLIN, 0};
    if (process.fd >= 0) poll(&polled, 1, 20);
    else std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace

namespace AppLifecycle {

AppInstance AppInstance::GetCurrent() {
  auto& r = Keys();
  std::lock_guard lock(r.mutex);
  return AppInstance(CurrentLocked(r));
}

AppInstance AppInstance::FindOrRegisterForKey(std::wstring_view keyText) {
  std::wstring key(keyText);
  if (key.empty()) throw hresult_error(E_INVALIDARG, L"The key is empty.");
  auto& r = Keys();
  std::unique_ptr<SessionListener> released;  // stopped once the registry is unlocked
  std::unique_lock lock(r.mutex);
  auto current = CurrentLocked(r);
  if (auto holder = LiveHolderLocked(r, key)) {
    auto other = std::make_shared<AppInstanceImpl>();
    other->key = key;
    other->processId = holder->processId;
    other->simulated = holder;
    return AppInstance(other);
  }
  if (current->key == key) return AppInstance(current);
  SessionLookup lookup;
  if (r.session) {
    lookup = FindOrListenInSession(r, key);
    if (lookup.holder) {
      auto other = std::make_shared<AppInstanceImpl>();
      other->key = key;
      other->processId = static_cast<DWORD>(lookup.holder->processId);
      other->session = std::move(lookup.holder);
      return AppInstance(other);
    }
  }
  released = std::move(r.listener);
  current->key = key;
  r.listener = std::move(lookup.listener);
  if (r.listener) r.listener->Start(current);
  lock.unlock();
  return AppInstance(current);
}

std::wstring AppInstance::Key() const {
  std::lock_guard lock(Keys().mutex);
  return impl_->key;
}

bool AppInstance::IsCurrent() const { return impl_->current; }

DWORD AppInstance::ProcessId() const { return impl_->processId; }

void AppInstance::UnregisterKey() const {
  if (!impl_->current) throw hresult_error(E_ILLEGAL_METHOD_CALL, L"Only the current instance can give up its key.");
  auto& r = Keys();
  std::unique_ptr<SessionListener> released;
  {
    std::lock_guard lock(r.mutex);
    impl_->key.clear();
    released = std::move(r.listener);
  }
}

AppActivationArguments AppInstance::GetActivatedEventArgs() const {
  if (!impl_->current)
    throw hresult_error(E_ILLEGAL_METHOD_CALL, L"Only the current instance knows how it was activated.");
  if (auto args = plat::AppInstance::GetActivatedEventArgs())
    return plat::detail::StandinAccess::Make<AppLifecycle::AppActivationArguments>(
        static_cast<ExtendedActivationKind>(args->Kind()), args);
  return LaunchArguments(GetCommandLineW());
}

IAsyncAction AppInstance::RedirectActivationToAsync(const AppActivationArguments& args) const {
  AsyncCompletion<void> done;
  auto& scheduler = standin::Scheduler::Get();
  if (impl_->current) {
    scheduler.Post([impl = impl_, args, done] {
      impl->RaiseActivated(impl, args);
      done.Complete();
    });
  } else if (auto holder = impl_->simulated) {
    if (!ProcessAlive(holder->processId)) {
      FailAfterDelay(done);
      return done.Async();
    }
    switch (holder->answer) {
      case testing::HandOver::Accept:
        scheduler.Post([holder, done] {
          ++holder->accepted;
          BringSimulatedCopyForward(holder->processId);
          done.Complete();
        });
        break;
      case testing::HandOver::Fail:
        scheduler.Post([done] { done.Fail(hresult_error(E_FAIL, L"The activation could not be handed over.")); });
        break;
      case testing::HandOver::RefuseAsItEnds: {
        auto& r = Keys();
        {
          std::lock_guard lock(r.mutex);
          std::erase(r.holders[impl_->key], holder);
        }
        scheduler.Post([done] { done.Fail(hresult_error(RPC_E_DISCONNECTED, L"The other copy of the program is ending.")); });
        break;
      }
      case testing::HandOver::NeverAnswer: {
        auto& r = Keys();
        std::lock_guard lock(r.mutex);
        r.unanswered.push_back(done);
        break;
      }
      case testing::HandOver::EndProcess:
        scheduler.Post([holder, done] {
          testing::EndProcess(holder->processId);
          FailAfterDelay(done);
        });
        break;
      case testing::HandOver::EndProcessFailingWithIt:
        scheduler.Post([holder, done] {
          // The waits wake only once the failure has reached the waiting copy (its event set).
          standin::EndModelProcess(holder->processId);
          done.Fail(hresult_error(RPC_E_DISCONNECTED, L"The other copy of the program is gone."));
          standin::NotifyWaits();
        });
        break;
    }
  } else {
    // A real process: the answer may take as long as that process does, so it is waited for on
    // a thread of its own rather than on the pool.
    std::thread([holder = *impl_->session, line = HandOverLine(args), done] { HandOverInSession(holder, line, done); })
        .detach();
  }
  return done.Async();
}

event_token AppInstance::Activated(std::function<void(const AppInstance&, const AppActivationArguments&)> handler) const {
  std::vector<AppActivationArguments> unheard;
  event_token token;
  {
    std::lock_guard lock(impl_->unheardMutex);
    token = impl_->activated.add(std::move(handler));
    unheard.swap(impl_->unheard);
  }
  for (auto& args : unheard)
    standin::Scheduler::Get().Post([impl = impl_, args] { impl->RaiseActivated(impl, args); });
  return token;
}

void AppInstance::Activated(event_token token) const { impl_->activated.remove(token); }

}  // namespace AppLifecycle

std::string standin::JoinedSessionFolder() {
  if (!Keys().session) return {};
  try {
    return SessionFolder();
  } catch (const hresult_error&) {
    return {};
  }
}

namespace testing {

void HoldInstanceKey(const std::wstring& key, DWORD processId, HandOver answer) {
  auto holder = std::make_shared<SimulatedHolder>();
  holder->processId = processId;
  holder->answer = answer;
  auto& r = Keys();
  std::lock_guard lock(r.mutex);
  r.holders[key].push_back(holder);
  r.holdersByProcess[processId] = holder;
}

int AcceptedActivations(DWORD processId) {
  auto& r = Keys();
  std::lock_guard lock(r.mutex);
  auto it = r.holdersByProcess.find(processId);
  return it == r.holdersByProcess.end() ? 0 : it->second->accepted.load();
}

bool HoldsInstanceKey(const std::wstring& key) {
  auto& r = Keys();
  std::lock_guard lock(r.mutex);
  return CurrentLocked(r)->key == key;
}

bool ActivateFromAnotherCopy(const std::wstring& key) {
  std::shared_ptr<AppInstanceImpl> current;
  {
    auto& r = Keys();
    std::lock_guard lock(r.mutex);
    current = CurrentLocked(r);
    if (current->key != key) return false;
  }
  {
    // The other copy has just been launched by the user, and lets this one take the foreground
    // before it hands its launch over.
    DWORD other = AddProcess(CurrentImagePath());
    auto& d = standin::Desktop::Get();
    std::lock_guard lock(d.mutex);
    d.foregroundProcess = other;
    d.foregroundGrants = {GetCurrentProcessId()};
  }
  standin::Scheduler::Get().Post([current] { current->RaiseActivated(current, LaunchArguments(L"")); });
  return true;
}

void DuringNextKeyRegistration(std::function<void()> hook) {
  auto& r = Keys();
  std::lock_guard lock(r.mutex);
  r.duringRegistration = std::move(hook);
}

void EndTakingActivations() {
  std::unique_ptr<SessionListener> released;
  auto& r = Keys();
  std::lock_guard lock(r.mutex);
  released = std::move(r.listener);
}

void ShareInstanceKeysWithSession() {
  Keys().session = true;
  standin::JoinSessionDesktop();
}

}  // namespace testing

}  // namespace plat
