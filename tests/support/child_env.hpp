// The environment of a child process started by a test: this process's own, with some
// variables replaced or removed.
#pragma once

#include <map>
#include <string>
#include <vector>

extern char** environ;

namespace tarnhollow::testing {

class ChildEnv {
 public:
  // `changes` entries replace the inherited ones; an empty value removes the variable.
  explicit ChildEnv(const std::map<std::string, std::string>& changes) {
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string kv(*e);
      auto eq = kv.find('=');
      if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const auto& [k, v] : changes) {
      if (v.empty())
        vars.erase(k);
      else
        vars[k] = v;
    }
    for (const auto& [k, v] : vars) strings_.push_back(k + "=" + v);
    for (auto& s : strings_) envp_.push_back(s.data());
    envp_.push_back(nullptr);
  }
  ChildEnv(const ChildEnv&) = delete;
  ChildEnv& operator=(const ChildEnv&) = delete;

  // The null-ended array for posix_spawn and exec, valid while this object lives.
  char** envp() { return envp_.data(); }

 private:
  std::vector<std::string> strings_;
  std::vector<char*> envp_;
};

}  // namespace tarnhollow::testing
