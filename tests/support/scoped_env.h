#pragma once
// An environment variable set for a scope; the old value (or its absence)
// comes back when the scope ends.
#include <stdlib.h>

#include <optional>
#include <string>

namespace tovel::testing {

class ScopedEnv {
 public:
  // A null value unsets the variable for the scope.
  ScopedEnv(const std::string& name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name.c_str())) old_ = old;
    if (value) ::setenv(name.c_str(), value, 1);
    else ::unsetenv(name.c_str());
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
    else ::unsetenv(name_.c_str());
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace tovel::testing
