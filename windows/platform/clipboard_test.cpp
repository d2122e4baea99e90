/*
 * Tests the clipboard through its testing view: what a paste reads before and after Flush, and
 * which threads and clipboard states make SetContent or Flush throw.
 */
#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "platform/clipboard.h"
#include "platform/crypto.h"
#include "platform/dispatch.h"
#include "platform/testing/clipboard.h"

using namespace plat;
namespace pt = plat::testing;

namespace {

// A package that asks for Copy and offers `stream` as its bitmap.
DataPackage BitmapPackage(const InMemoryRandomAccessStream& stream) {
  DataPackage package;
  package.RequestedOperation(DataPackageOperation::Copy);
  package.SetBitmap(RandomAccessStreamReference::CreateFromStream(stream));
  return package;
}

IBuffer Bytes(std::vector<uint8_t> bytes) { return CryptographicBuffer::CreateFromByteArray(bytes); }

}  // namespace

TEST(Clipboard, UntilFlushedAPasteReadsTheStreamAndAfterwardsWhatFlushRendered) {
  // A single-threaded apartment with a dispatcher queue makes this a UI thread, which the
  // clipboard requires.
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  auto ui = DispatcherQueueController::CreateOnCurrentThread();
  InMemoryRandomAccessStream stream;
  stream.WriteAsync(Bytes({1, 2, 3})).GetResults();
  Clipboard::SetContent(BitmapPackage(stream));
  EXPECT_EQ(pt::Clipboard().bitmap, (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_FALSE(pt::Clipboard().flushed);
  EXPECT_EQ(pt::Clipboard().operation, DataPackageOperation::Copy);

  Clipboard::Flush();
  // Written after Flush: since the flushed content was rendered then, the bitmap still reads {1,
  // 2, 3}.
  stream.WriteAsync(Bytes({4})).GetResults();
  EXPECT_TRUE(pt::Clipboard().flushed);
  EXPECT_EQ(pt::Clipboard().bitmap, (std::vector<uint8_t>{1, 2, 3}));

  // A package with no bitmap, so the view shows no bitmap and the content is no longer flushed.
  Clipboard::SetContent(DataPackage());  // a new content replaces the flushed one
  EXPECT_FALSE(pt::Clipboard().flushed);
  EXPECT_EQ(pt::Clipboard().bitmap, std::nullopt);
  ui.ShutdownQueue();
}

TEST(Clipboard, OnlyAUiThreadMayUseItAndAnotherProgramCanHoldItOpen) {
  // A UI thread runs a dispatcher queue in a single-threaded apartment. The JavaScript thread has
  // a queue but no such apartment; an apartment without a queue is no UI thread either.
  struct Case {
    const char* name;
    bool queue;
    bool singleThreadedApartment;
  } refused[] = {{"a plain thread", false, false},
                 {"a thread with a queue only, as the JavaScript thread", true, false},
                 {"a single-threaded apartment without a queue", false, true}};
  for (auto& c : refused) {
    SCOPED_TRACE(c.name);
    // Each refused setup runs on its own thread so its apartment and queue do not reach the test
    // thread.
    std::thread([&c] {
      if (c.singleThreadedApartment) CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
      std::optional<DispatcherQueueController> queue;
      if (c.queue) queue = DispatcherQueueController::CreateOnCurrentThread();
      // The unary + turns both lambdas into function pointers, so they share one type in the list.
      for (auto call : {+[] { Clipboard::SetContent(DataPackage()); }, +[] { Clipboard::Flush(); }}) {
        try {
          call();
          ADD_FAILURE() << "the clipboard took a call off a UI thread";
        } catch (const hresult_error& e) {
          EXPECT_EQ(e.code(), static_cast<HRESULT>(0x8001010E));
        }
      }
      if (queue) queue->ShutdownQueue();
    }).join();
  }
  // None of the refused calls left content on the clipboard.
  EXPECT_FALSE(pt::Clipboard().hasContent);

  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  auto ui = DispatcherQueueController::CreateOnCurrentThread();
  // While another program holds the clipboard open, SetContent throws.
  pt::HoldClipboardOpen(true);
  EXPECT_THROW(Clipboard::SetContent(DataPackage()), hresult_error);
  pt::HoldClipboardOpen(false);
  Clipboard::SetContent(DataPackage());
  // A failed Flush keeps the content but leaves it unflushed.
  pt::FailClipboardFlush(true);
  EXPECT_THROW(Clipboard::Flush(), hresult_error);
  EXPECT_TRUE(pt::Clipboard().hasContent);
  EXPECT_FALSE(pt::Clipboard().flushed);
  ui.ShutdownQueue();
}
