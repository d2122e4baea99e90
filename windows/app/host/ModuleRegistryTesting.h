#pragma once
// For module tests: what a module registers with React Native, and the module made by its
// registration record without an instance (so without its initializer having run).
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/host/ModuleRegistry.h"
#include "platform/react.h"
#include "platform/text.h"

namespace quorvel {

struct RecordingModuleBuilder : plat::IReactModuleBuilder {
  // In registration order: "initializer", "jsi", "constants", "NAME (void)", "NAME (promise)".
  std::vector<std::string> calls;
  std::map<std::string, plat::MethodDelegate> methods;

  void AddInitializer(plat::InitializerDelegate) override { calls.push_back("initializer"); }
  void AddJsiInitializer(plat::JsiInitializerDelegate) override { calls.push_back("jsi"); }
  void AddConstantProvider(plat::ConstantProviderDelegate) override { calls.push_back("constants"); }
  void AddMethod(std::wstring_view name, plat::MethodReturnType type, plat::MethodDelegate method) override {
    calls.push_back(plat::to_string(name) + (type == plat::MethodReturnType::Void ? " (void)" : " (promise)"));
    methods[plat::to_string(name)] = std::move(method);
  }
};

// The module its registration record makes, as React Native would, without running its
// initializer. `object` is empty when no record has that name.
struct UninitializedModule : RecordingModuleBuilder {
  std::shared_ptr<void> object;

  explicit UninitializedModule(std::wstring_view name) {
    for (auto* record = ModuleRegistrationHead; record; record = record->Next())
      if (std::wstring_view(record->ModuleName()) == name) object = record->MakeModuleProvider()(*this);
  }
};

}  // namespace quorvel
