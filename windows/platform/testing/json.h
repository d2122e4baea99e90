#pragma once
// JavaScript values in test failure messages: gtest prints a JSValue as its JSON text, which
// tells Int64 3 ("3") from Double 3.0 ("3.0").
#include <ostream>

#include "platform/json.h"

namespace plat {
inline void PrintTo(const JSValue& value, std::ostream* out) { *out << ToJson(value); }
}  // namespace plat
