// A till runs for weeks: one `Quorvel`, driven through its JavaScript bridge as the app drives it,
// with every module's calls and the "sim" actions of a person at the till in a loop, for a while
// (10 minutes unless told otherwise). Each minute it prints the process's resident memory, open
// descriptors, threads and child processes (the browser's among them) and the loops run; at the
// end, whether resident memory stayed within 5 MB of where it stood after the first minute (the
// exit code is 1 when it did not).
//
//   Soak_benchmark [--minutes N] [--skip download,convert] [--wrap "heaptrack"]
//
// The program has a session folder, app data and temporary folder of its own, package identity
// (so toasts show) and an update server on loopback that the bridge's "serve-folder" starts
// inside it. --skip leaves named steps out of the loop (see kSteps below for their names);
// --wrap runs `Quorvel` under a command given by its path (a heap profiler, /usr/bin/heaptrack).
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/json.h"
#include "platform/testing/process.h"

namespace fs = std::filesystem;
using plat::JSValue;
using Clock = std::chrono::steady_clock;

namespace {

// The most, in MB, that resident memory may rise from its reading after the first minute to its
// highest later reading before main returns 1.
constexpr double kAllowedGrowthMb = 5.0;
// The limit covers one Await in total, however many unrelated lines arrive while it waits.
constexpr auto kAnswerLimit = std::chrono::seconds(60);  // a stalled bridge fails the step, not the run

// ---- the process, as /proc shows it ----

struct Sample {
  // VmRSS converted from kB to MB; just below zero when the field could not be read (StatusField's
  // -1 divided by 1024).
  double rssMb = 0;
  // Entries of /proc/<pid>/fd, one per open descriptor.
  int descriptors = 0;
  int threads = 0;
  int children = 0;  // every process below it
};

// Reads /proc/<pid>/status line by line and returns the number after the first line that begins
// with `name:`. strtol skips the blanks before the number and stops at the unit, so "VmRSS:
// 123456 kB" gives 123456. Returns -1 when the file cannot be read or has no such line.
long StatusField(pid_t pid, const std::string& name) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(name + ":", 0) == 0) return std::strtol(line.c_str() + name.size() + 1, nullptr, 10);
  return -1;
}

// An error on opening or advancing stops the count where it stood, so an unreadable folder gives
// 0.
int CountEntries(const std::string& folder) {
  int count = 0;
  std::error_code error;
  for (auto it = fs::directory_iterator(folder, error); !error && it != fs::directory_iterator(); it.increment(error))
    ++count;
  return count;
}

// Counts every process whose chain of parents reaches `root`, root itself not included. The first
// pass reads each process's stat file and files its pid under its parent; the second walks that
// map depth-first from root. With root → A → B and root → C the count is 3.
int Descendants(pid_t root) {
  std::multimap<pid_t, pid_t> byParent;
  std::error_code error;
  for (auto it = fs::directory_iterator("/proc", error); !error && it != fs::directory_iterator(); it.increment(error)) {
    const std::string name = it->path().filename();
    // Only numeric entries are processes; entries such as self or sys are skipped.
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    std::ifstream stat(it->path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The command name in parentheses may itself hold spaces or ')', so fields are taken after the
    // last ')'. close + 2 skips ") ", leaving the state letter followed by the parent pid.
    auto close = text.rfind(')');
    // A process that ended between listing and reading gives an empty text and is skipped.
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    std::string state;
    pid_t parent = 0;
    rest >> state >> parent;
    byParent.emplace(parent, static_cast<pid_t>(std::stol(name)));
  }
  int count = 0;
  // Each pid is filed under one parent only, so the walk reaches each descendant once and needs no
  // visited set.
  std::vector<pid_t> open{root};
  while (!open.empty()) {
    pid_t at = open.back();
    open.pop_back();
    for (auto [it, end] = byParent.equal_range(at); it != end; ++it) {
      ++count;
      open.push_back(it->second);
    }
  }
  return count;
}

// The four fields come from separate reads of /proc made one after another, not from a single
// instant.
Sample Measure(pid_t pid) {
  Sample s;
  s.rssMb = static_cast<double>(StatusField(pid, "VmRSS")) / 1024.0;
  s.threads = static_cast<int>(StatusField(pid, "Threads"));
  s.descriptors = CountEntries("/proc/" + std::to_string(pid) + "/fd");
  s.children = Descendants(pid);
  return s;
}

// ---- the bridge ----

class Bridge {
 public:
  // Holds a reference, so the ChildProcess must outlive the Bridge; in main both live in the same
  // block.
  explicit Bridge(plat::testing::ChildProcess& quorvel) : quorvel_(quorvel) {}

  // Sends one request line (without its id) and returns its id.
  int Send(const std::string& body) {
    // Ids start at 1 and only grow, so Requests() counts every line sent, Posts included.
    const int id = nextId_++;
    quorvel_.WriteLine("{\"id\":" + std::to_string(id) + "," + body + "}");
    // Kept only to name the request in the message printed when it stalls.
    awaited_[id] = body;
    return id;
  }

  // The answer of request `id`, reading past events and other answers; nothing when none came in
  // time. Answers that are rejections or errors are counted under `step`.
  std::optional<JSValue> Await(int id, const std::string& step) {
    // The deadline is fixed once, so event lines and answers to other ids read meanwhile do not
    // extend the wait.
    const auto deadline = Clock::now() + kAnswerLimit;
    for (;;) {
      // The answer may already be here, read while waiting for another request or by Drain or
      // Answered.
      if (auto found = answers_.find(id); found != answers_.end()) {
        JSValue answer = std::move(found->second);
        answers_.erase(found);
        awaited_.erase(id);
        // An answer with a "reject" or "error" member counts as a failure but is still returned.
        // Only a step's first failure is printed, so a step that fails on every loop does not
        // flood stderr.
        if (answer["reject"] != JSValue() || answer["error"] != JSValue()) {
          ++failures_[step];
          if (failures_[step] == 1) std::fprintf(stderr, "%s: %s\n", step.c_str(), plat::ToJson(answer).c_str());
        }
        return answer;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) break;
      // Waits only as long as the deadline leaves; no line in that time ends the wait.
      auto line = quorvel_.ReadLine(left);
      if (!line) break;
      Take(*line);
    }
    // Reached on timeout or when ReadLine gives nothing. The id is dropped from awaited_, and an
    // answer that comes later is still parsed into answers_ by Take.
    ++stalls_[step];
    std::fprintf(stderr, "%s: no answer to request %d (%s)\n", step.c_str(), id, awaited_[id].substr(0, 200).c_str());
    awaited_.erase(id);
    return std::nullopt;
  }

  // `args` must already be the text of a JSON array; it is spliced in as given.
  std::optional<JSValue> Call(const std::string& step, const std::string& module, const std::string& method,
                              const std::string& args = "[]") {
    return Await(Send("\"module\":\"" + module + "\",\"method\":\"" + method + "\",\"args\":" + args), step);
  }
  // `fields` is raw JSON member text such as "key":"F11", appended after the sim name; empty adds
  // nothing.
  std::optional<JSValue> Sim(const std::string& step, const std::string& action, const std::string& fields = "") {
    return Await(Send("\"sim\":\"" + action + "\"" + (fields.empty() ? "" : "," + fields)), step);
  }
  // A call that answers nothing (a Void method).
  void Post(const std::string& module, const std::string& method, const std::string& args = "[]") {
    // Dropped from awaited_ at once, because nothing waits for this answer.
    awaited_.erase(Send("\"module\":\"" + module + "\",\"method\":\"" + method + "\",\"args\":" + args));
  }
  // Reads what has arrived, without waiting.
  void Drain() {
    while (auto line = quorvel_.ReadLine(std::chrono::milliseconds(0))) Take(*line);
  }
  // Whether request `id` has been answered by now (its answer is then kept for Await).
  bool Answered(int id) {
    Drain();
    return answers_.count(id) > 0;
  }

  const std::map<std::string, int>& Failures() const { return failures_; }
  const std::map<std::string, int>& Stalls() const { return stalls_; }
  long Events() const { return events_; }
  // Ids run from 1 to nextId_ - 1, so this is every request sent.
  int Requests() const { return nextId_ - 1; }

 private:
  // Lines that are not JSON are printed and dropped, lines with an "event" member are only
  // counted, and the rest are stored under their integer "id". A line with neither is dropped, and
  // a second answer for the same id replaces the first.
  void Take(const std::string& line) {
    JSValue parsed;
    try {
      parsed = plat::ParseJson(line);
    } catch (const std::exception&) {
      std::fprintf(stderr, "not JSON: %s\n", line.c_str());
      return;
    }
    if (parsed["event"] != JSValue()) {
      ++events_;
      return;
    }
    if (auto id = parsed["id"].TryGetInt64()) answers_[static_cast<int>(*id)] = std::move(parsed);
  }

  plat::testing::ChildProcess& quorvel_;
  int nextId_ = 1;
  std::map<int, JSValue> answers_;
  std::map<int, std::string> awaited_;  // sent, not yet answered
  // Per step name: answers that were rejections or errors, and requests with no answer within
  // kAnswerLimit.
  std::map<std::string, int> failures_, stalls_;
  long events_ = 0;
};

// Encodes text as a JSON string literal, quotes and escapes included, for splicing into request
// text.
std::string Quoted(const std::string& text) { return plat::ToJson(JSValue(text)); }

// Returns the string member `member` of the answer's "resolve" object. It is empty when there was
// no answer, no such member, or the member is not a string.
std::string Text(const std::optional<JSValue>& answer, const char* member) {
  if (!answer) return {};
  const JSValue& value = (*answer)["resolve"][member];
  return value.TryGetString() ? value.AsString() : std::string();
}

// ---- the loop ----

struct Folders {
  // `saved` is the folder the save dialog is answered with; `image` is the file the image picker
  // is answered with.
  fs::path saved, image;
  // The loopback port that the setup "serve-folder" sim gets for the update server; 0 when
  // FreePort found none.
  int updatePort = 0;
};

using Step = std::function<void(Bridge&, const Folders&)>;

// One pass over every module and the sims, named so a run can leave some out.
const std::vector<std::pair<std::string, Step>> kSteps = {
    {"window", [](Bridge& b, const Folders&) {
       // These are "constants" requests, not module calls.
       b.Await(b.Send("\"constants\":\"AppProfile\""), "window");
       b.Await(b.Send("\"constants\":\"UiScale\""), "window");
       b.Call("window", "AppStartup", "getState");
       b.Call("window", "AppStartup", "setEnabled", "[true]");
       b.Call("window", "WindowMode", "isFullScreen");
       // F11 is pressed twice so the window ends each pass in the mode it started in; the scale,
       // monitor and minimize pairs below undo themselves the same way.
       b.Sim("window", "pressKey", "\"key\":\"F11\"");
       b.Sim("window", "pressKey", "\"key\":\"F11\"");
       b.Call("window", "UiScale", "setScaleFactor", "[1.25]");
       b.Call("window", "UiScale", "setScaleFactor", "[1]");
       b.Sim("window", "moveToMonitor", "\"dpi\":144");
       b.Sim("window", "moveToMonitor", "\"dpi\":96");
       b.Sim("window", "minimize");
       b.Sim("window", "restore");
       b.Sim("window", "expectWindow", "\"foreground\":true");
       b.Call("window", "AppClose", "watch");
       b.Call("window", "AppClose", "unwatch");
       b.Call("window", "TouchKeyboard", "watch");
       b.Sim("window", "showTouchKeyboard");
       b.Sim("window", "hideTouchKeyboard");
       b.Call("window", "TouchKeyboard", "hide");
       // View tag 7 is mounted before WheelPan attaches to it and unmounted after it detaches, so
       // each pass leaves no view behind.
       b.Sim("window", "mountView", "\"tag\":7,\"width\":300,\"height\":200");
       b.Call("window", "WheelPan", "attach", "[7]");
       b.Sim("window", "wheel", "\"x\":10,\"y\":10");
       b.Sim("window", "key", "\"key\":\"ctrl\",\"down\":true");
       b.Sim("window", "key", "\"key\":\"ctrl\",\"down\":false");
       b.Sim("window", "layoutView", "\"tag\":7,\"width\":320,\"height\":200");
       // detach is a Void method, so it is sent with Post and not awaited.
       b.Post("WheelPan", "detach", "[7]");
       b.Sim("window", "unmountView", "\"tag\":7");
     }},
    {"network", [](Bridge& b, const Folders&) {
       b.Call("network", "NetworkState", "getState");
       b.Call("network", "NetworkState", "getServiceState", "[\"QuorvelHost\"]");
       b.Sim("network", "service", "\"name\":\"QuorvelHost\",\"state\":\"stopped\"");
       b.Sim("network", "service", "\"name\":\"QuorvelHost\",\"state\":\"running\"");
       b.Sim("network", "network-down");
       b.Sim("network", "network-up");
       // Reads the events the service and network sims raised, so they do not pile up unread.
       b.Drain();
     }},
    {"cipher", [](Bridge& b, const Folders&) {
       // protect's "resolve" is passed back to unprotect as JSON, exactly as it came, and only
       // when it is a string.
       auto sealed = b.Call("cipher", "DeviceCipher", "protect", "[\"clave del wifi\"]");
       if (sealed && (*sealed)["resolve"].TryGetString())
         b.Call("cipher", "DeviceCipher", "unprotect", "[" + plat::ToJson((*sealed)["resolve"]) + "]");
     }},
    {"files", [](Bridge& b, const Folders& f) {
       // saveFile is sent first and awaited only after the dialog sim has answered its dialog with
       // a path under `saved`.
       int save = b.Send(R"("module":"FileSaver","method":"saveFile","args":["Cierre","pdf","PDF","JVBERi0xLjQKJSVFT0YK"])");
       b.Sim("files", "dialog", "\"answer\":\"path\",\"path\":" + Quoted((f.saved / "Cierre.pdf").string()));
       auto saved = b.Await(save, "files");
       // openFile runs only when the save answered with a path.
       if (auto path = Text(saved, "path"); !path.empty()) b.Call("files", "FileSaver", "openFile", "[" + Quoted(path) + "]");
       // Same order as the save: the picker request stays open while the sim answers its dialog
       // with the test image.
       int pick = b.Send(R"("module":"ImageFilePicker","method":"pickImage","args":[])");
       b.Sim("files", "dialog", "\"answer\":\"path\",\"path\":" + Quoted(f.image.string()));
       auto picked = b.Await(pick, "files");
       if (auto image = Text(picked, "base64"); !image.empty())
         b.Call("files", "ImageFilePicker", "copyImageToClipboard", "[" + Quoted(image) + "]");
     }},
    {"convert", [](Bridge& b, const Folders&) {
       b.Call("convert", "HtmlToPdf", "convert",
              R"(["<html><body><h1>Factura 1</h1><p>Cafe 1,50</p></body></html>",3.15,8])");
     }},
    {"toast", [](Bridge& b, const Folders&) {
       b.Call("toast", "KitchenReadyNotification", "show", R"(["Mesa 4","2 x Paella","Lista para servir","Cocina"])");
       b.Call("toast", "KitchenReadyNotification", "isAppInForeground");
       b.Sim("toast", "minimize");
       b.Sim("toast", "toast-click");  // its handler brings the window back on the pool, later
     }},
    {"speech", [](Bridge& b, const Folders&) {
       b.Call("speech", "WindowsSpeech", "getVoices");
       b.Call("speech", "WindowsSpeech", "getRecognitionSupport", R"([{"languages":["es"]}])");
       auto started = b.Call("speech", "WindowsSpeech", "startListening", R"([{"languages":["es"]}])");
       b.Sim("speech", "speech-hypothesis", "\"text\":\"dos ca\"");
       b.Sim("speech", "speech-result", "\"text\":\"dos cafes\"");
       // stopListening runs only when startListening answered with an integer session, which is
       // passed back as it came.
       if (started && (*started)["resolve"]["session"].TryGetInt64())
         b.Call("speech", "WindowsSpeech", "stopListening", "[" + plat::ToJson((*started)["resolve"]["session"]) + "]");
       b.Call("speech", "WindowsSpeech", "speak", R"(["Mesa cuatro, pedido listo",{"languages":["es"]}])");
       b.Drain();
     }},
    {"audio", [](Bridge& b, const Folders&) {
       b.Call("audio", "LiveAudio", "startCapture");
       b.Sim("audio", "microphone-tone", "\"ms\":150");
       b.Sim("audio", "audio-quanta", "\"count\":15");
       b.Call("audio", "LiveAudio", "stopCapture");
       // One short base64 chunk is queued, and the quanta after it drive its playback.
       b.Call("audio", "LiveAudio", "enqueuePlayback", "[\"AID/fwAgAOA=\"]");
       b.Sim("audio", "audio-quanta", "\"count\":4");
       b.Call("audio", "LiveAudio", "flushPlayback");
       b.Call("audio", "LiveAudio", "stopAll");
       b.Drain();
     }},
    {"duplex", [](Bridge& b, const Folders&) {
       b.Call("duplex", "LiveAudio", "isDuplexAvailable");
       b.Call("duplex", "LiveAudio", "startDuplex", R"([{"locales":["es-ES"]}])");
       b.Sim("duplex", "speech-result", "\"text\":\"un cafe\"");
       int speak = b.Send(R"("module":"LiveAudio","method":"speak","args":["hola",{"id":"s1","locales":["es-ES"]}])");
       // "speak" answers once its audio has been mixed, which only the quanta drive: 500 ms of
       // audio at a time until it has played.
       for (int i = 0; i < 40 && !b.Answered(speak); ++i) b.Sim("duplex", "audio-quanta", "\"count\":50");
       b.Await(speak, "duplex");
       b.Call("duplex", "LiveAudio", "stopDuplex");
       b.Drain();
     }},
    {"download", [](Bridge& b, const Folders& f) {
       // The file the setup sim serves from root/served, fetched over HTTPS on loopback at the
       // port FreePort chose.
       const std::string address = "https://127.0.0.1:" + std::to_string(f.updatePort) + "/Setup.exe";
       b.Call("download", "AppUpdater", "getDownloadState", R"(["Setup.exe"])");
       // Setup.exe is downloaded, hashed and removed in every pass, so a pass leaves no file
       // behind.
       b.Call("download", "AppUpdater", "download", R"(["Setup.exe",)" + Quoted(address) + ",0]");
       b.Call("download", "AppUpdater", "hashFile", R"(["Setup.exe"])");
       b.Call("download", "AppUpdater", "removeFile", R"(["Setup.exe"])");
       b.Drain();
     }},
};

// A port nothing listens on now, for the update server.
int FreePort() {
  // Binding to port 0 lets the system pick a free loopback port, which is read back before the
  // socket is closed. The port is then unbound again, ready for the server to take. Returns 0 when
  // bind or getsockname fails.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    port = ntohs(address.sin_port);
  close(fd);
  return port;
}

void WriteFile(const fs::path& path, const std::string& bytes) {
  // A temporary stream, written and closed by the end of the statement.
  std::ofstream(path, std::ios::binary) << bytes;
}

void PrintSample(int minute, const Sample& s, int loops) {
  // The field widths match the header that main prints.
  std::printf("%6d %9.1f %11d %8d %9d %7d\n", minute, s.rssMb, s.descriptors, s.threads, s.children, loops);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  int minutes = 10;
  std::set<std::string> skipped;
  std::vector<std::string> wrapper;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--minutes" && i + 1 < argc) {
      // A value below 1, or one that is not a number (atoi gives 0), counts as 1 minute.
      minutes = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--wrap" && i + 1 < argc) {
      // The command is split on whitespace: its first word is the program to run, and the rest
      // become its first arguments.
      std::stringstream words(argv[++i]);
      for (std::string word; words >> word;) wrapper.push_back(word);
    } else if (arg == "--skip" && i + 1 < argc) {
      std::stringstream names(argv[++i]);
      // The names are comma-separated; an empty name between two commas is inserted too, and the
      // check below then rejects it.
      for (std::string name; std::getline(names, name, ',');) skipped.insert(name);
    } else {
      // Any other argument, or an option without its value, prints usage with the step names and
      // ends with 2.
      std::fprintf(stderr, "usage: %s [--minutes N] [--skip STEP,...] [--wrap COMMAND]\nsteps:", argv[0]);
      for (auto& [name, step] : kSteps) std::fprintf(stderr, " %s", name.c_str());
      std::fprintf(stderr, "\n");
      return 2;
    }
  }
  for (auto& name : skipped) {
    // Every skipped name must be a step in kSteps, so a misspelt name cannot quietly leave the
    // loop complete.
    if (std::none_of(kSteps.begin(), kSteps.end(), [&](auto& step) { return step.first == name; })) {
      std::fprintf(stderr, "no step named %s\n", name.c_str());
      return 2;
    }
  }

  // mkdtemp replaces the XXXXXX in place, so `made` must be a writable array.
  char made[] = "/tmp/quorvel-soak-XXXXXX";
  if (!mkdtemp(made)) {
    std::perror("mkdtemp");
    return 2;
  }
  const fs::path root = made;
  for (const char* folder : {"data", "tmp", "saved", "served", "keys"}) fs::create_directories(root / folder);
  // owner_all: only the owner may read, write or enter the child's temporary folder.
  fs::permissions(root / "tmp", fs::perms::owner_all);
  Folders folders{root / "saved", root / "plato.png", FreePort()};
  // An image file for the picker: the PNG signature followed by 2000 filler bytes.
  WriteFile(folders.image, std::string("\x89PNG\r\n\x1a\n", 8) + std::string(2000, 'x'));
  // 256 KiB served as the update download.
  WriteFile(root / "served" / "Setup.exe", std::string(256 * 1024, 'q'));

  int loops = 0;
  bool grew = false;
  {
    // The child and its Bridge live in this block, so their lifetimes end before the folder is
    // removed below.
    std::string program = "Quorvel";
    std::vector<std::string> programArgs;
    if (!wrapper.empty()) {
      program = wrapper.front();
      programArgs.assign(wrapper.begin() + 1, wrapper.end());
      // Under --wrap, Quorvel is given by its full path in the program's folder as the wrapper's
      // last argument.
      programArgs.push_back(plat::testing::ProgramFolder() + "/Quorvel");
    }
    plat::testing::ChildProcess quorvel(program, programArgs,
                                        {"XDG_DATA_HOME=" + (root / "data").string(), "TMPDIR=" + (root / "tmp").string(),
                                         "QUORVEL_PACKAGE_IDENTITY=Quorvel", "QUORVEL_SHELL_OPEN=",
                                         "QUORVEL_MACHINE_KEYS=" + (root / "keys").string()});
    Bridge bridge(quorvel);
    // Starts the update server inside the child before any pass, because the download step fetches
    // from it.
    bridge.Sim("setup", "serve-folder",
               "\"folder\":" + Quoted((root / "served").string()) + ",\"port\":" + std::to_string(folders.updatePort));
    // Subscribes once to the capture's chunk event; the chunks then arrive as event lines, which
    // Take counts.
    bridge.Post("LiveAudio", "addListener", "[\"LiveAudioChunk\"]");

    std::printf("Soak of Quorvel (pid %d) for %d minutes", static_cast<int>(quorvel.Pid()), minutes);
    if (!skipped.empty()) std::printf(", without");
    for (auto& name : skipped) std::printf(" %s", name.c_str());
    std::printf("\n%6s %9s %11s %8s %9s %7s\n", "minute", "RSS (MB)", "descriptors", "threads", "children", "loops");
    // Minute 0 is the reading before any pass.
    PrintSample(0, Measure(quorvel.Pid()), 0);

    const auto begin = Clock::now();
    std::optional<double> afterFirstMinute;
    double highest = 0;
    for (int minute = 1; minute <= minutes; ++minute) {
      // Deadlines count from `begin`, so a pass that runs past one minute's end shortens the next
      // minute rather than shifting every later reading.
      const auto end = begin + std::chrono::minutes(minute);
      while (Clock::now() < end) {
        // Passes are never cut short: one that starts just before `end` runs to its end, so a
        // minute's reading can come late by up to one pass.
        for (auto& [name, step] : kSteps)
          if (!skipped.count(name)) step(bridge, folders);
        ++loops;
      }
      Sample s = Measure(quorvel.Pid());
      PrintSample(minute, s, loops);
      // The first minute's reading is the baseline and stays out of `highest`, so growth within
      // the first minute is not counted.
      if (!afterFirstMinute) {
        afterFirstMinute = s.rssMb;
      } else {
        highest = std::max(highest, s.rssMb);
      }
    }
    // With one minute only, `highest` stays 0 and growth is 0. For example, 120.0 MB after minute
    // 1 and at most 126.5 MB later give +6.5, which is over 5, so the exit code is 1.
    const double growth = afterFirstMinute && highest > 0 ? highest - *afterFirstMinute : 0;
    grew = growth > kAllowedGrowthMb;
    std::printf("%d requests, %ld events, %d loops; resident memory after the first minute: %+.1f MB at most (%s %.0f MB)\n",
                bridge.Requests(), bridge.Events(), loops, growth, grew ? "over" : "within", kAllowedGrowthMb);
    for (auto& [step, count] : bridge.Failures()) std::printf("  %s: %d answers were rejections or errors\n", step.c_str(), count);
    for (auto& [step, count] : bridge.Stalls()) std::printf("  %s: %d requests unanswered\n", step.c_str(), count);
    // The child's input is closed before its exit is awaited for up to 60 s. A non-zero code, or
    // none at all, is printed but does not change this program's exit code.
    quorvel.CloseInput();
    if (auto code = quorvel.Wait(std::chrono::seconds(60)); code != 0)
      std::printf("Quorvel ended with %s\n", code ? std::to_string(*code).c_str() : "no exit in 60 s");
  }
  std::error_code ignored;
  // Errors are ignored; the result depends only on `grew`.
  fs::remove_all(root, ignored);
  return grew ? 1 : 0;
}
