// Helpers for tests: temporary folders, environment overrides, small file utilities.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tidora::testing {

// A fresh folder under the system temporary folder, removed (permissions restored) at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }
  std::filesystem::path operator/(const std::string& rel) const { return path_ / rel; }

 private:
  std::filesystem::path path_;
};

// Sets (or with nullopt unsets) an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Writes `content` to `path`, creating parent folders.
void write_file(const std::filesystem::path& path, const std::string& content);
std::string read_file(const std::filesystem::path& path);
// Makes an executable shell script at `path` with the given body (a "#!/bin/sh" line is added).
void write_script(const std::filesystem::path& path, const std::string& body);

}  // namespace tidora::testing
