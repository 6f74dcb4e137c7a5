// Home and data folders.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace tidora {

// The password database's home folder of a user id, or none. A seam so tests can pretend
// that the entry is missing.
using PasswordHomeLookup = std::function<std::optional<std::string>(unsigned uid)>;
std::optional<std::string> password_home_dir(unsigned uid);
void set_password_home_lookup_for_tests(PasswordHomeLookup lookup);  // empty restores the real one

// HOME when set and non-empty; else the real user's password-database home when non-empty.
std::optional<std::string> user_home_dir();
// user_home_dir, or "/".
std::string home_dir_or_root();
// <home>/Library/Application Support, or none without a home.
std::optional<std::string> user_data_dir();

}  // namespace tidora
