// Time of an invoice's "convert" once the browser is running, against a browser started for the
// page alone (`chromium --headless --print-to-pdf`, as a shell script would print it; and, to
// show how much of the difference is the lighter browser, its headless shell started the same
// way).
//
// The invoice has 200 item lines. "convert" is asked of the host program `Quorvel` over its
// JavaScript bridge, as the app asks it, and timed until its answer line arrives; Debian's
// Chromium headless shell is the WebView2 runtime. The first call starts the browser and is not
// counted. The later ones run twice: back to back (each asked for as soon as the one before has
// answered), and 3 s apart, as a till prints invoices. Each figure is the median of several
// runs, in milliseconds, wall-clock.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/json.h"
#include "platform/testing/process.h"
#include "platform/testing/storage.h"
#include "platform/testing/webview2.h"

extern char** environ;

namespace pt = plat::testing;
namespace fs = std::filesystem;

namespace {

constexpr int kWarmConversions = 10;  // after the first
constexpr int kColdRuns = 5;
constexpr int kItemLines = 200;
constexpr auto kPause = std::chrono::seconds(3);
constexpr double kWidthInches = 3.15, kHeightInches = 11.0;

std::string Invoice() {
  std::string html =
      "<!doctype html><html><head><meta charset=\"utf-8\"><style>"
      "body{margin:0;font-family:sans-serif;font-size:9px}td{padding:1px 4px}td.n{text-align:right}"
      "</style></head><body><h2>Factura B N 00001234</h2><table>";
  for (int line = 1; line <= kItemLines; ++line) {
    html += "<tr><td>" + std::to_string(line % 4 + 1) + "</td><td>Caf\xC3\xA9 con leche " + std::to_string(line) +
            "</td><td class=\"n\">$ " + std::to_string(1000 + line * 25) + ",00</td></tr>";
  }
  html += "</table><p><b>Total $ 1.234.567,00</b></p></body></html>";
  return html;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double MillisecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// One run of the browser at `binary` for the page alone; false when it did not print.
bool PrintCold(const char* binary, const fs::path& page, const fs::path& profile, const fs::path& pdf) {
  fs::remove(pdf);
  std::vector<std::string> args = {binary,
                                   "--headless",
                                   "--no-sandbox",
                                   "--disable-gpu",
                                   "--no-first-run",
                                   "--disable-background-networking",
                                   "--disable-component-update",
                                   "--disable-sync",
                                   "--user-data-dir=" + profile.string(),
                                   "--no-pdf-header-footer",
                                   "--print-to-pdf=" + pdf.string(),
                                   "file://" + page.string()};
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return false;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 && fs::file_size(pdf) > 0;
}

}  // namespace

int main() {
  for (const char* binary : {pt::kDebianChromium, pt::kDebianHeadlessShell}) {
    if (access(binary, X_OK) != 0) {
      std::fprintf(stderr, "%s is not installed (scripts/install-deps.sh)\n", binary);
      return 1;
    }
  }
  pt::TemporaryAppData appData;
  const std::string invoice = Invoice();

  std::vector<double> backToBack, spaced;
  {
    pt::ChildProcess quorvel("Quorvel");
    for (int run = 0; run <= 2 * kWarmConversions; ++run) {
      bool isSpaced = run > kWarmConversions;
      if (isSpaced) std::this_thread::sleep_for(kPause);
      plat::JSValueObject call{
          {"id", plat::JSValue(run + 1)},
          {"module", plat::JSValue("HtmlToPdf")},
          {"method", plat::JSValue("convert")},
          {"args", plat::JSValue(plat::JSValueArray{plat::JSValue(invoice), plat::JSValue(kWidthInches),
                                                    plat::JSValue(kHeightInches)})}};
      auto start = std::chrono::steady_clock::now();
      quorvel.WriteLine(plat::ToJson(plat::JSValue(std::move(call))));
      auto answer = quorvel.ReadLineContaining("\"id\":" + std::to_string(run + 1), std::chrono::seconds(120));
      double elapsed = MillisecondsSince(start);
      if (!answer || answer->find("\"resolve\"") == std::string::npos) {
        std::fprintf(stderr, "conversion %d failed: %s\n", run + 1, answer ? answer->substr(0, 300).c_str() : "no answer");
        return 1;
      }
      if (run == 0) {
        std::printf("first conversion (browser start): %8.1f ms\n", elapsed);
      } else {
        (isSpaced ? spaced : backToBack).push_back(elapsed);
      }
    }
    quorvel.CloseInput();
    quorvel.Wait();
  }

  fs::path page = appData.Root() / "invoice.html";
  std::ofstream(page, std::ios::binary) << invoice;
  struct ColdBrowser {
    const char* binary;
    const char* profile;
    std::vector<double> times;
  };
  ColdBrowser chromium{pt::kDebianChromium, "cold-profile", {}}, shell{pt::kDebianHeadlessShell, "cold-shell-profile", {}};
  for (int run = 0; run < kColdRuns; ++run) {
    for (ColdBrowser* browser : {&chromium, &shell}) {
      auto start = std::chrono::steady_clock::now();
      if (!PrintCold(browser->binary, page, appData.Root() / browser->profile, appData.Root() / "cold.pdf")) {
        std::fprintf(stderr, "%s --headless --print-to-pdf failed\n", browser->binary);
        return 1;
      }
      browser->times.push_back(MillisecondsSince(start));
    }
  }

  double backToBackMs = Median(backToBack), spacedMs = Median(spaced), coldMs = Median(chromium.times);
  double coldShellMs = Median(shell.times);
  std::printf("convert, browser running, back to back (median of %d): %8.1f ms\n", kWarmConversions, backToBackMs);
  std::printf("convert, browser running, 3 s apart (median of %d):    %8.1f ms\n", kWarmConversions, spacedMs);
  std::printf("chromium --headless --print-to-pdf (median of %d):     %8.1f ms\n", kColdRuns, coldMs);
  std::printf("chromium-headless-shell --print-to-pdf (median of %d): %8.1f ms\n", kColdRuns, coldShellMs);
  std::printf("ratio, back to back: %.2fx; 3 s apart: %.2fx (target >= 5x)\n", coldMs / backToBackMs, coldMs / spacedMs);
  std::printf("against the headless shell started per page, back to back: %.2fx; 3 s apart: %.2fx\n",
              coldShellMs / backToBackMs, coldShellMs / spacedMs);
  return 0;
}
