// Test controls for the WebView2 stand-in's real browser: its renderers, found in /proc, its
// main processes stopped, and a server that keeps its pages loading.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <stdexcept>

#include "platform/standin/chromium_pipe.h"
#include "platform/standin/webview2_engine.h"
#include "platform/testing/webview2.h"

namespace plat::testing {

// Reads the whole file with raw reads, retrying on EINTR; gives an empty text if it cannot be
// opened or a read fails partway.
std::string ProcessFile(int pid, const char* name) {
  const std::string path = "/proc/" + std::to_string(pid) + "/" + name;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string text;
  char chunk[4096];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      text.clear();  // ESRCH: it ended while being read
      break;
    }
    if (n == 0) break;
    text.append(chunk, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

// Collects pids in /proc that are not zombies, whose process group is one of the running browsers
// and whose command line holds the renderer switch as a whole word.
std::vector<int> BrowserRendererIds() {
  auto browsers = standin::RunningChromiumBrowsers();
  std::vector<int> renderers;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ignored)) {
    std::string name = entry.path().filename();
    // Skips entries that are not pids, such as "self".
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // "pid (name) state ppid pgrp ...": the name may hold blanks and parentheses.
    const int pid = std::stoi(name);
    std::string stat = ProcessFile(pid, "stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    // After the last ')' come the state, the parent and the process group; matching is by group,
    // not by parent.
    std::istringstream fields(stat.substr(close + 1));
    char state = 0;
    int parent = 0, group = 0;
    if (!(fields >> state >> parent >> group) || state == 'Z') continue;
    if (std::find(browsers.begin(), browsers.end(), group) == browsers.end()) continue;
    // A helper sets its title to its whole command line, so its switches may be one text.
    std::string cmdline = ProcessFile(pid, "cmdline");
    // Arguments are NUL-separated; with NULs as blanks and a blank padded at each end,
    // "x\0--type=renderer\0" becomes " x --type=renderer  ", matching whether the switch is its
    // own argument or inside one retitled text.
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    if ((" " + cmdline + " ").find(" --type=renderer ") != std::string::npos) renderers.push_back(pid);
  }
  return renderers;
}

// Keeps only the browsers SetStopped reports as stopped, so the destructor resumes just those.
BrowsersStopped::BrowsersStopped() {
  for (int browser : standin::RunningChromiumBrowsers())
    if (standin::DevToolsPipe::SetStopped(browser, true)) ids_.push_back(browser);
}

// A browser ended meanwhile is no longer found, so its id, maybe another process's by now, gets
// no signal.
BrowsersStopped::~BrowsersStopped() {
  for (int browser : ids_) standin::DevToolsPipe::SetStopped(browser, false);
}

// The zeroed port asks the kernel for a free one, which getsockname reads back into port_.
SilentHttpServer::SilentHttpServer() {
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      listen(listener_, 8) != 0 || getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (listener_ >= 0) close(listener_);
    throw std::runtime_error("cannot listen on loopback");
  }
  port_ = ntohs(address.sin_port);
}

SilentHttpServer::~SilentHttpServer() {
  for (int fd : connections_) close(fd);
  close(listener_);
}

std::string SilentHttpServer::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

// Polls for up to 60 s, accepting connections and reading them; returns true once any connection's
// data since this call holds the blank line ending the headers. No reply is ever sent, and
// connections stay open until the destructor, so the page keeps loading.
bool SilentHttpServer::AwaitRequest() {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::map<int, std::string> received;
  while (std::chrono::steady_clock::now() < deadline) {
    std::vector<pollfd> fds{{listener_, POLLIN, 0}};
    for (int fd : connections_) fds.push_back({fd, POLLIN, 0});
    // The 50 ms poll lets the deadline be rechecked; a connection accepted in this round is polled
    // from the next.
    if (poll(fds.data(), fds.size(), 50) <= 0) continue;
    if (fds[0].revents & POLLIN) {
      int connection = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection >= 0) connections_.push_back(connection);
    }
    for (size_t i = 1; i < fds.size(); ++i) {
      if (!(fds[i].revents & POLLIN)) continue;
      char chunk[4096];
      ssize_t got = read(fds[i].fd, chunk, sizeof(chunk));
      if (got <= 0) continue;
      auto& request = received[fds[i].fd];
      request.append(chunk, static_cast<size_t>(got));
      if (request.find("\r\n\r\n") != std::string::npos) return true;
    }
  }
  return false;
}

}  // namespace plat::testing
