#include <gtest/gtest.h>

#include <thread>

#include "platform/clipboard.h"
#include "platform/crypto.h"
#include "platform/dispatch.h"
#include "platform/testing/clipboard.h"

using namespace plat;
namespace pt = plat::testing;

namespace {

DataPackage BitmapPackage(const InMemoryRandomAccessStream& stream) {
  DataPackage package;
  package.RequestedOperation(DataPackageOperation::Copy);
  package.SetBitmap(RandomAccessStreamReference::CreateFromStream(stream));
  return package;
}

IBuffer Bytes(std::vector<uint8_t> bytes) { return CryptographicBuffer::CreateFromByteArray(bytes); }

}  // namespace

TEST(Clipboard, UntilFlushedAPasteReadsTheStreamAndAfterwardsWhatFlushRendered) {
  auto ui = DispatcherQueueController::CreateOnCurrentThread();
  InMemoryRandomAccessStream stream;
  stream.WriteAsync(Bytes({1, 2, 3})).GetResults();
  Clipboard::SetContent(BitmapPackage(stream));
  EXPECT_EQ(pt::Clipboard().bitmap, (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_FALSE(pt::Clipboard().flushed);
  EXPECT_EQ(pt::Clipboard().operation, DataPackageOperation::Copy);

  Clipboard::Flush();
  stream.WriteAsync(Bytes({4})).GetResults();
  EXPECT_TRUE(pt::Clipboard().flushed);
  EXPECT_EQ(pt::Clipboard().bitmap, (std::vector<uint8_t>{1, 2, 3}));

  Clipboard::SetContent(DataPackage());  // a new content replaces the flushed one
  EXPECT_FALSE(pt::Clipboard().flushed);
  EXPECT_EQ(pt::Clipboard().bitmap, std::nullopt);
  ui.ShutdownQueue();
}

TEST(Clipboard, OnlyAUiThreadMayUseItAndAnotherProgramCanHoldItOpen) {
  std::thread([] {
    try {
      Clipboard::SetContent(DataPackage());
      ADD_FAILURE() << "set from a thread without a dispatcher queue";
    } catch (const hresult_error& e) {
      EXPECT_EQ(e.code(), static_cast<HRESULT>(0x8001010E));
    }
  }).join();
  EXPECT_FALSE(pt::Clipboard().hasContent);

  auto ui = DispatcherQueueController::CreateOnCurrentThread();
  pt::HoldClipboardOpen(true);
  EXPECT_THROW(Clipboard::SetContent(DataPackage()), hresult_error);
  pt::HoldClipboardOpen(false);
  Clipboard::SetContent(DataPackage());
  pt::FailClipboardFlush(true);
  EXPECT_THROW(Clipboard::Flush(), hresult_error);
  EXPECT_TRUE(pt::Clipboard().hasContent);
  EXPECT_FALSE(pt::Clipboard().flushed);
  ui.ShutdownQueue();
}
