// Application instances registered under keys; where a session's keys live is told in
// testing/lifecycle.h. An activation goes through a key's socket between processes of the same
// user only: both ends check the other's credentials.
#include "platform/lifecycle.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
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
// Bounds on a session peer that does not move: taking the key's lock, connecting to its socket.
constexpr auto kSessionLockBound = std::chrono::seconds(5);
constexpr int kConnectBoundSeconds = 5;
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

// ---- keys in the session: one socket per key in the user's session folder ----

std::string SessionFolder() {
  std::string folder;
  if (const char* dir = std::getenv("QUORVEL_SESSION_DIR"); dir && *dir) {
    folder = dir;
  } else if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
    folder = std::string(runtime) + "/quorvel";
  } else {
    folder = "/tmp/quorvel-" + std::to_string(geteuid());
  }
  if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) ThrowSystemError(errno, "cannot make " + folder);
  // Anyone who could write here could take the key or pose as its holder.
  struct stat info {};
  if (lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != geteuid() ||
      (info.st_mode & 077) != 0)
    throw hresult_error(E_ACCESSDENIED, to_hstring("The session folder " + folder + " is not the user's own."));
  return folder;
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

// Held while a process looks a key up, registers or gives it up.
class KeyLock {
 public:
  // Only a regular file of the folder's own locks: a link there is not followed, nor a pipe
  // waited on.
  explicit KeyLock(const std::string& path)
      : file_(open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600)) {
    struct stat info {};
    if ((file_.fd < 0 && (errno == ELOOP || errno == ENXIO || errno == EISDIR)) ||
        (file_.fd >= 0 && fstat(file_.fd, &info) == 0 && !S_ISREG(info.st_mode)))
      throw hresult_error(E_ACCESSDENIED, to_hstring("The key's lock " + path + " is not a file."));
    if (file_.fd < 0) ThrowSystemError(errno, "cannot open " + path);
    auto deadline = std::chrono::steady_clock::now() + kSessionLockBound;
    while (flock(file_.fd, LOCK_EX | LOCK_NB) != 0) {
      if ((errno != EWOULDBLOCK && errno != EINTR) || std::chrono::steady_clock::now() > deadline)
        ThrowSystemError(errno, "cannot lock " + path);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

 private:
  Fd file_;  // closing it releases the lock
};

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

// A connection to the real process that holds a key; one hand-over at a time goes through it.
struct SessionConnection {
  Fd socket;
  std::mutex mutex;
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
  std::shared_ptr<SessionConnection> connection;  // another copy in the session

  void RaiseActivated(const std::shared_ptr<AppInstanceImpl>& self, const AppActivationArguments& args) {
    try {
      activated(plat::detail::StandinAccess::Make<AppInstance>(self), args);
    } catch (...) {
    }
  }
};

// The socket of the key this process holds in the session, and the thread that takes the
// hand-overs arriving on it and raises Activated.
class SessionListener {
 public:
  SessionListener(std::string folder, std::string name, Fd socket)
      : folder_(std::move(folder)), name_(std::move(name)), fds_(std::make_shared<Descriptors>()) {
    fds_->socket = std::move(socket);
    fds_->stop = Fd(eventfd(0, EFD_CLOEXEC));
    if (fds_->stop.fd < 0) ThrowSystemError(errno, "eventfd");
    struct stat info {};
    if (stat(SocketPath().c_str(), &info) == 0) {
      device_ = info.st_dev;
      inode_ = info.st_ino;
    }
  }

  void Start(std::shared_ptr<AppInstanceImpl> current) {
    thread_ = std::thread([fds = fds_, current] { Run(*fds, current); });
  }

  // Gives the key up: the socket file goes while it is still this listener's, then the thread
  // stops (or is left to end by itself when it is the one giving the key up).
  ~SessionListener() {
    try {
      KeyLock lock(folder_ + "/" + name_ + ".lock");
      RemoveOwnSocketFile();
    } catch (...) {
      RemoveOwnSocketFile();
    }
    uint64_t one = 1;
    (void)!write(fds_->stop.fd, &one, sizeof(one));
    if (!thread_.joinable()) return;
    if (thread_.get_id() == std::this_thread::get_id()) thread_.detach();  // it ends once it returns
    else thread_.join();
  }

 private:
  std::string SocketPath() const { return folder_ + "/" + name_ + ".sock"; }

  void RemoveOwnSocketFile() {
    struct stat info {};
    if (stat(SocketPath().c_str(), &info) == 0 && info.st_dev == device_ && info.st_ino == inode_)
      unlink(SocketPath().c_str());
  }

  // Shared with the thread, which may outlive the listener when it gives the key up itself.
  struct Descriptors {
    Fd socket;  // listening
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

  std::string folder_, name_;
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
using AppLifecycle::detail::SessionConnection;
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
  std::vector<AsyncCompletion<void>> unanswered;  // kept so they stay pending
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
  std::shared_ptr<SessionConnection> holder;  // another process holds the key
  DWORD holderProcessId = 0;
  std::unique_ptr<SessionListener> listener;  // or this process now does
};

// The process that holds the key, when one listens on its socket; nothing when none does.
std::optional<SessionLookup> ConnectToHolder(const std::string& socketPath, const sockaddr_un& address) {
  Fd client(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (client.fd < 0) ThrowSystemError(errno, "socket");
  timeval bound{kConnectBoundSeconds, 0};  // a holder whose backlog is full and that accepts nothing
  setsockopt(client.fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof(bound));
  if (connect(client.fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) {
    pid_t pid = 0;
    if (!PeerIsThisUser(client.fd, &pid))
      throw hresult_error(E_ACCESSDENIED, L"The key is held by a process of another user.");
    SessionLookup result;
    result.holder = std::make_shared<SessionConnection>();
    result.holder->socket = std::move(client);
    result.holderProcessId = static_cast<DWORD>(pid);
    return result;
  }
  if (errno != ECONNREFUSED && errno != ENOENT) ThrowSystemError(errno, "cannot reach " + socketPath);
  return std::nullopt;
}

SessionLookup FindOrListenInSession(const std::wstring& key) {
  std::string folder = SessionFolder();
  std::string name = KeyFileName(key);
  std::string socketPath = folder + "/" + name + ".sock";
  sockaddr_un address = SocketAddress(socketPath);
  // A holder is found without the key's lock, so a copy stopped while it holds the lock keeps no
  // later copy from the holder; the lock is taken only to register, and the holder looked for
  // again under it.
  if (auto held = ConnectToHolder(socketPath, address)) return std::move(*held);
  KeyLock lock(folder + "/" + name + ".lock");
  if (auto held = ConnectToHolder(socketPath, address)) return std::move(*held);

  SessionLookup result;
  // Nobody holds the key; a socket file left by a copy that ended without giving it up goes.
  if (unlink(socketPath.c_str()) != 0 && errno != ENOENT) ThrowSystemError(errno, "cannot remove " + socketPath);
  Fd server(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (server.fd < 0) ThrowSystemError(errno, "socket");
  if (bind(server.fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0)
    ThrowSystemError(errno, "cannot bind " + socketPath);
  if (listen(server.fd, 16) != 0) ThrowSystemError(errno, "cannot listen on " + socketPath);
  result.listener = std::make_unique<SessionListener>(folder, name, std::move(server));
  return result;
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
    lookup = FindOrListenInSession(key);
    if (lookup.holder) {
      auto other = std::make_shared<AppInstanceImpl>();
      other->key = key;
      other->processId = lookup.holderProcessId;
      other->connection = lookup.holder;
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
    // A real process: the answer may take as long as that process does, so it is read on a
    // thread of its own rather than on the pool.
    std::thread([connection = impl_->connection, line = HandOverLine(args), done] {
      std::lock_guard lock(connection->mutex);
      if (!SendAll(connection->socket.fd, line)) return FailAfterDelay(done);
      std::string answer;
      char c = 0;
      for (;;) {
        auto n = read(connection->socket.fd, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || c == '\n' || answer.size() > 16) break;
        answer += c;
      }
      if (c == '\n' && answer == "ok") return done.Complete();
      FailAfterDelay(done);
    }).detach();
  }
  return done.Async();
}

event_token AppInstance::Activated(std::function<void(const AppInstance&, const AppActivationArguments&)> handler) const {
  return impl_->activated.add(std::move(handler));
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

void ShareInstanceKeysWithSession() {
  Keys().session = true;
  standin::JoinSessionDesktop();
}

}  // namespace testing

}  // namespace plat
