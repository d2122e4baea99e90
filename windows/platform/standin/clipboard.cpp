/*
 * Models a clipboard that holds a data package's shared state. SetContent replaces that state and
 * clears any earlier flush. Flush renders the package's bitmap bytes outside the model lock and
 * keeps them only if the content was not replaced meanwhile. Both calls require a UI thread and
 * throw while a test holds the clipboard open. The testing functions read the result back, or make
 * later opens and flushes fail.
 */
#include "platform/clipboard.h"

#include <mutex>
#include <optional>

#include "platform/dispatch.h"
#include "platform/standin/access.h"
#include "platform/standin/storage_model.h"
#include "platform/standin/thread_owner.h"
#include "platform/testing/clipboard.h"

namespace plat {

namespace detail {

// The model keeps a pointer to this state, not a copy, so bitmap and operation changes made to the
// package after SetContent still show until Flush renders the bitmap.
struct DataPackageState {
  std::mutex mutex;
  DataPackageOperation operation = DataPackageOperation::None;
  RandomAccessStreamReference bitmap;
};

}  // namespace detail

namespace {

constexpr HRESULT kClipboardCantOpen = static_cast<HRESULT>(0x800401D0);

// The clipboard holds the package last set; once flushed it holds the bytes rendered then,
// whatever happens to the package's stream afterwards.
struct ClipboardModel {
  std::mutex mutex;
  std::shared_ptr<detail::DataPackageState> content;
  bool flushed = false;
  std::optional<std::vector<uint8_t>> renderedBitmap;
  bool heldOpen = false;
  bool failFlush = false;
};

// Allocated once and never deleted, so the model stays usable during the destruction of other
// statics.
ClipboardModel& Model() {
  static auto* model = new ClipboardModel();
  return *model;
}

// A UI thread runs a dispatcher queue in a single-threaded apartment; the JavaScript thread has a
// queue too, but no apartment of that kind.
void RequireUiThread() {
  if (!DispatcherQueue::GetForCurrentThread() || !standin::InSingleThreadedApartment()) standin::ThrowWrongThread();
}

// Copies the reference under the package mutex, then reads the stream's bytes with no lock held.
// Yields nullopt when there is no package or no bitmap.
std::optional<std::vector<uint8_t>> RenderBitmap(const std::shared_ptr<detail::DataPackageState>& package) {
  if (!package) return std::nullopt;
  RandomAccessStreamReference bitmap;
  {
    std::lock_guard lock(package->mutex);
    bitmap = package->bitmap;
  }
  if (!bitmap) return std::nullopt;
  return standin::StreamBytes(detail::StandinAccess::Internal(bitmap));
}

}  // namespace

DataPackage::DataPackage() : state_(std::make_shared<detail::DataPackageState>()) {}

DataPackageOperation DataPackage::RequestedOperation() const {
  std::lock_guard lock(state_->mutex);
  return state_->operation;
}

void DataPackage::RequestedOperation(DataPackageOperation value) const {
  std::lock_guard lock(state_->mutex);
  state_->operation = value;
}

void DataPackage::SetBitmap(const RandomAccessStreamReference& value) const {
  if (!value) throw hresult_error(E_INVALIDARG);
  std::lock_guard lock(state_->mutex);
  state_->bitmap = value;
}

namespace Clipboard {

void SetContent(const DataPackage& content) {
  RequireUiThread();
  auto& m = Model();
  std::lock_guard lock(m.mutex);
  // Replacing the content drops any flush, so the rendered bytes of an older package never
  // describe the new one.
  if (m.heldOpen) throw hresult_error(kClipboardCantOpen, L"OpenClipboard Failed");
  m.content = detail::StandinAccess::Internal(content);
  m.flushed = false;
  m.renderedBitmap.reset();
}

void Flush() {
  RequireUiThread();
  std::shared_ptr<detail::DataPackageState> content;
  {
    auto& m = Model();
    std::lock_guard lock(m.mutex);
    if (m.failFlush || m.heldOpen) throw hresult_error(kClipboardCantOpen, L"OpenClipboard Failed");
    content = m.content;
  }
  // With no content set, this yields nullopt, and the check below still passes (both pointers are
  // null), so the clipboard counts as flushed with no bitmap.
  auto rendered = RenderBitmap(content);
  auto& m = Model();
  std::lock_guard lock(m.mutex);
  // A SetContent that ran while the bitmap was read makes these bytes stale. They are dropped and
  // flushed stays false.
  if (m.content != content) return;  // replaced meanwhile
  m.flushed = true;
  m.renderedBitmap = std::move(rendered);
}

}  // namespace Clipboard

namespace testing {

// A flushed clipboard reports the bytes rendered at flush time. An unflushed one renders the
// package's current bitmap. The operation is always read live from the package.
ClipboardState Clipboard() {
  std::shared_ptr<detail::DataPackageState> content;
  ClipboardState state;
  {
    auto& m = Model();
    std::lock_guard lock(m.mutex);
    content = m.content;
    state.flushed = m.flushed;
    if (m.flushed) state.bitmap = m.renderedBitmap;
  }
  if (!content) return state;
  state.hasContent = true;
  {
    std::lock_guard lock(content->mutex);
    state.operation = content->operation;
  }
  if (!state.flushed) state.bitmap = RenderBitmap(content);
  return state;
}

void HoldClipboardOpen(bool held) {
  auto& m = Model();
  std::lock_guard lock(m.mutex);
  m.heldOpen = held;
}

void FailClipboardFlush(bool fail) {
  auto& m = Model();
  std::lock_guard lock(m.mutex);
  m.failFlush = fail;
}

}  // namespace testing
}  // namespace plat
