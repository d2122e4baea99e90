// The app's local settings, kept in "Settings/settings.dat" beside the local folder (as a
// package's settings sit beside its LocalState): one JSON object, {"<name>":["<type>",<value>]},
// Int32 and Int64 values as JSON integers, a Double as the shortest text that reads back exactly
// ("1.5", "nan", "-inf"), Boolean and String values as themselves.
// - Reads: each one reads the file as it is, taking no lock; a change replaces the file whole
//   (written beside it, renamed over it), so a read sees the values before the change or after.
// - Changes: each one is a read-change-write done while holding an open file description write
//   lock on the whole of "Settings/settings.dat.lock", so it is one step across every process of
//   the app, and the kernel drops the lock with the process that held it: a copy killed half-way
//   through a change never holds up the next. Within a process a mutex puts the changes in line
//   before they ask for the lock. The lock file is a regular file of this user, 0600 (whoever
//   may open it may lock it), opened without following a link or waiting on what is in its
//   place.
// - The folder "Settings" is the user's own, 0700, checked and made so before every read and
//   change, as the local folder's are: a link or another user's folder is refused (access
//   denied), and one open to others (an older copy left it so) is made 0700. Whatever another
//   user put in it meanwhile (the file, its lock, the damaged copy) holds none of this user's
//   values and is never read, followed or waited on: a read finds no file there, and a change
//   removes it to put this user's own in its place.
// - A change waits at most kChangeWait for the lock, then fails with ERROR_TIMEOUT and changes
//   nothing: a change takes milliseconds, so only a copy that stopped running in the middle of
//   one (a stalled till, SIGSTOP) makes another wait that long, and the wait has an end.
// - Entries are read one at a time. A value of a basic type not modelled here ("Single",
//   "Guid", ...) is kept as stored and looks up as an IPropertyValue of that type. An entry that
//   is not wholly what its type says ("Double" "1.5garbage", an "Int32" beyond its range, a type
//   name the platform has not, anything but a [type, value] pair) raises ERROR_BADDB for its key
//   alone. Every change of other values writes both back as they were.
// - A file that is not one JSON object is a damaged container: reads and removals raise
//   ERROR_BADDB (as Windows does for a settings store it cannot load), and the next Insert keeps
//   its bytes in "Settings/settings.dat.damaged" (replacing an older copy) and starts a container
//   holding only the inserted value, so the damage costs the values it held, never later saves.
#include "platform/settings.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>

#include "platform/json.h"
#include "platform/standin/access.h"
#include "platform/standin/storage_model.h"
#include "platform/testing/settings.h"
#include "platform/text.h"

namespace plat {

namespace {

constexpr HRESULT APPMODEL_ERROR_NO_PACKAGE = static_cast<HRESULT>(0x80073D54);
constexpr HRESULT HRESULT_ERROR_BADDB = static_cast<HRESULT>(0x800703F1);
constexpr HRESULT HRESULT_ERROR_TIMEOUT = static_cast<HRESULT>(0x800705B4);

// The longest a change waits for another process's change to end.
constexpr std::chrono::milliseconds kChangeWait{5000};

using Value = std::variant<int32_t, int64_t, double, bool, std::wstring>;

struct SettingsModel {
  std::atomic<bool> unavailable{false};
  std::atomic<bool> failWrites{false};
  std::mutex changeMutex;                  // this process's changes, one at a time
  std::function<void()> duringNextChange;  // a test's hook; guarded by changeMutex
};

SettingsModel& Model() {
  static auto* model = new SettingsModel();
  return *model;
}

// In the order of Value's alternatives.
constexpr const char* kTypeNames[] = {"Int32", "Int64", "Double", "Boolean", "String"};

// The platform's basic types that a stored value may have and that are not modelled here.
struct OtherType {
  std::string_view name;
  PropertyType type;
};
constexpr OtherType kOtherTypes[] = {
    {"UInt8", PropertyType::UInt8},       {"Int16", PropertyType::Int16},   {"UInt16", PropertyType::UInt16},
    {"UInt32", PropertyType::UInt32},     {"UInt64", PropertyType::UInt64}, {"Single", PropertyType::Single},
    {"Char16", PropertyType::Char16},     {"DateTime", static_cast<PropertyType>(14)},
    {"TimeSpan", static_cast<PropertyType>(15)}, {"Guid", PropertyType::Guid}, {"Point", PropertyType::Point},
    {"Size", PropertyType::Size},         {"Rect", PropertyType::Rect},
};

// A stored value of a type not modelled here: it reports its type and unboxes as nothing.
struct UnmodelledValue final : IPropertyValue {
  explicit UnmodelledValue(PropertyType stored) : type(stored) {}
  PropertyType Type() const override { return type; }
  PropertyType type;
};

[[noreturn]] void ThrowDamaged() {
  throw hresult_error(HRESULT_ERROR_BADDB, L"The configuration registry database is corrupt.");
}

std::string DoubleText(double value) {
  char text[64];
  auto end = std::to_chars(text, text + sizeof text, value).ptr;
  return std::string(text, end);
}

// The number the whole text is, or nothing: "1.5garbage" and " 1.5" are not 1.5.
std::optional<double> WholeDouble(const std::string& text) {
  double value = 0;
  const char* end = text.data() + text.size();
  auto [stop, error] = std::from_chars(text.data(), end, value);
  if (error != std::errc() || stop != end) return std::nullopt;
  return value;
}

// The value a stored entry holds; raises ERROR_BADDB for an entry that is not wholly one.
std::shared_ptr<IInspectable> Decode(const JSValue& entry) {
  const JSValueArray* pair = entry.TryGetArray();
  const std::string* type = pair && pair->size() == 2 ? (*pair)[0].TryGetString() : nullptr;
  if (!type) ThrowDamaged();
  const JSValue& v = (*pair)[1];
  if (*type == "Int32") {
    if (const int64_t* i = v.TryGetInt64(); i && *i >= INT32_MIN && *i <= INT32_MAX)
      return box_value(static_cast<int32_t>(*i));
  } else if (*type == "Int64") {
    if (const int64_t* i = v.TryGetInt64()) return box_value(*i);
  } else if (*type == "Double") {
    if (const std::string* text = v.TryGetString())
      if (auto d = WholeDouble(*text)) return box_value(*d);
  } else if (*type == "Boolean") {
    if (const bool* b = v.TryGetBoolean()) return box_value(*b);
  } else if (*type == "String") {
    if (const std::string* text = v.TryGetString()) return box_value(to_hstring(*text));
  } else {
    for (const auto& other : kOtherTypes)
      if (*type == other.name) return std::make_shared<UnmodelledValue>(other.type);
  }
  ThrowDamaged();
}

JSValue Encode(const Value& value) {
  JSValue v = std::visit(
      [](const auto& x) -> JSValue {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, double>) return JSValue(DoubleText(x));
        else return JSValue(x);
      },
      value);
  return JSValueArray{JSValue(kTypeNames[value.index()]), std::move(v)};
}

// Whether the settings folder is there, made private first. The folders on the way are checked
// as the local folder's are; the folder itself must be a folder of this user's own, no link
// (else E_ACCESSDENIED), and one open to others (an older copy may have made it so) is made 0700
// before anything in it is used. Made 0700 when missing, with `make`.
bool SettingsFolderReady(const std::filesystem::path& folder, bool make) {
  standin::RequireAppDataFolder(folder.parent_path());
  return standin::MakeFolderPrivate(folder, make);
}

// What is in the place of a file of the settings folder, without following a link; nothing when
// there is nothing.
std::optional<struct stat> EntryAt(const std::filesystem::path& file) {
  struct stat info {};
  if (::lstat(file.c_str(), &info) == 0) return info;
  if (errno == ENOENT) return std::nullopt;
  throw standin::StorageErrorFromErrno(errno);
}

// Whether another user put it there (while the folder was open to others): it holds none of this
// user's settings, and is never read, followed or waited on.
bool OthersEntry(const std::optional<struct stat>& entry) { return entry && entry->st_uid != ::geteuid(); }

// The file's whole content; nothing when there is no file, or only another user's. A link, a
// named pipe or anything else of this user's that is not a regular file in its place is refused
// (as access denied), never followed or waited on. Once the folder is private only this user's
// processes change what a name in it holds.
std::optional<std::string> ReadAll(const std::filesystem::path& file) {
  if (!SettingsFolderReady(file.parent_path(), false)) return std::nullopt;
  auto entry = EntryAt(file);
  if (!entry || OthersEntry(entry)) return std::nullopt;
  try {
    return standin::ReadRegularFile(file.string(), O_NOFOLLOW);
  } catch (const hresult_error& e) {
    if (e.code() == HRESULT_ERROR_FILE_NOT_FOUND || e.code() == HRESULT_ERROR_PATH_NOT_FOUND) return std::nullopt;
    if (e.code() == HRESULT_ERROR_STOPPED_ON_SYMLINK) throw standin::StorageError(E_ACCESSDENIED);
    throw;
  }
}

// Removes what another user put in the place of a file of the settings folder (`seen`), so that
// the name is this user's to make anew. Copies of the app that meet it at once must not remove
// the file one of them has since made in its place, which another may hold locked: the check and
// the removal are one step under a lock of the folder (flock), held for that step alone and
// waited on until `giveUp` at most.
void RemoveOthersEntry(const std::filesystem::path& file, const struct stat& seen,
                       std::chrono::steady_clock::time_point giveUp) {
  int folder = ::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (folder < 0) throw standin::StorageErrorFromErrno(errno);
  int error = 0;
  for (auto pause = std::chrono::milliseconds(1);; pause = std::min(pause * 2, std::chrono::milliseconds(16))) {
    if (::flock(folder, LOCK_EX | LOCK_NB) == 0) break;
    if (errno == EINTR) continue;
    error = errno;
    if (error != EWOULDBLOCK || std::chrono::steady_clock::now() >= giveUp) break;
    error = 0;
    std::this_thread::sleep_for(pause);
  }
  if (error == EWOULDBLOCK) {
    ::close(folder);
    throw hresult_error(HRESULT_ERROR_TIMEOUT, L"This operation returned because the timeout period expired.");
  }
  if (!error) {
    struct stat now {};
    const std::string name = file.filename().string();
    if (::fstatat(folder, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == seen.st_dev &&
        now.st_ino == seen.st_ino && now.st_uid != ::geteuid()) {
      // A folder may hold what is not this user's to remove.
      if (S_ISDIR(now.st_mode)) error = EACCES;
      else if (::unlinkat(folder, name.c_str(), 0) != 0) error = errno;
    }
  }
  ::close(folder);  // releases the lock
  if (error) throw standin::StorageErrorFromErrno(error);
}

// What the settings file holds.
struct Stored {
  std::optional<std::string> text;       // nothing when there is no file
  std::optional<JSValueObject> entries;  // by UTF-8 name; nothing when the file is damaged
};

Stored ReadStored(const std::filesystem::path& file) {
  Stored stored{ReadAll(file), JSValueObject{}};
  if (!stored.text) return stored;
  try {
    JSValue parsed = ParseJson(*stored.text);
    if (JSValueObject* entries = parsed.TryGetObject()) stored.entries = std::move(*entries);
    else stored.entries.reset();
  } catch (const std::invalid_argument&) {
    stored.entries.reset();
  }
  return stored;
}

// The entries, for a read; raises ERROR_BADDB for a damaged container.
JSValueObject ReadEntries(const std::filesystem::path& file) {
  auto stored = ReadStored(file);
  if (!stored.entries) ThrowDamaged();
  return std::move(*stored.entries);
}

// Puts the bytes in the place of `file`: written beside it and renamed over it, so a failed
// write (a full disk) leaves the old content and nothing of its own.
// Another user's file in its place is removed first: a replacement would keep its owner.
void Replace(const std::filesystem::path& file, const std::string& bytes) {
  if (Model().failWrites) throw standin::StorageError(HRESULT_ERROR_DISK_FULL);
  if (auto entry = EntryAt(file); OthersEntry(entry))
    RemoveOthersEntry(file, *entry, std::chrono::steady_clock::now() + kChangeWait);
  standin::FileReplacement replacement(file.string());
  replacement.Write(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  replacement.Commit();
}

void Write(const std::filesystem::path& file, const JSValueObject& entries) { Replace(file, ToJson(JSValue(entries))); }

// The settings held for one change: this process's changes in line, then the lock that every
// process of the app takes for a change, released when this ends (or the process does).
class ChangeHold {
 public:
  explicit ChangeHold(const std::filesystem::path& file) : inProcess_(Model().changeMutex) {
    SettingsFolderReady(file.parent_path(), true);
    const std::filesystem::path lockFile = file.string() + ".lock";
    const auto giveUp = std::chrono::steady_clock::now() + kChangeWait;
    // Another user's lock would keep every change of this user's waiting: it is replaced, never
    // opened. This user's copies lock only a lock file of this user's, which none removes.
    for (auto entry = EntryAt(lockFile); OthersEntry(entry); entry = EntryAt(lockFile))
      RemoveOthersEntry(lockFile, *entry, giveUp);
    try {
      fd_ = standin::OpenRegularFile(lockFile.string(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NOCTTY);
    } catch (const hresult_error& e) {
      if (e.code() == HRESULT_ERROR_STOPPED_ON_SYMLINK) throw standin::StorageError(E_ACCESSDENIED);
      throw;
    }
    struct stat info {};
    if (::fstat(fd_, &info) != 0 || info.st_uid != ::geteuid()) {
      ::close(fd_);
      throw standin::StorageError(E_ACCESSDENIED);
    }
    // Anyone who may open the lock file may lock it and keep every change waiting: only this
    // user may (a folder made by an older copy may be open to others).
    if ((info.st_mode & 07777) != 0600 && ::fchmod(fd_, 0600) != 0) {
      const int error = errno;
      ::close(fd_);
      throw standin::StorageErrorFromErrno(error);
    }
    // Asked again and again rather than waited on in the kernel, so the wait has an end. The
    // pauses grow from 1 ms to 16 ms: a change of another process takes milliseconds.
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
      struct flock whole {};
      whole.l_type = F_WRLCK;
      whole.l_whence = SEEK_SET;
      if (::fcntl(fd_, F_OFD_SETLK, &whole) == 0) break;
      const int error = errno;
      if (error == EINTR) continue;
      if ((error != EAGAIN && error != EACCES) || std::chrono::steady_clock::now() >= giveUp) {
        ::close(fd_);
        if (error != EAGAIN && error != EACCES) throw standin::StorageErrorFromErrno(error);
        throw hresult_error(HRESULT_ERROR_TIMEOUT, L"This operation returned because the timeout period expired.");
      }
      std::this_thread::sleep_for(pause);
      pause = std::min(pause * 2, std::chrono::milliseconds(16));
    }
  }
  ~ChangeHold() { ::close(fd_); }
  ChangeHold(const ChangeHold&) = delete;
  ChangeHold& operator=(const ChangeHold&) = delete;

  // Runs a test's hook for this change, once, while the settings are held.
  void ReachedWrite() {
    if (auto hook = std::exchange(Model().duringNextChange, nullptr)) hook();
  }

 private:
  std::lock_guard<std::mutex> inProcess_;
  int fd_ = -1;
};

std::optional<Value> Unbox(const std::shared_ptr<IInspectable>& value) {
  if (auto* v = dynamic_cast<const detail::BoxedValue<int32_t>*>(value.get())) return v->value;
  if (auto* v = dynamic_cast<const detail::BoxedValue<int64_t>*>(value.get())) return v->value;
  if (auto* v = dynamic_cast<const detail::BoxedValue<double>*>(value.get())) return v->value;
  if (auto* v = dynamic_cast<const detail::BoxedValue<bool>*>(value.get())) return v->value;
  if (auto* v = dynamic_cast<const detail::BoxedValue<std::wstring>*>(value.get())) return v->value;
  return std::nullopt;
}

std::filesystem::path SettingsFileNow() {
  auto local = standin::LinuxPathOf(ApplicationData::Current().LocalFolder().Path());
  if (!local) throw hresult_error(E_FAIL, L"Unspecified error");
  return std::filesystem::path(*local).parent_path() / "Settings" / "settings.dat";
}

[[noreturn]] void ThrowNoSuchKey() {
  throw hresult_error(E_BOUNDS, L"The operation attempted to access data outside the valid range");
}

}  // namespace

namespace detail {
struct SettingsStore {
  std::filesystem::path file;
};
}  // namespace detail

ApplicationDataContainer ApplicationData::LocalSettings() const {
  if (Model().unavailable) throw hresult_error(APPMODEL_ERROR_NO_PACKAGE, L"The process has no package identity.");
  return detail::StandinAccess::Make<ApplicationDataContainer>(
      std::make_shared<detail::SettingsStore>(detail::SettingsStore{SettingsFileNow()}));
}

ApplicationDataContainerSettings ApplicationDataContainer::Values() const {
  return detail::StandinAccess::Make<ApplicationDataContainerSettings>(store_);
}

std::shared_ptr<IInspectable> ApplicationDataContainerSettings::TryLookup(const std::wstring& key) const {
  auto entries = ReadEntries(store_->file);
  auto it = entries.find(to_string(key));
  return it == entries.end() ? nullptr : Decode(it->second);
}

std::shared_ptr<IInspectable> ApplicationDataContainerSettings::Lookup(const std::wstring& key) const {
  auto value = TryLookup(key);
  if (!value) ThrowNoSuchKey();
  return value;
}

bool ApplicationDataContainerSettings::HasKey(const std::wstring& key) const {
  return ReadEntries(store_->file).count(to_string(key)) != 0;
}

bool ApplicationDataContainerSettings::Insert(const std::wstring& key, const std::shared_ptr<IInspectable>& value) const {
  auto unboxed = Unbox(value);
  if (!unboxed || key.empty()) throw hresult_error(E_INVALIDARG, L"The parameter is incorrect.");
  ChangeHold hold(store_->file);
  auto stored = ReadStored(store_->file);
  hold.ReachedWrite();
  if (!stored.entries) {
    Replace(store_->file.string() + ".damaged", *stored.text);
    stored.entries.emplace();
  }
  auto [at, added] = stored.entries->insert_or_assign(to_string(key), Encode(*unboxed));
  Write(store_->file, *stored.entries);
  return !added;
}

void ApplicationDataContainerSettings::Remove(const std::wstring& key) const {
  ChangeHold hold(store_->file);
  auto stored = ReadStored(store_->file);
  hold.ReachedWrite();
  if (!stored.entries) ThrowDamaged();
  if (!stored.entries->erase(to_string(key))) ThrowNoSuchKey();
  Write(store_->file, *stored.entries);
}

uint32_t ApplicationDataContainerSettings::Size() const {
  return static_cast<uint32_t>(ReadEntries(store_->file).size());
}

namespace testing {

void SetLocalSettingsUnavailable(bool unavailable) { Model().unavailable = unavailable; }

void FailSettingsWrites(bool fail) { Model().failWrites = fail; }

std::filesystem::path LocalSettingsFile() { return SettingsFileNow(); }

void DuringNextSettingsChange(std::function<void()> hook) {
  std::lock_guard lock(Model().changeMutex);
  Model().duringNextChange = std::move(hook);
}

}  // namespace testing

}  // namespace plat
