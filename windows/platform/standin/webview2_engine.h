#pragma once
// What the stand-in's WebView2 needs of a browser engine: a browser of its own per environment
// (nothing it keeps is seen by another: cookies, storage, cache) and pages in it. Two engines implement it: Debian's headless Chromium driven over its DevTools
// pipe, and a scripted engine for tests. Callbacks may run on any thread (the engine's reader
// thread, a pool thread, or inline); the WebView2 model carries them to the UI thread.
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace plat::standin {

// Page size and margins in inches.
struct PdfPrintOptions {
  bool landscape = false;
  double scale = 1.0;
  double paperWidth = 8.5;
  double paperHeight = 11.0;
  double marginTop = 0, marginBottom = 0, marginLeft = 0, marginRight = 0;
  bool printBackground = false;
  bool displayHeaderFooter = false;
};

struct PdfPrintOutcome {
  enum class Kind { Printed, Refused, Failed };
  Kind kind = Kind::Failed;
  std::string pdf;            // Printed: the document's bytes
  std::exception_ptr error;   // Failed: an hresult_error (the browser or the renderer went away, no answer in time)
};

class BrowserPage {
 public:
  virtual ~BrowserPage() = default;
  // Starts loading `url` (a URL of this machine: "file:///tmp/a.html"). `loaded` runs once, with
  // whether the page loaded without error (false as soon as the browser or the page's renderer
  // dies), unless the load never ends, a later Navigate replaces this one, or the page is closed
  // first. A navigation the page makes itself before it has loaded (script that sets its
  // location, a form it sends, a reload) takes this one's place: `loaded` then tells how the
  // document the page ends on loaded. Raises hresult_error when the navigation cannot be started.
  virtual void Navigate(const std::string& url, std::function<void(bool success)> loaded) = 0;
  // `done` runs once; with an error as soon as the browser or the page's renderer dies.
  virtual void PrintToPdf(const PdfPrintOptions& options, std::function<void(PdfPrintOutcome)> done) = 0;
  // Ends the page; a pending load is dropped. Closing twice does nothing.
  virtual void Close() = 0;
};

class Browser {
 public:
  // Ends the browser and what it kept once the last reference to it (held by its pages too) is
  // gone. The engine may keep the process it ran in for later environments.
  virtual ~Browser() = default;
  // `done` runs once, with the page or with the error (an hresult_error).
  virtual void CreatePage(std::function<void(std::shared_ptr<BrowserPage>, std::exception_ptr)> done) = 0;
};

class BrowserEngine {
 public:
  virtual ~BrowserEngine() = default;
  // Whether a browser can be started at all (the runtime is installed).
  virtual bool Installed() const = 0;
  // A new browser with its profile in that folder (a Linux path); the browser process may be one
  // already running for the folder. `done` runs once, with the browser or with the error (an
  // hresult_error).
  virtual void Launch(const std::string& userDataFolder,
                      std::function<void(std::shared_ptr<Browser>, std::exception_ptr)> done) = 0;
};

// Debian's headless Chromium at that path: one process per profile folder, kept running for
// later environments (each a browser context of its own) until the engine is released.
std::shared_ptr<BrowserEngine> MakeChromiumEngine(std::string binary);
// A Chromium engine's browsers end now, on the calling thread (at the process's exit).
void EndChromiumBrowsersNow(BrowserEngine& engine);
// A Chromium engine keeps its browsers no longer: each ends once no environment uses it.
void LetChromiumBrowsersEnd(BrowserEngine& engine);
// The process ids of the Chromium browsers still running (started and not yet reaped).
std::vector<int> RunningChromiumBrowsers();

}  // namespace plat::standin
