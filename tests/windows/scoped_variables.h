// Environment variables of the test's process, and so of the programs it starts meanwhile, set
// for a scope and then as they were: removed again where they were not set before.
#pragma once

#include <windows.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zedero::testing {

class ScopedVariables {
 public:
  explicit ScopedVariables(std::initializer_list<std::pair<std::string, std::string>> variables) {
    for (const auto& [name, value] : variables) {
      before_.emplace_back(name, value_of(name));
      ::SetEnvironmentVariableA(name.c_str(), value.c_str());
    }
  }
  ~ScopedVariables() {
    for (auto it = before_.rbegin(); it != before_.rend(); ++it) {
      ::SetEnvironmentVariableA(it->first.c_str(), it->second ? it->second->c_str() : nullptr);
    }
  }
  ScopedVariables(const ScopedVariables&) = delete;
  ScopedVariables& operator=(const ScopedVariables&) = delete;

 private:
  static std::optional<std::string> value_of(const std::string& name) {
    const DWORD needed = ::GetEnvironmentVariableA(name.c_str(), nullptr, 0);
    if (needed == 0) return std::nullopt;
    std::string value(needed, '\0');
    value.resize(::GetEnvironmentVariableA(name.c_str(), value.data(), needed));
    return value;
  }

  std::vector<std::pair<std::string, std::optional<std::string>>> before_;
};

}  // namespace zedero::testing
