// The windows the real processes of one user session see of each other, kept in the session
// folder (the user's own, closed to everyone else; see lifecycle.cpp):
// - A process that joined the session publishes each top-level window of its own as two entries
//   named after the window's handle: "window-<hex>.lock", an empty file that the process holds an
//   open-file-description lock on for as long as the window exists, and "window-<hex>", a link
//   whose target is the window's state as text ("<process id> <visible> <minimized> <owner>
//   <extended style> <last active popup>"). A short link target is kept in the link's inode, so
//   publishing needs no room on the disk; a new state is made under another name and renamed
//   into place, so a reader meets the old state or the new one whole.
// - A window lives while its lock is held. The kernel drops the lock when the process dies, so
//   the record of a process that died (however it died, whatever process now has its id) is not
//   taken for a window. Records of the dead are cleared away when a process joins the session.
// - What the process is asked to do with its windows (a ShowWindow command, taking the
//   foreground) reaches it as a datagram on "desktop-<tag>.sock", the socket of the process whose
//   handles carry that tag, made while the process has windows published. It is carried out when
//   that process next runs: a process that is stopped carries it out once it is resumed.
// - Only the user's own entries count: a link, a file or a socket of another user, or a lock
//   that is not a regular file, is passed over; a request from another user is ignored.
#include "platform/standin/session_desktop.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/standin/fd.h"

namespace plat::standin {

namespace {

constexpr uint64_t kTagMask = 0xFFFFFFF;  // the handle bits 24 to 51
constexpr size_t kMaximumRequestBytes = 128;

uint64_t HandleValue(HWND hwnd) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(hwnd)); }
HWND HandleOf(uint64_t value) { return reinterpret_cast<HWND>(static_cast<uintptr_t>(value)); }
uint64_t TagOf(HWND hwnd) { return (HandleValue(hwnd) >> 24) & kTagMask; }

std::string Hex(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(value));
  return text;
}

std::string RecordPath(const std::string& folder, HWND hwnd) { return folder + "/window-" + Hex(HandleValue(hwnd)); }
std::string LockPath(const std::string& folder, HWND hwnd) { return RecordPath(folder, hwnd) + ".lock"; }
std::string SocketPath(const std::string& folder, uint64_t tag) { return folder + "/desktop-" + Hex(tag) + ".sock"; }

bool OwnEntry(const struct stat& info) { return info.st_uid == geteuid(); }

// The first byte of a window's lock file, held for writing while the window lives.
struct flock LiveWindowRange(short type) { return LockRange(type, 0, 1); }

// Whether some process holds the lock of the open lock file.
bool Held(int lockFd) {
  flock range = LiveWindowRange(F_RDLCK);
  return fcntl(lockFd, F_OFD_GETLK, &range) == 0 && range.l_type != F_UNLCK;
}

// A regular file of the user's opened without following a link; -1 otherwise.
Fd OpenOwnFile(const std::string& path, int flags) {
  Fd file(open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  struct stat info {};
  if (file.fd >= 0 && (fstat(file.fd, &info) != 0 || !S_ISREG(info.st_mode) || !OwnEntry(info))) return Fd();
  return file;
}

bool SameFile(int fd, const std::string& path) {
  struct stat opened {}, named {};
  return fstat(fd, &opened) == 0 && lstat(path.c_str(), &named) == 0 && opened.st_dev == named.st_dev &&
         opened.st_ino == named.st_ino;
}

std::string StateText(const SessionWindow& w) {
  return std::to_string(w.processId) + " " + (w.visible ? "1" : "0") + " " + (w.minimized ? "1" : "0") + " " +
         Hex(HandleValue(w.owner)) + " " + Hex(static_cast<uint64_t>(w.exStyle)) + " " +
         Hex(HandleValue(w.lastActivePopup));
}

std::optional<SessionWindow> ParseState(HWND hwnd, const std::string& text) {
  unsigned processId = 0;
  int visible = 0, minimized = 0, consumed = 0;
  unsigned long long owner = 0, exStyle = 0, popup = 0;
  if (std::sscanf(text.c_str(), "%u %d %d %llx %llx %llx%n", &processId, &visible, &minimized, &owner, &exStyle,
                  &popup, &consumed) != 6 ||
      static_cast<size_t>(consumed) != text.size())
    return std::nullopt;
  SessionWindow w;
  w.hwnd = hwnd;
  w.processId = processId;
  w.visible = visible != 0;
  w.minimized = minimized != 0;
  w.owner = HandleOf(owner);
  w.exStyle = static_cast<LONG_PTR>(exStyle);
  w.lastActivePopup = HandleOf(popup);
  return w;
}

std::optional<SessionWindow> ReadWindow(const std::string& folder, HWND hwnd) {
  const std::string path = RecordPath(folder, hwnd);
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode) || !OwnEntry(info)) return std::nullopt;
  char target[128];
  ssize_t length = readlink(path.c_str(), target, sizeof target);
  if (length <= 0 || static_cast<size_t>(length) >= sizeof target) return std::nullopt;
  auto state = ParseState(hwnd, std::string(target, static_cast<size_t>(length)));
  if (!state) return std::nullopt;
  // Read after the state: a window withdrawn meanwhile has lost its lock file or its lock.
  Fd lock = OpenOwnFile(LockPath(folder, hwnd), O_RDONLY);
  if (lock.fd < 0 || !Held(lock.fd)) return std::nullopt;
  return state;
}

// ---- this process's side: its published windows and the socket that takes requests ----

void ApplyRequest(const std::string& text) {
  char verb[8] = {};
  unsigned long long value = 0;
  int command = 0;
  int fields = std::sscanf(text.c_str(), "%7s %llx %d", verb, &value, &command);
  HWND hwnd = HandleOf(value);
  auto& d = Desktop::Get();
  std::lock_guard lock(d.mutex);
  auto* w = d.Find(hwnd);
  if (!w || w->processId != GetCurrentProcessId()) return;
  if (fields == 3 && std::strcmp(verb, "show") == 0) ShowWindowAsync(hwnd, command);
  if (fields == 2 && std::strcmp(verb, "front") == 0) d.SetForeground(hwnd);
}

// Shared with the thread that reads the socket, which ends by itself once told to stop.
struct RequestSocket {
  Fd socket;
  Fd stop;  // an eventfd
};

void TakeRequests(const std::shared_ptr<RequestSocket>& s) {
  for (;;) {
    pollfd polled[2] = {{s->stop.fd, POLLIN, 0}, {s->socket.fd, POLLIN, 0}};
    if (poll(polled, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (polled[0].revents) return;
    char text[kMaximumRequestBytes + 1];
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
    iovec part{text, kMaximumRequestBytes};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t n = recvmsg(s->socket.fd, &message, MSG_DONTWAIT);
    if (n < 0) continue;
    const ucred* sender = nullptr;
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c))
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS)
        sender = reinterpret_cast<const ucred*>(CMSG_DATA(c));
    if (!sender || sender->uid != geteuid() || (message.msg_flags & MSG_TRUNC)) continue;
    try {
      ApplyRequest(std::string(text, static_cast<size_t>(n)));
    } catch (...) {
    }
  }
}

struct PublishedWindow {
  Fd lock;  // held: the window lives
  SessionWindow state;
};

// Guarded by the desktop mutex, except `joined`.
struct OwnWindows {
  std::atomic<bool> joined{false};
  std::map<HWND, PublishedWindow> published;
  std::shared_ptr<RequestSocket> requests;  // while some window is published
  std::string requestPath;
};

OwnWindows& Own() {
  static auto* own = new OwnWindows();  // never destroyed: the desktop mutex may be let go at exit
  return *own;
}

void StartTakingRequests(OwnWindows& own, const std::string& folder, uint64_t tag) {
  auto s = std::make_shared<RequestSocket>();
  s->socket = Fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  s->stop = Fd(eventfd(0, EFD_CLOEXEC));
  int on = 1;
  const std::string path = SocketPath(folder, tag);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (s->socket.fd < 0 || s->stop.fd < 0 || path.size() >= sizeof(address.sun_path) ||
      setsockopt(s->socket.fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0)
    return;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  unlink(path.c_str());  // the tag is this process's: a socket of that name is a dead one's
  if (bind(s->socket.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return;
  std::thread([s] { TakeRequests(s); }).detach();
  own.requests = std::move(s);
  own.requestPath = path;
}

void StopTakingRequests(OwnWindows& own) {
  if (!own.requests) return;
  unlink(own.requestPath.c_str());
  uint64_t one = 1;
  (void)!write(own.requests->stop.fd, &one, sizeof one);
  own.requests.reset();
}

// The window's lock file, made new and locked; or one left by a process that died, whose lock
// is taken over. Nothing when another live process holds that name.
Fd TakeWindowLock(const std::string& path) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    Fd lock(open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (lock.fd < 0 && errno == EEXIST) lock = OpenOwnFile(path, O_RDWR);
    if (lock.fd < 0) return Fd();
    flock range = LiveWindowRange(F_WRLCK);
    if (fcntl(lock.fd, F_OFD_SETLK, &range) != 0) return Fd();
    if (SameFile(lock.fd, path)) return lock;  // else cleared away as a dead one's meanwhile
  }
  return Fd();
}

bool WriteState(const std::string& folder, const SessionWindow& state) {
  const std::string path = RecordPath(folder, state.hwnd), made = path + ".new";
  unlink(made.c_str());
  if (symlink(StateText(state).c_str(), made.c_str()) != 0) return false;
  if (std::rename(made.c_str(), path.c_str()) == 0) return true;
  unlink(made.c_str());
  return false;
}

void Withdraw(const std::string& folder, HWND hwnd) {
  unlink(RecordPath(folder, hwnd).c_str());
  unlink(LockPath(folder, hwnd).c_str());
}

SessionWindow StateOf(const WindowRecord& w) {
  return {w.hwnd, w.processId, w.visible, w.minimized, w.owner, w.exStyle, w.lastActivePopup};
}

// Records of processes that died: locks nobody holds, states without a lock, sockets nobody
// reads.
void ClearDeadRecords(const std::string& folder) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(folder.c_str()), closedir);
  if (!dir) return;
  std::vector<std::string> names;
  while (auto* entry = readdir(dir.get())) names.emplace_back(entry->d_name);
  for (const auto& name : names) {
    const std::string path = folder + "/" + name;
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0 || !OwnEntry(info)) continue;
    if (name.rfind("window-", 0) == 0 && name.ends_with(".lock")) {
      Fd lock = OpenOwnFile(path, O_RDONLY);
      if (lock.fd < 0 || Held(lock.fd) || !SameFile(lock.fd, path)) continue;
      unlink(path.substr(0, path.size() - 5).c_str());
      unlink(path.c_str());
    } else if (name.rfind("window-", 0) == 0 && S_ISLNK(info.st_mode) && name.find('.') == std::string::npos) {
      if (lstat((path + ".lock").c_str(), &info) != 0) unlink(path.c_str());
    } else if (name.rfind("desktop-", 0) == 0 && name.ends_with(".sock") && S_ISSOCK(info.st_mode)) {
      Fd probe(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      if (probe.fd < 0 || path.size() >= sizeof(address.sun_path)) continue;
      std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
      if (connect(probe.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 &&
          errno == ECONNREFUSED)
        unlink(path.c_str());
    }
  }
}

bool Ask(const SessionWindow& window, const std::string& text) {
  const std::string folder = JoinedSessionFolder();
  if (folder.empty()) return false;
  const std::string path = SocketPath(folder, TagOf(window.hwnd));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof(address.sun_path)) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode) || !OwnEntry(info)) return false;
  Fd s(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  return s.fd >= 0 && sendto(s.fd, text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                             reinterpret_cast<const sockaddr*>(&address), sizeof address) ==
                          static_cast<ssize_t>(text.size());
}

}  // namespace

void JoinSessionDesktop() {
  const std::string folder = JoinedSessionFolder();
  if (folder.empty()) return;
  ClearDeadRecords(folder);
  Own().joined = true;
  auto& d = Desktop::Get();
  std::lock_guard lock(d.mutex);  // publishes the windows made so far as it is let go
}

void PublishWindowChanges(Desktop& d) {
  auto& own = Own();
  if (!own.joined) return;
  const DWORD self = GetCurrentProcessId();
  std::vector<HWND> gone;
  for (auto& [hwnd, published] : own.published)
    if (!d.Find(hwnd)) gone.push_back(hwnd);
  std::vector<const WindowRecord*> changed;
  for (auto& w : d.windows) {
    if (w.processId != self) continue;
    auto it = own.published.find(w.hwnd);
    if (it == own.published.end() || !(it->second.state == StateOf(w))) changed.push_back(&w);
  }
  if (gone.empty() && changed.empty()) return;
  const std::string folder = JoinedSessionFolder();
  if (folder.empty()) return;
  for (HWND hwnd : gone) {
    Withdraw(folder, hwnd);
    own.published.erase(hwnd);
  }
  for (const WindowRecord* w : changed) {
    auto it = own.published.find(w->hwnd);
    if (it == own.published.end()) {
      Fd lock = TakeWindowLock(LockPath(folder, w->hwnd));
      if (lock.fd < 0) continue;
      it = own.published.emplace(w->hwnd, PublishedWindow{std::move(lock), {}}).first;
    }
    if (WriteState(folder, StateOf(*w))) it->second.state = StateOf(*w);
  }
  if (own.published.empty()) StopTakingRequests(own);
  else if (!own.requests) StartTakingRequests(own, folder, d.HandleTag());
}

std::vector<SessionWindow> SessionWindows() {
  std::vector<SessionWindow> windows;
  const std::string folder = JoinedSessionFolder();
  if (folder.empty()) return windows;
  const uint64_t ownTag = Desktop::Get().HandleTag();
  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(folder.c_str()), closedir);
  if (!dir) return windows;
  std::vector<uint64_t> handles;
  while (auto* entry = readdir(dir.get())) {
    std::string name = entry->d_name;
    if (name.rfind("window-", 0) != 0) continue;
    unsigned long long value = 0;
    int consumed = 0;
    if (std::sscanf(name.c_str() + 7, "%llx%n", &value, &consumed) != 1 || name.size() != 7u + consumed) continue;
    if (TagOf(HandleOf(value)) != ownTag) handles.push_back(value);
  }
  std::sort(handles.begin(), handles.end());
  for (uint64_t value : handles)
    if (auto w = ReadWindow(folder, HandleOf(value))) windows.push_back(*w);
  return windows;
}

std::optional<SessionWindow> FindSessionWindow(HWND hwnd) {
  if (!hwnd || TagOf(hwnd) == Desktop::Get().HandleTag()) return std::nullopt;
  const std::string folder = JoinedSessionFolder();
  if (folder.empty()) return std::nullopt;
  return ReadWindow(folder, hwnd);
}

bool AskToShowWindow(const SessionWindow& window, int command) {
  return Ask(window, "show " + Hex(HandleValue(window.hwnd)) + " " + std::to_string(command));
}

bool AskToBringForward(const SessionWindow& window) { return Ask(window, "front " + Hex(HandleValue(window.hwnd))); }

}  // namespace plat::standin
