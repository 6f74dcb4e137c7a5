// The fake docker client of tests/fakes/docker, driven from a test: canned answers, image and
// container state, and the log of every call.
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include "support/test_env.h"

namespace tidora::testing {

// The folder holding the fake programs.
inline std::string fakes_dir() { return std::string(TIDORA_SOURCE_DIR) + "/tests/fakes"; }

// Gives the fake its own answer folder and sets our PATH to `path` for the object's life
// (by default the fakes folder, so that a PATH lookup finds the fake and nothing else).
class FakeDocker {
 public:
  explicit FakeDocker(std::string path = fakes_dir())
      : dir_env_("TIDORA_FAKE_DOCKER_DIR", dir_.str()), path_env_("PATH", std::move(path)) {}

  // Canned answer for a call key (see the fake's own description of keys).
  void answer(const std::string& key, const std::string& out, const std::string& err = "", int code = 0) {
    const std::string name = encoded(key);
    write_file(dir_ / ("answers/" + name + ".out"), out);
    write_file(dir_ / ("answers/" + name + ".err"), err);
    write_file(dir_ / ("answers/" + name + ".code"), std::to_string(code));
  }
  // Calls of this key wait `seconds` before they answer (or are killed), as a hung daemon's do.
  void hang(const std::string& key, int seconds = 600) {
    write_file(dir_ / ("answers/" + encoded(key) + ".sleep"), std::to_string(seconds));
  }
  void state(const std::string& what, const std::string& lines) { write_file(dir_ / ("state/" + what), lines); }
  std::string state(const std::string& what) const { return read_file(dir_ / ("state/" + what)); }

  // One line per call, the arguments joined by single blanks.
  std::vector<std::string> calls() const {
    std::vector<std::string> lines;
    std::istringstream in(read_file(dir_ / "calls.log"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

 private:
  static std::string encoded(const std::string& key) {
    std::string name;
    for (char c : key) name += c == '/' ? std::string("%2F") : c == '%' ? std::string("%25") : std::string(1, c);
    return name;
  }

  TempDir dir_;
  ScopedEnv dir_env_;
  ScopedEnv path_env_;
};

}  // namespace tidora::testing
