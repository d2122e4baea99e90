#pragma once
// The keeping side of testing::Recorder: one keeper per kind of records, holding them only while
// a recorder of that kind lives. An area's source defines its `Records` struct and instantiates
// `testing::Recorder<Records>` there (template class), so tests link the one keeper.
#include <atomic>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/testing/recorder.h"

namespace plat::standin {

template <class Records>
class RecordKeeper {
 public:
  static RecordKeeper& Get() {
    // Never destroyed: records may be made by threads still running while the process ends.
    static auto* keeper = new RecordKeeper();
    return *keeper;
  }

  // True while a recorder lives; lets a caller skip building a record nobody keeps.
  bool Keeping() const { return recorders_.load(std::memory_order_acquire) > 0; }

  // Runs `change` on the records while a recorder lives; nothing otherwise. The keeper's lock is
  // held meanwhile and taken last, so `change` must not call out of the records.
  template <class Change>
  void Keep(Change&& change) {
    if (!Keeping()) return;
    std::lock_guard lock(mutex_);
    if (records_) std::forward<Change>(change)(*records_);
  }

  // What `read` makes of the records (empty ones when no recorder lives), under the same lock.
  template <class Reader>
  auto Read(Reader&& read) {
    std::lock_guard lock(mutex_);
    if (records_) return std::forward<Reader>(read)(*records_);
    Records none{};
    return std::forward<Reader>(read)(none);
  }

  void Join() {
    std::lock_guard lock(mutex_);
    if (recorders_.fetch_add(1, std::memory_order_acq_rel) == 0) records_.emplace();
  }

  void Leave() {
    std::lock_guard lock(mutex_);
    if (recorders_.fetch_sub(1, std::memory_order_acq_rel) == 1) records_.reset();
  }

 private:
  RecordKeeper() = default;

  std::mutex mutex_;
  std::atomic<int> recorders_{0};   // written under mutex_
  std::optional<Records> records_;  // engaged while recorders_ > 0
};

}  // namespace plat::standin

namespace plat::testing {

template <class Records>
Recorder<Records>::Recorder() {
  standin::RecordKeeper<Records>::Get().Join();
}

template <class Records>
Recorder<Records>::~Recorder() {
  standin::RecordKeeper<Records>::Get().Leave();
}

}  // namespace plat::testing
