/*
 * Builds XML documents and toasts and checks how they behave: text is escaped on output and never
 * parsed, the tree refuses what a document cannot hold, a toast checks its document, and a
 * notifier needs package identity. Toast tests set a package identity through pt before creating a
 * notifier, move time with pt::ManualClock and click with pt::ClickToast, which reports whether
 * the toast was gone or started the app. pt::ShownToasts lists only toasts shown while a
 * pt::ToastRecorder lives, while pt::ShownToastCount counts every one. The last test registers a
 * real shell script as the package's application and reads what it writes.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "platform/notifications.h"
#include "platform/testing/async.h"
#include "platform/testing/notifications.h"
#include "platform/testing/package.h"

using namespace plat;
namespace pt = plat::testing;

// The launch value and the text look like markup but come out escaped in GetXml, so the & of
// "&amp;" becomes "&amp;amp;". InnerText returns them as given, and an element without children is
// written self-closed as <visual/>.
TEST(XmlDocumentStandIn, TextAndAttributesAreEscapedWhenWrittenAndNeverParsed) {
  XmlDocument document;
  auto root = document.CreateElement(L"toast");
  root.SetAttribute(L"launch", L"a\"b<c&d");
  document.AppendChild(root);
  root.AppendChild(document.CreateTextNode(L"</toast><toast>&amp;"));
  auto empty = document.CreateElement(L"visual");
  root.AppendChild(empty);
  EXPECT_EQ(document.GetXml(), L"<toast launch=\"a&quot;b&lt;c&amp;d\">&lt;/toast&gt;&lt;toast&gt;&amp;amp;<visual/></toast>");
  EXPECT_EQ(root.InnerText(), L"</toast><toast>&amp;");
  EXPECT_EQ(root.ChildNodes().size(), 2u);

  root.SetAttribute(L"launch", L"x");  // replaced in place
  EXPECT_EQ(root.GetAttribute(L"launch"), L"x");
  EXPECT_EQ(root.GetAttribute(L"missing"), L"");
}

// Each refusal is an hresult_error: a second root, loose text under the document, a node from
// another document, a cycle (root under its own child) and a child under a text node.
TEST(XmlDocumentStandIn, TheTreeRefusesWhatADocumentCannotHold) {
  XmlDocument document, other;
  auto root = document.CreateElement(L"toast");
  document.AppendChild(root);
  EXPECT_THROW(document.AppendChild(document.CreateElement(L"second")), hresult_error);
  EXPECT_THROW(document.AppendChild(document.CreateTextNode(L"loose text")), hresult_error);
  EXPECT_THROW(root.AppendChild(other.CreateElement(L"foreign")), hresult_error);
  auto child = document.CreateElement(L"visual");
  root.AppendChild(child);
  EXPECT_THROW(child.AppendChild(root), hresult_error);
  auto text = document.CreateTextNode(L"t");
  EXPECT_THROW(text.AppendChild(document.CreateElement(L"x")), hresult_error);
  // An empty name, a leading digit, a space and markup characters are each refused, both as a tag
  // name and as an attribute name.
  for (const wchar_t* name : {L"", L"1text", L"te xt", L"<b>"}) {
    SCOPED_TRACE(to_string(name));
    EXPECT_THROW(document.CreateElement(name), hresult_error);
    EXPECT_THROW(root.SetAttribute(name, L"v"), hresult_error);
  }
  // Appending a node again moves it.
  auto other1 = document.CreateElement(L"a");
  root.AppendChild(other1);
  // Appending other1 to child takes it out of root, so GetXml shows a single <a/>, inside
  // <visual>.
  child.AppendChild(other1);
  EXPECT_EQ(document.GetXml(), L"<toast><visual><a/></visual></toast>");
}

// A document with no element fails at once. A BEL character (0x07) in text is accepted by
// AppendChild but refused when the toast is made, with the message checked below.
TEST(ToastStandIn, AToastNeedsAnElementAndCharactersXmlAllows) {
  EXPECT_THROW(ToastNotification{XmlDocument{}}, hresult_error);
  XmlDocument document;
  auto root = document.CreateElement(L"toast");
  document.AppendChild(root);
  root.AppendChild(document.CreateTextNode(L"bell\x07"));
  try {
    ToastNotification toast(document);
    // FAIL returns from the test, so reaching it means the constructor did not throw.
    FAIL() << "a control character was accepted";
  } catch (const hresult_error& error) {
    EXPECT_EQ(error.message(), L"An invalid character was found in text content.");
  }
}

// Before any identity is set, creation throws and ToastNotifierCreations does not count it; after
// SetPackageIdentity, the one creation is counted.
TEST(ToastStandIn, ANotifierBelongsToThePackageTheProcessRunsFrom) {
  try {
    ToastNotificationManager::CreateToastNotifier();
    ADD_FAILURE() << "a notifier without package identity";
  } catch (const hresult_error& error) {
    EXPECT_EQ(error.code(), static_cast<HRESULT>(0x80070490));
    EXPECT_EQ(error.message(), L"Element not found.");
  }
  EXPECT_EQ(pt::ToastNotifierCreations(), 0);
  pt::SetPackageIdentity(L"Quorvel");
  EXPECT_TRUE(ToastNotificationManager::CreateToastNotifier());
  EXPECT_EQ(pt::ToastNotifierCreations(), 1);
}

TEST(ToastStandIn, TheActionCenterKeepsAToastUntilItExpiresOrIsClicked) {
  pt::ManualClock clock;
  pt::ToastRecorder recorder;
  pt::SetPackageIdentity(L"Quorvel");
  auto notifier = ToastNotificationManager::CreateToastNotifier();
  // When a lifetime is given, the expiry is now plus that lifetime, so the 5-minute toast expires
  // exactly when the clock has moved five minutes.
  auto show = [&](std::optional<TimeSpan> lifetime) {
    XmlDocument document;
    document.AppendChild(document.CreateElement(L"toast"));
    ToastNotification toast(document);
    if (lifetime) {
      FILETIME now;
      GetSystemTimePreciseAsFileTime(&now);
      toast.ExpirationTime(PropertyValue::CreateDateTime(DateTimeClock::from_file_time(now) + *lifetime));
    }
    notifier.Show(toast);
    // Returning the toast lets the caller hold it; when the return value is dropped, nobody holds
    // the toast.
    return toast;
  };
  auto kept = show(std::chrono::minutes(5));
  int clicks = 0;
  // The handler must never run: kept has expired by the time of the clicks, so clicking index 0
  // reports Gone and clicks stays at 0.
  kept.Activated([&](const ToastNotification&, const std::shared_ptr<IInspectable>&) { ++clicks; });
  show(std::nullopt);  // nobody holds it
  auto neverExpires = show(std::nullopt);

  clock.Advance(std::chrono::minutes(5));
  auto shown = pt::ShownToasts();
  ASSERT_EQ(shown.size(), 3u);
  EXPECT_FALSE(shown[0].present);
  EXPECT_EQ(pt::ClickToast(0), pt::ToastClick::Gone);
  // Index 1 is still shown, but nobody holds it, so the click starts the app anew.
  EXPECT_EQ(pt::ClickToast(1), pt::ToastClick::AppLaunched);
  EXPECT_EQ(pt::ClickToast(2), pt::ToastClick::AppLaunched) << "held, but without an Activated handler";
  // Only indices 0 to 2 were ever shown.
  EXPECT_EQ(pt::ClickToast(3), pt::ToastClick::Gone);
  // Drains any queued Activated delivery before clicks is checked.
  pt::RunUntilIdle();
  EXPECT_EQ(clicks, 0);
}

// After 21 toasts with no recorder, the count sees all 21 but the list is empty. The 21st pushes
// out toast 0, so twenty toasts are held, indices 1 to 20.
TEST(ToastStandIn, TheActionCenterHoldsTheAppsLatestTwentyToastsAndOnlyARecorderKeepsEveryOne) {
  pt::SetPackageIdentity(L"Quorvel");
  auto notifier = ToastNotificationManager::CreateToastNotifier();
  auto show = [&](const std::wstring& launch) {
    XmlDocument document;
    auto root = document.CreateElement(L"toast");
    root.SetAttribute(L"launch", launch);
    document.AppendChild(root);
    notifier.Show(ToastNotification(document));
  };
  for (int i = 0; i < 21; ++i) show(L"mesa-" + std::to_wstring(i));
  EXPECT_EQ(pt::ShownToastCount(), 21u);
  EXPECT_TRUE(pt::ShownToasts().empty()) << "no recorder lived";
  EXPECT_EQ(pt::ClickToast(0), pt::ToastClick::Gone) << "the oldest gave way to the 21st";
  // The click starts the app and frees the place of toast 10, leaving nineteen held.
  EXPECT_EQ(pt::ClickToast(10), pt::ToastClick::AppLaunched);

  pt::ToastRecorder recorder;
  show(L"mesa-21");  // takes the place the click freed
  EXPECT_EQ(pt::ClickToast(1), pt::ToastClick::AppLaunched) << "the oldest stayed";
  // Clicking toast 1 freed another place, so 2–9 and 11–21 are held, nineteen in all. mesa-22
  // makes twenty and mesa-23 one too many, so toast 2 is dropped.
  show(L"mesa-22");
  show(L"mesa-23");  // one more than twenty: toast 2 goes
  EXPECT_EQ(pt::ClickToast(2), pt::ToastClick::Gone);
  // Only the three toasts shown while the recorder lived are listed: mesa-21 to mesa-23, at
  // indices 21 to 23.
  auto shown = pt::ShownToasts();
  ASSERT_EQ(shown.size(), 3u);
  EXPECT_EQ(shown[0].launch, L"mesa-21");
  EXPECT_TRUE(shown[0].present);
  // Clicking index 21 removes it, so the recorder's first entry turns not present while mesa-23
  // stays.
  EXPECT_EQ(pt::ClickToast(21), pt::ToastClick::AppLaunched);
  EXPECT_FALSE(pt::ShownToasts()[0].present);
  EXPECT_TRUE(pt::ShownToasts()[2].present);
}

// Windows starts the app for a click on a toast it no longer holds, with the toast's launch tag,
// as a program of its own: no descriptor of the app that showed the toast reaches it.
TEST(ToastStandIn, AClickOnAToastNobodyHoldsStartsThePackagesApplicationWithItsLaunchTag) {
  namespace fs = std::filesystem;
  // mkdtemp replaces the XXXXXX in place, so the name must be a writable array; it returns the
  // folder it created.
  char name[] = "/tmp/quorvel-toast-app-XXXXXX";
  const fs::path folder = mkdtemp(name);
  const fs::path app = folder / "app", said = folder / "said";
  // Says its arguments and the files it holds open, once it has them all.
  std::ofstream(app) << "#!/bin/sh\n"
                     << "{ printf 'args=%s;' \"$*\"; for fd in /proc/$$/fd/*; do readlink \"$fd\"; done; } > '"
                     << said.string() << ".made'\n"
                     << "mv '" << said.string() << ".made' '" << said.string() << "'\n";
  // owner_all makes the script executable for its owner.
  fs::permissions(app, fs::perms::owner_all);
  // Opened in the test's process; its path must not appear among the app's open descriptors, which
  // shows that the app was not started with the test's descriptors.
  const fs::path held = folder / "held-by-the-app";
  int inherited = open(held.c_str(), O_CREAT | O_RDWR, 0600);  // not closed on exec
  ASSERT_GE(inherited, 0);

  pt::SetPackageIdentity(L"Quorvel");
  pt::SetPackageApplication(app);
  auto notifier = ToastNotificationManager::CreateToastNotifier();
  XmlDocument document;
  auto root = document.CreateElement(L"toast");
  root.SetAttribute(L"launch", L"quorvel-kitchen-ready");
  document.AppendChild(root);
  notifier.Show(ToastNotification(document));

  // The only toast is index 0 and nobody holds it, so the click starts the app.
  EXPECT_EQ(pt::ClickToast(0), pt::ToastClick::AppLaunched);
  // The script writes said.made and then renames it, so said exists only once it is complete; the
  // loop waits up to ten seconds for it.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!fs::exists(said) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::ifstream in(said);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // rfind with position 0 matches only at the start, so the text must begin with the launch tag as
  // the script's whole argument list.
  EXPECT_EQ(text.rfind("args=quorvel-kitchen-ready;", 0), 0u) << text;
  // The path of the held file must not appear among the links the script listed.
  EXPECT_EQ(text.find(held.string()), std::string::npos) << text;
  close(inherited);
  fs::remove_all(folder);
}
