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
//
// Then a large invoice: 5 000 item lines with the styles written into every cell, as a template
// writes them, about 10 MB of HTML; its print alone takes tens of seconds. "convert" of it (the
// browser running) against the headless shell started for it alone with `--print-to-pdf`; the
// page asks for the same page size in its style sheet, so both print the same pages.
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
constexpr int kLargeItemLines = 5000;
constexpr int kLargeRuns = 3;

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

std::string LargeInvoice() {
  const std::string cell =
      "padding:1px 4px;border-bottom:1px solid #dddddd;border-top:0;border-left:0;border-right:0;"
      "font-family:DejaVu Sans,Arial,sans-serif;font-size:8px;font-weight:normal;font-style:normal;line-height:10px;"
      "letter-spacing:0;word-spacing:0;color:#222222;vertical-align:top;white-space:normal;text-decoration:none;"
      "background-color:#ffffff";
  auto td = [&](const std::string& text, const char* extra = "") {
    return "<td style=\"" + cell + extra + "\">" + text + "</td>";
  };
  std::string html =
      "<!doctype html><html><head><meta charset=\"utf-8\"><style>@page{size:3.15in 11in;margin:0}"
      "body{margin:0}</style></head><body><h2>Factura B N 00001234</h2>"
      "<table style=\"border-collapse:collapse;width:100%\">";
  for (int line = 1; line <= kLargeItemLines; ++line) {
    int price = 1000 + line * 25, quantity = line % 4 + 1;
    char sku[16];
    std::snprintf(sku, sizeof(sku), "SKU-%06d", line);
    html += "<tr>" + td(std::to_string(quantity), ";text-align:right") + td(sku) +
            td("Caf\xC3\xA9 con leche grande " + std::to_string(line) + " con medialunas, mesa " +
               std::to_string(line % 30 + 1)) +
            td("$ " + std::to_string(price) + ",00", ";text-align:right") + td("21%", ";text-align:right") +
            td("$ " + std::to_string(price * quantity) + ",00", ";text-align:right") + "</tr>\n";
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

  const std::string largeInvoice = LargeInvoice();
  std::vector<double> backToBack, spaced, large;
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
    for (int run = 0; run < kLargeRuns; ++run) {
      int id = 2 * kWarmConversions + 2 + run;
      plat::JSValueObject call{
          {"id", plat::JSValue(id)},
          {"module", plat::JSValue("HtmlToPdf")},
          {"method", plat::JSValue("convert")},
          {"args", plat::JSValue(plat::JSValueArray{plat::JSValue(largeInvoice), plat::JSValue(kWidthInches),
                                                    plat::JSValue(kHeightInches)})}};
      auto start = std::chrono::steady_clock::now();
      quorvel.WriteLine(plat::ToJson(plat::JSValue(std::move(call))));
      auto answer = quorvel.ReadLineContaining("\"id\":" + std::to_string(id), std::chrono::seconds(900));
      double elapsed = MillisecondsSince(start);
      if (!answer || answer->find("\"resolve\"") == std::string::npos) {
        std::fprintf(stderr, "large conversion %d failed: %s\n", run + 1,
                     answer ? answer->substr(0, 300).c_str() : "no answer");
        return 1;
      }
      std::printf("convert, large invoice, run %d: %8.1f ms\n", run + 1, elapsed);
      large.push_back(elapsed);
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

  fs::path largePage = appData.Root() / "large-invoice.html";
  std::ofstream(largePage, std::ios::binary) << largeInvoice;
  std::vector<double> largeCold;
  for (int run = 0; run < kLargeRuns; ++run) {
    auto start = std::chrono::steady_clock::now();
    if (!PrintCold(pt::kDebianHeadlessShell, largePage, appData.Root() / "cold-shell-profile",
                   appData.Root() / "large-cold.pdf")) {
      std::fprintf(stderr, "%s --headless --print-to-pdf of the large invoice failed\n", pt::kDebianHeadlessShell);
      return 1;
    }
    largeCold.push_back(MillisecondsSince(start));
    std::printf("chromium-headless-shell --print-to-pdf, large invoice, run %d: %8.1f ms\n", run + 1, largeCold.back());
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
  double largeMs = Median(large), largeColdMs = Median(largeCold);
  std::printf("large invoice (%d item lines, %.1f MB), convert (median of %d):                 %8.1f ms\n",
              kLargeItemLines, static_cast<double>(largeInvoice.size()) / 1e6, kLargeRuns, largeMs);
  std::printf("large invoice, chromium-headless-shell --print-to-pdf (median of %d): %8.1f ms\n", kLargeRuns,
              largeColdMs);
  std::printf("ratio, large invoice: %.2fx\n", largeColdMs / largeMs);
  return 0;
}
