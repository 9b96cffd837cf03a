/*
 * Checks the two layers of reading configuration: env(), which trims a value and falls back when
 * nothing is left, and processEnvironment(), which hands out the process's variables untouched.
 * The first is tested on a FakeEnvironment, so the real variables play no part there.
 */
#include "config/environment.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "fake_environment.hpp"

namespace qora::config {
namespace {

TEST(Env, TrimmedValueOrFallback) {
  struct Case {
    const char* name;
    std::optional<std::string> value;
    std::string want;
  };
  // Unset, empty and blank all give the fallback, Unicode blanks included. Otherwise only the ends
  // are trimmed.
  const Case cases[] = {
      {"unset", std::nullopt, "fallback"},
      {"empty", "", "fallback"},
      {"ascii blank", " \t\r\n\v\f", "fallback"},
      {"unicode blank", "\u3000\u00A0", "fallback"},
      {"plain", "value", "value"},
      {"surrounded", " \t value with inner space\u2003\n", "value with inner space"},
  };
  for (const Case& c : cases) {
    FakeEnvironment environment;
    // No value means the variable is never set, which is a different case from setting it to an
    // empty text.
    if (c.value) {
      environment.set("QORA_X", *c.value);
    }
    EXPECT_EQ(env(environment.lookup(), "QORA_X", "fallback"), c.want) << c.name;
  }
}

TEST(Env, NamesAreCaseSensitive) {
  const FakeEnvironment environment{{"qora_x", "lower"}};
  EXPECT_EQ(env(environment.lookup(), "QORA_X", "fallback"), "fallback");
}

// Sets a variable for one test and restores the previous state afterwards.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const char* value) : name_(name) {
    // Copied into a string, because the pointer from getenv may no longer hold after the variable
    // is changed.
    if (const char* previous = ::getenv(name)) {
      previous_ = previous;
    }
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedVariable() {
    // An empty previous value is put back as empty; only a variable that did not exist is removed.
    if (previous_) {
      ::setenv(name_, previous_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  // A copy would restore the variable a second time.
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  // Not copied, so the name must outlive this object; the tests pass literals.
  const char* name_;
  std::optional<std::string> previous_;
};

TEST(ProcessEnvironment, ReadsTheProcessVariables) {
  // Made before the variable is set, so each call has to read the current state and not a
  // snapshot.
  const Lookup lookup = processEnvironment();
  {
    const ScopedVariable set("QORA_CONFIG_TEST_PROBE", " set value ");
    // The blanks stay, since trimming belongs to env().
    EXPECT_EQ(lookup("QORA_CONFIG_TEST_PROBE"), " set value ");
  }
  {
    const ScopedVariable empty("QORA_CONFIG_TEST_PROBE", "");
    // An empty variable is a value here; only an absent one gives nullopt.
    EXPECT_EQ(lookup("QORA_CONFIG_TEST_PROBE"), "");
  }
  {
    const ScopedVariable unset("QORA_CONFIG_TEST_PROBE", nullptr);
    EXPECT_EQ(lookup("QORA_CONFIG_TEST_PROBE"), std::nullopt);
  }
}

}  // namespace
}  // namespace qora::config
