/*
 * Finds the user's home folder: HOME when set and non-empty, otherwise the password-database entry
 * of the real uid, found through a lookup that tests can swap out under a mutex. home_dir_or_root
 * and user_data_dir both build on that one answer.
 */
#include "core/home.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <vector>

namespace tidora {
namespace {

std::mutex g_lookup_mutex;
PasswordHomeLookup g_lookup;

}  // namespace

std::optional<std::string> password_home_dir(unsigned uid) {
  {
    std::lock_guard lock(g_lookup_mutex);
    // When an override is set, its answer is final and the real database is never consulted.
    if (g_lookup) return g_lookup(uid);
  }
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system names no limit; the buffer then starts at 16384 bytes.
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd pwd {};
  struct passwd* result = nullptr;
  while (true) {
    const int rc = getpwuid_r(static_cast<uid_t>(uid), &pwd, buf.data(), buf.size(), &result);
    // ERANGE means the entry did not fit, so the buffer doubles (16384, 32768, ...) and the call
    // is retried. Growth stops once the buffer reaches 1 MiB, and a further ERANGE ends in nullopt
    // below.
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || result == nullptr || pwd.pw_dir == nullptr) return std::nullopt;
    return std::string(pwd.pw_dir);
  }
}

void set_password_home_lookup_for_tests(PasswordHomeLookup lookup) {
  std::lock_guard lock(g_lookup_mutex);
  g_lookup = std::move(lookup);
}

std::optional<std::string> user_home_dir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    return std::string(home);
  }
  auto dir = password_home_dir(getuid());
  // An empty password-database home counts as no home at all.
  if (dir && !dir->empty()) return dir;
  return std::nullopt;
}

std::string home_dir_or_root() { return user_home_dir().value_or("/"); }

std::optional<std::string> user_data_dir() {
  auto home = user_home_dir();
  if (!home) return std::nullopt;
  std::string dir = *home;
  // "/h/alice" becomes "/h/alice/Library/Application Support", and a trailing slash is never
  // doubled.
  if (dir.empty() || dir.back() != '/') dir += '/';
  return dir + "Library/Application Support";
}

}  // namespace tidora
