/*
 * Reads the fields of one request object for an action, checking each against a kind and a range
 * at the moment it is asked for. Every reader goes through Take, which records the name in read_
 * before looking it up. Every refusal goes through Refuse, which keeps only the first message in
 * error_. Error runs last: it gives that first refusal, or else names a field that was given but
 * never read.
 */
#include "platform/bridge/SimArgs.h"

#include <cmath>
#include <sstream>

namespace plat::bridge {

namespace {

// A bound as written in an error: 1000000, 0.1.
std::string Shown(double value) {
  // A whole value below 1e15 prints without a fraction, so 1000000 reads "1000000" rather than the
  // stream's "1e+06". The limit also keeps the cast within int64 range. Any other value goes to
  // the stream, so 0.1 reads "0.1".
  if (value == std::trunc(value) && std::fabs(value) < 1e15) return std::to_string(static_cast<int64_t>(value));
  std::ostringstream text;
  text << value;
  return text.str();
}

}  // namespace

std::optional<int64_t> WholeNumber(const JSValue& value) {
  // An integer is taken as it is; a double is tried only when the value is not one.
  if (auto number = value.TryGetInt64()) return *number;
  // The upper bound is exclusive because 2^63 is one past INT64_MAX. So 144.0 gives 144, while
  // 144.5, 1e19 and NaN give nothing.
  if (auto number = value.TryGetDouble();
      number && *number >= -0x1p63 && *number < 0x1p63 && *number == std::trunc(*number))
    return static_cast<int64_t>(*number);
  return std::nullopt;
}

const JSValue* SimArgs::Take(std::string_view name) {
  // The name is recorded before the lookup, so Error never reports a field that was asked for as
  // unknown, even when it is then refused or is null.
  read_.emplace(name);
  const JSValue& value = request_[name];
  // A null value counts as absent, so {"tag": null} is handled exactly like a missing "tag".
  return value.IsNull() ? nullptr : &value;
}

const JSValue& SimArgs::Raw(std::string_view name) {
  read_.emplace(name);
  // Unlike Take, this hands back a null as it is, so the caller tests IsNull itself.
  return request_[name];
}

void SimArgs::Refuse(std::string_view name, std::string_view what) {
  // Only the first refusal is kept, so readers that run after a bad field do not overwrite its
  // message.
  if (error_) return;
  std::string text = "\"";
  text.append(name).append("\" must be ").append(what);
  error_ = std::move(text);
}

std::string SimArgs::OneOf(const std::vector<std::string_view>& choices) {
  std::string text;
  for (size_t i = 0; i < choices.size(); ++i) {
    // The last choice is joined with " or " and the others with ", ". Two choices {"a","b"} give
    // "\"a\" or \"b\"", one gives just "\"a\"", and none gives an empty string.
    if (i > 0) text += i + 1 == choices.size() ? " or " : ", ";
    text.append("\"").append(choices[i]).append("\"");
  }
  return text;
}

std::optional<bool> SimArgs::Flag(std::string_view name, Presence presence) {
  const JSValue* value = Take(name);
  if (value && value->TryGetBoolean()) return *value->TryGetBoolean();
  // A present value of another kind is refused even for an Optional field; an absent Optional
  // field gives nothing and no error.
  if (value || presence == Presence::Required) Refuse(name, "true or false");
  return std::nullopt;
}

std::optional<int64_t> SimArgs::Whole(std::string_view name, int64_t low, int64_t high, Presence presence) {
  const JSValue* value = Take(name);
  if (value) {
    // Both ends of the range are inclusive: for 48 to 960, the values 48, 960 and 144.0 all pass.
    if (auto number = WholeNumber(*value); number && *number >= low && *number <= high) return number;
  } else if (presence == Presence::Optional) {
    return std::nullopt;
  }
  // Reached for a present value that failed and for an absent Required one, which get the same
  // wording: moveToMonitor with {} answers "\"dpi\" must be a whole number from 48 to 960".
  Refuse(name, "a whole number from " + std::to_string(low) + " to " + std::to_string(high));
  return std::nullopt;
}

std::optional<double> SimArgs::Number(std::string_view name, double low, double high, Presence presence) {
  const JSValue* value = Take(name);
  if (value) {
    std::optional<double> number;
    if (auto i = value->TryGetInt64()) number = static_cast<double>(*i);
    // If a value answers both as an integer and as a double, the double wins; either way the
    // bounds are compared as doubles.
    if (auto d = value->TryGetDouble()) number = *d;
    if (number && *number >= low && *number <= high) return number;
  } else if (presence == Presence::Optional) {
    return std::nullopt;
  }
  // Shown keeps the bounds readable, so a scale bound reads "from 0.1 to 10".
  Refuse(name, "a number from " + Shown(low) + " to " + Shown(high));
  return std::nullopt;
}

std::optional<std::string> SimArgs::Text(std::string_view name, Presence presence) {
  const JSValue* value = Take(name);
  if (value && value->TryGetString()) return *value->TryGetString();
  if (value || presence == Presence::Required) Refuse(name, "a string");
  return std::nullopt;
}

std::optional<std::string> SimArgs::Name(std::string_view name, Presence presence) {
  const JSValue* value = Take(name);
  // An empty string is refused even for an Optional field, because it is present.
  if (value && value->TryGetString() && !value->TryGetString()->empty()) return *value->TryGetString();
  if (value || presence == Presence::Required) Refuse(name, "a non-empty string");
  return std::nullopt;
}

std::optional<std::vector<int64_t>> SimArgs::WholeList(std::string_view name, int64_t low, int64_t high,
                                                       Presence presence) {
  const JSValue* value = Take(name);
  if (value) {
    if (auto* items = value->TryGetArray()) {
      std::vector<int64_t> numbers;
      for (auto& item : *items) {
        auto number = WholeNumber(item);
        // The loop stops at the first bad item, so fewer numbers than items means a refusal. An
        // empty array passes and gives an empty list.
        if (!number || *number < low || *number > high) break;
        numbers.push_back(*number);
      }
      if (numbers.size() == items->size()) return numbers;
    }
  } else if (presence == Presence::Optional) {
    return std::nullopt;
  }
  Refuse(name, "a list of whole numbers from " + std::to_string(low) + " to " + std::to_string(high));
  return std::nullopt;
}

std::optional<JSValueObject> SimArgs::Object(std::string_view name, Presence presence) {
  const JSValue* value = Take(name);
  // A list such as [1] is not an object and is refused.
  if (value && value->TryGetObject()) return *value->TryGetObject();
  if (value || presence == Presence::Required) Refuse(name, "an object");
  return std::nullopt;
}

std::optional<std::string> SimArgs::Error() const {
  // An action stops reading at a field it refuses, so the fields after it are not unknown.
  if (error_) return error_;
  // A request that is not an object has no fields to check. The unknown field reported is the
  // first one iteration meets; "id" and "sim" belong to every line and are never unknown.
  if (auto* fields = request_.TryGetObject()) {
    for (auto& [name, value] : *fields) {
      if (name == "id" || name == "sim" || read_.count(name)) continue;
      // The action is named by the request's "sim" text, giving "network-down takes no \"ssid\"".
      std::string action = request_["sim"].IsNull() ? "this action" : request_["sim"].AsString();
      return action + " takes no \"" + name + "\"";
    }
  }
  return std::nullopt;
}

}  // namespace plat::bridge
