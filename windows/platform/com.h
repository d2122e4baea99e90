#pragma once
// COM as the host uses it: interfaces named by their identifiers, reference counting, a smart
// reference, and creating an object of a registered class.
#include <atomic>
#include <cstdint>
#include <utility>

#include "platform/error.h"
#include "platform/foundation.h"
#include "platform/win32.h"

namespace plat {

using IID = GUID;
using CLSID = GUID;
using REFIID = const IID&;
using REFCLSID = const CLSID&;
using ULONG = uint32_t;

constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002);
constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003);
constexpr HRESULT CLASS_E_NOAGGREGATION = static_cast<HRESULT>(0x80040110);

constexpr DWORD CLSCTX_INPROC_SERVER = 0x1;
constexpr DWORD CLSCTX_INPROC_HANDLER = 0x2;
constexpr DWORD CLSCTX_LOCAL_SERVER = 0x4;
constexpr DWORD CLSCTX_REMOTE_SERVER = 0x10;
constexpr DWORD CLSCTX_ALL = CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER;

// Every interface derives from IUnknown and names its identifier as `iid`. An object lives until
// its last reference is released.
struct IUnknown {
  static constexpr IID iid{0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

  // S_OK with one more reference in `*object`, or E_NOINTERFACE with `*object` null.
  virtual HRESULT QueryInterface(REFIID riid, void** object) = 0;
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;

 protected:
  virtual ~IUnknown() = default;
};

// An object that implements one interface (and IUnknown) with its own reference count, starting
// at one for its creator. `Self` is the final class; it ends when its last reference is released.
template <typename Self, typename Interface>
class ComObject : public Interface {
 public:
  HRESULT QueryInterface(REFIID riid, void** object) override {
    if (!object) return E_POINTER;
    if (riid == IUnknown::iid || riid == Interface::iid) {
      *object = static_cast<Interface*>(this);
      this->AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++references_; }
  ULONG Release() override {
    ULONG left = --references_;
    if (left == 0) delete static_cast<Self*>(this);
    return left;
  }

 protected:
  ~ComObject() override = default;

 private:
  std::atomic<ULONG> references_{1};
};

// One reference to a COM object; copies add references, destruction releases its own.
template <typename T>
class com_ptr {
 public:
  com_ptr() noexcept = default;
  com_ptr(std::nullptr_t) noexcept {}
  com_ptr(const com_ptr& other) noexcept : p_(other.p_) {
    if (p_) p_->AddRef();
  }
  com_ptr(com_ptr&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  com_ptr& operator=(com_ptr other) noexcept {
    std::swap(p_, other.p_);
    return *this;
  }
  ~com_ptr() { reset(); }

  T* get() const noexcept { return p_; }
  T* operator->() const noexcept { return p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }

  void reset() noexcept {
    if (auto* p = std::exchange(p_, nullptr)) p->Release();
  }
  // Takes over a reference the caller owns.
  void attach(T* p) noexcept {
    reset();
    p_ = p;
  }
  // Hands the reference to the caller.
  T* detach() noexcept { return std::exchange(p_, nullptr); }
  // Adds a reference of its own to `p`.
  void copy_from(T* p) noexcept {
    if (p) p->AddRef();
    attach(p);
  }
  // For an out parameter that receives a reference.
  T** put() noexcept {
    reset();
    return &p_;
  }

  // Asks the object for another of its interfaces; raises hresult_error(E_NOINTERFACE) when it
  // has none.
  template <typename U>
  com_ptr<U> as() const {
    void* raw = nullptr;
    check_hresult(p_ ? p_->QueryInterface(U::iid, &raw) : E_POINTER);
    com_ptr<U> result;
    result.attach(static_cast<U*>(raw));
    return result;
  }

 private:
  T* p_ = nullptr;
};

// A new object of a registered class, asked for `riid`; REGDB_E_CLASSNOTREG for an unknown class,
// CLASS_E_NOAGGREGATION with an outer object.
HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID riid, void** object);

}  // namespace plat
