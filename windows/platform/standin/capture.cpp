// Media capture: initialisation for audio opens the machine's microphone, refused while there
// is none or the app's access is denied, or failing as the test chose; the model keeps what each
// capture object went through.
#include "platform/capture.h"

#include <mutex>
#include <vector>

#include "platform/standin/microphone.h"
#include "platform/testing/capture.h"

namespace plat {

namespace detail {
struct CaptureRecord {
  size_t index = 0;  // into the model's records
  ~CaptureRecord();
};
}  // namespace detail

namespace {

constexpr HRESULT HRESULT_NO_CAPTURE_DEVICE = static_cast<HRESULT>(0xC00DABE0);

struct CaptureModel {
  std::mutex mutex;
  HRESULT failure = S_OK;
  std::vector<testing::CaptureRecord> records;
};

CaptureModel& Model() {
  static auto* model = new CaptureModel();
  return *model;
}

IAsyncAction InitializeLater(size_t index, HRESULT failure) {
  co_await resume_background();
  if (failure == E_ACCESSDENIED) throw hresult_error(failure, L"Access is denied.");
  if (failure == HRESULT_NO_CAPTURE_DEVICE) throw hresult_error(failure, L"No capture devices are available.");
  if (FAILED(failure)) throw hresult_error(failure, L"The capture device could not be initialised.");
  std::lock_guard lock(Model().mutex);
  auto& record = Model().records[index];
  if (!record.closed && !record.released) record.opened = true;
}

}  // namespace

detail::CaptureRecord::~CaptureRecord() {
  std::lock_guard lock(Model().mutex);
  Model().records[index].released = true;
}

MediaCapture::MediaCapture() {
  auto record = std::make_shared<detail::CaptureRecord>();
  std::lock_guard lock(Model().mutex);
  record->index = Model().records.size();
  Model().records.emplace_back();
  record_ = std::move(record);
}

IAsyncAction MediaCapture::InitializeAsync(const MediaCaptureInitializationSettings& settings) const {
  if (!record_) throw hresult_error(static_cast<HRESULT>(0x80004003), L"Invalid pointer");
  HRESULT failure;
  {
    std::lock_guard lock(Model().mutex);
    auto& record = Model().records[record_->index];
    if (record.closed) throw hresult_error(static_cast<HRESULT>(0x80000013), L"The object has been closed.");
    if (record.initialized) throw hresult_error(E_ILLEGAL_METHOD_CALL);
    record.initialized = true;
    record.mode = settings.StreamingCaptureMode();
    record.category = settings.MediaCategory();
    failure = Model().failure;
  }
  if (SUCCEEDED(failure) && settings.StreamingCaptureMode() != StreamingCaptureMode::Video) {
    switch (standin::MicrophoneNow()) {
      case standin::MicrophoneAvailability::Missing: failure = HRESULT_NO_CAPTURE_DEVICE; break;
      case standin::MicrophoneAvailability::Denied: failure = E_ACCESSDENIED; break;
      case standin::MicrophoneAvailability::Usable: break;
    }
  }
  return InitializeLater(record_->index, failure);
}

void MediaCapture::Close() const {
  if (!record_) return;
  std::lock_guard lock(Model().mutex);
  Model().records[record_->index].closed = true;
}

namespace testing {

void FailCaptureInitialization(HRESULT failure) {
  std::lock_guard lock(Model().mutex);
  Model().failure = failure;
}

std::vector<CaptureRecord> CaptureObjects() {
  std::lock_guard lock(Model().mutex);
  return Model().records;
}

int OpenCaptureDevices() {
  std::lock_guard lock(Model().mutex);
  int open = 0;
  for (auto& record : Model().records) open += record.opened && !record.closed && !record.released ? 1 : 0;
  return open;
}

}  // namespace testing
}  // namespace plat
