#pragma once
// The fields of a "sim" line, read one by one with what each may hold. Every action reads its
// fields through one of these, so every action answers a wrong field the same way: the first
// field that is of the wrong kind or out of range, or that is missing where it is needed, is
// named in the error ("\"dpi\" must be a whole number from 48 to 960"), and a field the action
// never read is refused as one it cannot mean ("network-down takes no \"ssid\""). A whole
// number may be written as a double (144.0, 1e3).
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/json.h"

namespace plat::bridge {

enum class Presence { Optional, Required };

class SimArgs {
 public:
  explicit SimArgs(const JSValue& request) : request_(request) {}

  // Each reader gives nothing for a field that is absent or null (then an error when it is
  // Required), and nothing with an error for a field it refuses.
  std::optional<bool> Flag(std::string_view name, Presence presence = Presence::Optional);
  std::optional<int64_t> Whole(std::string_view name, int64_t low, int64_t high,
                               Presence presence = Presence::Optional);
  std::optional<double> Number(std::string_view name, double low, double high,
                               Presence presence = Presence::Optional);
  std::optional<std::string> Text(std::string_view name, Presence presence = Presence::Optional);
  // Text that is not empty.
  std::optional<std::string> Name(std::string_view name, Presence presence = Presence::Optional);
  // A list of whole numbers, each from `low` to `high`.
  std::optional<std::vector<int64_t>> WholeList(std::string_view name, int64_t low, int64_t high,
                                                Presence presence = Presence::Optional);
  std::optional<JSValueObject> Object(std::string_view name, Presence presence = Presence::Optional);

  // One of the given texts, as its value.
  template <typename T>
  std::optional<T> Choice(std::string_view name, std::initializer_list<std::pair<std::string_view, T>> choices,
                          Presence presence = Presence::Optional) {
    const JSValue* value = Take(name);
    if (value) {
      if (const std::string* text = value->TryGetString())
        for (auto& [choice, meaning] : choices)
          if (*text == choice) return meaning;
    } else if (presence == Presence::Optional) {
      return std::nullopt;
    }
    std::vector<std::string_view> names;
    for (auto& choice : choices) names.push_back(choice.first);
    Refuse(name, OneOf(names));
    return std::nullopt;
  }

  // The field as given (null when absent), for a reader of its own; Refuse then says what it
  // must be.
  const JSValue& Raw(std::string_view name);
  // Records "\"name\" must be <what>" unless an earlier field was refused already.
  void Refuse(std::string_view name, std::string_view what);

  // The error to answer with: the first refused field, else a field the action did not read;
  // nothing when every field given was read and was right. Called once all fields are read.
  std::optional<std::string> Error() const;

  // "\"a\", \"b\" or \"c\"".
  static std::string OneOf(const std::vector<std::string_view>& choices);

 private:
  // Marks the field read; the field, or null when it is absent or null.
  const JSValue* Take(std::string_view name);

  const JSValue& request_;
  std::set<std::string, std::less<>> read_;
  std::optional<std::string> error_;
};

// A whole number: an integer, or a double that holds one within the 64-bit range.
std::optional<int64_t> WholeNumber(const JSValue& value);

}  // namespace plat::bridge
