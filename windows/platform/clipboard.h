#pragma once
// The clipboard: data packages set as its content, and flushing them so they outlive the app.
// Clipboard calls belong to a UI thread (one that runs a dispatcher queue in a single-threaded
// apartment); from any other thread they raise RPC_E_WRONG_THREAD (0x8001010E).
#include <memory>

#include "platform/storage.h"

namespace plat {

enum class DataPackageOperation { None = 0, Copy = 1, Move = 2, Link = 4 };

namespace detail {
struct StandinAccess;
struct DataPackageState;
}

class DataPackage {
 public:
  DataPackage();

  DataPackageOperation RequestedOperation() const;
  void RequestedOperation(DataPackageOperation value) const;
  // The bitmap the package offers, read from the stream when a reader asks for it.
  void SetBitmap(const RandomAccessStreamReference& value) const;

 private:
  friend struct detail::StandinAccess;
  const std::shared_ptr<detail::DataPackageState>& Internal() const { return state_; }
  std::shared_ptr<detail::DataPackageState> state_;
};

namespace Clipboard {
// Fails with CLIPBRD_E_CANT_OPEN (0x800401D0) while another program holds the clipboard open.
void SetContent(const DataPackage& content);
// Renders the content set by this app into the clipboard, so it stays after the app ends.
void Flush();
}  // namespace Clipboard

}  // namespace plat
