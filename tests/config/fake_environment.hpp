#pragma once

#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "config/environment.hpp"

namespace qora::config {

// An environment table standing in for the process environment.
class FakeEnvironment {
 public:
  FakeEnvironment() = default;
  FakeEnvironment(std::initializer_list<std::pair<const std::string, std::string>> vars)
      : vars_(vars) {}

  void set(const std::string& name, std::string value) { vars_[name] = std::move(value); }

  // Valid while this table lives.
  Lookup lookup() const {
    return [this](std::string_view name) -> std::optional<std::string_view> {
      const auto found = vars_.find(name);
      if (found == vars_.end()) {
        return std::nullopt;
      }
      return std::string_view(found->second);
    };
  }

 private:
  std::map<std::string, std::string, std::less<>> vars_;
};

}  // namespace qora::config
