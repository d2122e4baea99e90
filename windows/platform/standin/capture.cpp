// Media capture: initialisation for audio opens the machine's microphone, refused while there
// is none or the app's access is denied, or failing as the test chose. Each capture object keeps
// what it went through; the model sees the objects still held, and a recorder every one.
#include "platform/capture.h"

#include <mutex>
#include <vector>

#include "platform/standin/microphone.h"
#include "platform/standin/recorder.h"
#include "platform/testing/capture.h"

namespace plat {

namespace detail {
struct CaptureRecord {
  // Shared with the model's weak list and with the recorder, which keeps it after every handle is
  // gone.
  std::shared_ptr<testing::CaptureRecord> state;  // fields under the model's mutex
  ~CaptureRecord();
};
}  // namespace detail

namespace testing {
// Holds every capture object created, strongly, so tests can read released ones too.
struct CaptureRecords {
  std::vector<std::shared_ptr<CaptureRecord>> objects;
};
template class Recorder<CaptureRecords>;
}  // namespace testing

namespace {

constexpr HRESULT HRESULT_NO_CAPTURE_DEVICE = static_cast<HRESULT>(0xC00DABE0);

struct CaptureModel {
  std::mutex mutex;
  HRESULT failure = S_OK;
  std::vector<std::weak_ptr<testing::CaptureRecord>> held;  // by the system's code, oldest first
};

CaptureModel& Model() {
  static auto* model = new CaptureModel();
  return *model;
}

standin::RecordKeeper<testing::CaptureRecords>& Kept() { return standin::RecordKeeper<testing::CaptureRecords>::Get(); }

IAsyncAction InitializeLater(std::shared_ptr<testing::CaptureRecord> record, HRESULT failure) {
  co_await resume_background();
  // Every failure is raised after the suspension, so it reaches the awaiting caller.
  if (failure == E_ACCESSDENIED) throw hresult_error(failure, L"Access is denied.");
  if (failure == HRESULT_NO_CAPTURE_DEVICE) throw hresult_error(failure, L"No capture devices are available.");
  if (FAILED(failure)) throw hresult_error(failure, L"The capture device could not be initialised.");
  std::lock_guard lock(Model().mutex);
  // The device counts as opened only if the object was neither closed nor released while the
  // initialisation was pending.
  if (!record->closed && !record->released) record->opened = true;
}

}  // namespace

// Runs when the last handle sharing this record goes away.
detail::CaptureRecord::~CaptureRecord() {
  std::lock_guard lock(Model().mutex);
  state->released = true;
}

MediaCapture::MediaCapture() {
  auto record = std::make_shared<detail::CaptureRecord>();
  record->state = std::make_shared<testing::CaptureRecord>();
  std::lock_guard lock(Model().mutex);
  // Expired entries are pruned on each construction, so the list holds only objects still held.
  std::erase_if(Model().held, [](const auto& held) { return held.expired(); });
  Model().held.push_back(record->state);
  // The recorder is entered while the model's lock is held; CaptureObjects takes the two locks in
  // the same order.
  Kept().Keep([&](testing::CaptureRecords& kept) { kept.objects.push_back(record->state); });
  record_ = std::move(record);
}

IAsyncAction MediaCapture::InitializeAsync(const MediaCaptureInitializationSettings& settings) const {
  if (!record_) throw hresult_error(static_cast<HRESULT>(0x80004003), L"Invalid pointer");
  HRESULT failure;
  {
    std::lock_guard lock(Model().mutex);
    auto& record = *record_->state;
    if (record.closed) throw hresult_error(static_cast<HRESULT>(0x80000013), L"The object has been closed.");
    // `initialized` is set before the outcome is known, so a second call is rejected even when the
    // first one failed.
    if (record.initialized) throw hresult_error(E_ILLEGAL_METHOD_CALL);
    record.initialized = true;
    record.mode = settings.StreamingCaptureMode();
    record.category = settings.MediaCategory();
    // The test's failure stays set for every later initialisation until it is cleared.
    failure = Model().failure;
  }
  // Video-only capture skips the microphone, and a failure the test set wins over the microphone's
  // state.
  if (SUCCEEDED(failure) && settings.StreamingCaptureMode() != StreamingCaptureMode::Video) {
    switch (standin::MicrophoneNow()) {
      case standin::MicrophoneAvailability::Missing: failure = HRESULT_NO_CAPTURE_DEVICE; break;
      case standin::MicrophoneAvailability::Denied: failure = E_ACCESSDENIED; break;
      case standin::MicrophoneAvailability::Usable: break;
    }
  }
  return InitializeLater(record_->state, failure);
}

void MediaCapture::Close() const {
  if (!record_) return;
  std::lock_guard lock(Model().mutex);
  // The record stays in `held`; OpenCaptureDevices leaves closed objects out of its count.
  record_->state->closed = true;
}

namespace testing {

void FailCaptureInitialization(HRESULT failure) {
  std::lock_guard lock(Model().mutex);
  Model().failure = failure;
}

std::vector<CaptureRecord> CaptureObjects() {
  // The records are copied under the model's lock, so their fields are read consistently.
  std::lock_guard lock(Model().mutex);
  return Kept().Read([](const CaptureRecords& kept) {
    std::vector<CaptureRecord> objects;
    for (auto& object : kept.objects) objects.push_back(*object);
    return objects;
  });
}

int OpenCaptureDevices() {
  std::lock_guard lock(Model().mutex);
  int open = 0;
  for (auto& weak : Model().held)
    if (auto record = weak.lock()) open += record->opened && !record->closed && !record->released ? 1 : 0;
  return open;
}

}  // namespace testing
}  // namespace plat
