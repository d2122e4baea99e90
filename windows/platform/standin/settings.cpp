// The app's local settings, kept in "Settings/settings.dat" beside the local folder (as a
// package's settings sit beside its LocalState), one JSON object of typed values. Every operation
// reads the file and every change replaces it whole, so the values survive the process, every
// process of the app sees the others' changes, and a change that fails leaves the old values.
#include "platform/settings.h"

#include <fcntl.h>

#include <charconv>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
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

using Value = std::variant<int32_t, int64_t, double, bool, std::wstring>;
using Values = std::map<std::wstring, Value>;

struct SettingsModel {
  std::mutex mutex;  // one operation at a time in this process
  bool unavailable = false;
  bool failWrites = false;
};

SettingsModel& Model() {
  static auto* model = new SettingsModel();
  return *model;
}

constexpr const char* kTypeNames[] = {"Int32", "Int64", "Double", "Boolean", "String"};

std::string DoubleText(double value) {
  char text[64];
  auto end = std::to_chars(text, text + sizeof text, value).ptr;
  return std::string(text, end);
}

// The file's whole content; nothing when there is no file. A link, a named pipe or anything else
// that is not a regular file in its place is refused (as access denied), never followed or
// waited on.
std::optional<std::string> ReadAll(const std::filesystem::path& file) {
  try {
    return standin::ReadRegularFile(file.string(), O_NOFOLLOW);
  } catch (const hresult_error& e) {
    if (e.code() == HRESULT_ERROR_FILE_NOT_FOUND || e.code() == HRESULT_ERROR_PATH_NOT_FOUND) return std::nullopt;
    if (e.code() == HRESULT_ERROR_STOPPED_ON_SYMLINK) throw standin::StorageError(E_ACCESSDENIED);
    throw;
  }
}

Values Read(const std::filesystem::path& file) {
  const auto text = ReadAll(file);
  if (!text) return {};
  Values values;
  try {
    JSValue stored = ParseJson(*text);
    if (!stored.TryGetObject()) throw std::invalid_argument("not an object");
    for (auto& [name, entry] : *stored.TryGetObject()) {
      const auto* type = entry[0].TryGetString();
      const JSValue& v = entry[1];
      std::wstring key = to_hstring(name);
      if (!type) throw std::invalid_argument("no type");
      if (*type == "Int32" && v.TryGetInt64()) {
        values[key] = static_cast<int32_t>(*v.TryGetInt64());
      } else if (*type == "Int64" && v.TryGetInt64()) {
        values[key] = *v.TryGetInt64();
      } else if (*type == "Double" && v.TryGetString()) {
        double d = 0;
        const std::string& s = *v.TryGetString();
        if (std::from_chars(s.data(), s.data() + s.size(), d).ec != std::errc()) throw std::invalid_argument("double");
        values[key] = d;
      } else if (*type == "Boolean" && v.TryGetBoolean()) {
        values[key] = *v.TryGetBoolean();
      } else if (*type == "String" && v.TryGetString()) {
        values[key] = to_hstring(*v.TryGetString());
      } else {
        throw std::invalid_argument("bad value");
      }
    }
  } catch (const std::invalid_argument&) {
    throw hresult_error(HRESULT_ERROR_BADDB, L"The configuration registry database is corrupt.");
  }
  return values;
}

void Write(const std::filesystem::path& file, const Values& values) {
  if (Model().failWrites) throw standin::StorageError(HRESULT_ERROR_DISK_FULL);
  JSValueObject stored;
  for (auto& [key, value] : values) {
    JSValue v = std::visit(
        [](const auto& x) -> JSValue {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, double>) return JSValue(DoubleText(x));
          else return JSValue(x);
        },
        value);
    stored[to_string(key)] = JSValueArray{JSValue(kTypeNames[value.index()]), std::move(v)};
  }
  std::error_code error;
  std::filesystem::create_directories(file.parent_path(), error);
  if (error) throw standin::StorageErrorFromErrno(error.value());
  // Written beside the file and renamed over it: a failed write (a full disk) leaves the old
  // values, and nothing of its own.
  const std::string text = ToJson(JSValue(std::move(stored)));
  standin::FileReplacement replacement(file.string());
  replacement.Write(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  replacement.Commit();
}

std::shared_ptr<IInspectable> Box(const Value& value) {
  return std::visit([](const auto& x) { return box_value(x); }, value);
}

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

}  // namespace

namespace detail {
struct SettingsStore {
  std::filesystem::path file;
};
}  // namespace detail

ApplicationDataContainer ApplicationData::LocalSettings() const {
  {
    std::lock_guard lock(Model().mutex);
    if (Model().unavailable) throw hresult_error(APPMODEL_ERROR_NO_PACKAGE, L"The process has no package identity.");
  }
  return detail::StandinAccess::Make<ApplicationDataContainer>(
      std::make_shared<detail::SettingsStore>(detail::SettingsStore{SettingsFileNow()}));
}

ApplicationDataContainerSettings ApplicationDataContainer::Values() const {
  return detail::StandinAccess::Make<ApplicationDataContainerSettings>(store_);
}

std::shared_ptr<IInspectable> ApplicationDataContainerSettings::TryLookup(const std::wstring& key) const {
  std::lock_guard lock(Model().mutex);
  auto values = Read(store_->file);
  auto it = values.find(key);
  return it == values.end() ? nullptr : Box(it->second);
}

std::shared_ptr<IInspectable> ApplicationDataContainerSettings::Lookup(const std::wstring& key) const {
  auto value = TryLookup(key);
  if (!value) throw hresult_error(E_BOUNDS, L"The operation attempted to access data outside the valid range");
  return value;
}

bool ApplicationDataContainerSettings::HasKey(const std::wstring& key) const { return TryLookup(key) != nullptr; }

bool ApplicationDataContainerSettings::Insert(const std::wstring& key, const std::shared_ptr<IInspectable>& value) const {
  auto unboxed = Unbox(value);
  if (!unboxed || key.empty()) throw hresult_error(E_INVALIDARG, L"The parameter is incorrect.");
  std::lock_guard lock(Model().mutex);
  auto values = Read(store_->file);
  bool replaced = values.count(key) != 0;
  values[key] = *unboxed;
  Write(store_->file, values);
  return replaced;
}

void ApplicationDataContainerSettings::Remove(const std::wstring& key) const {
  std::lock_guard lock(Model().mutex);
  auto values = Read(store_->file);
  if (!values.erase(key)) throw hresult_error(E_BOUNDS, L"The operation attempted to access data outside the valid range");
  Write(store_->file, values);
}

uint32_t ApplicationDataContainerSettings::Size() const {
  std::lock_guard lock(Model().mutex);
  return static_cast<uint32_t>(Read(store_->file).size());
}

namespace testing {

void SetLocalSettingsUnavailable(bool unavailable) {
  std::lock_guard lock(Model().mutex);
  Model().unavailable = unavailable;
}

void FailSettingsWrites(bool fail) {
  std::lock_guard lock(Model().mutex);
  Model().failWrites = fail;
}

std::filesystem::path LocalSettingsFile() { return SettingsFileNow(); }

}  // namespace testing

}  // namespace plat
