/*
 * Turns the text of Linux /proc files into numbers and records, and reads such files whole. The
 * parsers share a few helpers: split_spaces for fields, parse_number for strict whole-field
 * numbers, and line_after and for_each_line for lines. Malformed input yields nullopt, a skipped
 * line or an empty field rather than an error. read_open_proc_file and read_proc_file_at fill a
 * caller's buffer with one complete snapshot of a file, growing the buffer until a single read
 * from offset 0 fits.
 */
#include "platform/linux/proc_parse.h"
#include "core/file_read.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <limits>
#include <vector>

namespace tidora {
namespace {

template <typename T>
std::optional<T> parse_number(std::string_view s) {
  T value{};
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // The whole view must be a number: "12x", "", a sign on an unsigned type and values out of range
  // of T all give nullopt.
  if (ec != std::errc{} || ptr != s.data() + s.size() || s.empty()) return std::nullopt;
  return value;
}

std::vector<std::string_view> split_spaces(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n')) ++i;
    const std::size_t start = i;
    while (i < s.size() && s[i] != ' ' && s[i] != '\t' && s[i] != '\n') ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// The rest of the first line that starts with `prefix`.
std::optional<std::string_view> line_after(std::string_view text, std::string_view prefix) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    const auto line = text.substr(pos, end - pos);
    // The remainder keeps its leading blanks; callers split it with split_spaces.
    if (line.starts_with(prefix)) return line.substr(prefix.size());
    pos = end + 1;
  }
  return std::nullopt;
}

template <typename F>
void for_each_line(std::string_view text, F&& f) {
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    // With no newline left, substr takes the rest. Text ending in '\n' gives no empty last line,
    // but "a\n\nb" passes an empty middle line.
    f(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

}  // namespace

std::optional<ProcStat> parse_proc_stat(std::string_view text) {
  const auto open = text.find('(');
  const auto close = text.rfind(')');
  // The name may itself hold spaces or ')', so it spans from the first '(' to the last ')'. "1 (a)
  // b) S ..." gives comm "a) b".
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
  ProcStat stat;
  stat.comm = std::string(text.substr(open + 1, close - open - 1));
  // Fields after the name, numbered from 3 ("state") as in proc(5).
  const auto fields = split_spaces(text.substr(close + 1));
  auto field = [&](std::size_t number) -> std::string_view {
    // field(n) is fields[n - 3]. A number past the end gives an empty view, which parse_number
    // rejects.
    return number - 3 < fields.size() ? fields[number - 3] : std::string_view{};
  };
  // Twenty fields after the name reach field 22, the start time, the highest one read.
  if (fields.size() < 20 || field(3).size() != 1) return std::nullopt;
  stat.state = field(3)[0];
  const auto ppid = parse_number<std::uint32_t>(field(4));
  const auto utime = parse_number<std::uint64_t>(field(14));
  const auto stime = parse_number<std::uint64_t>(field(15));
  const auto start = parse_number<std::uint64_t>(field(22));
  if (!ppid || !utime || !stime || !start) return std::nullopt;
  stat.ppid = *ppid;
  // PF_KTHREAD in the flags word.
  constexpr std::uint64_t kKernelThreadFlag = 0x00200000;
  // A flags field that fails to parse counts as no flags rather than failing the whole record.
  stat.kernel_thread = (parse_number<std::uint64_t>(field(9)).value_or(0) & kKernelThreadFlag) != 0;
  stat.cpu_ticks = *utime + *stime;
  stat.start_ticks = *start;
  return stat;
}

ProcessState process_state_from_letter(char letter) {
  switch (letter) {
    case 'R': return ProcessState::Run;
    case 'S': return ProcessState::Sleep;
    case 'D': return ProcessState::UninterruptibleDiskSleep;
    case 'Z': return ProcessState::Zombie;
    case 'T': return ProcessState::Stop;
    case 't': return ProcessState::Tracing;
    case 'X':
    // Both letters map to Dead; any letter not listed here gives Unknown.
    case 'x': return ProcessState::Dead;
    case 'K': return ProcessState::Wakekill;
    case 'W': return ProcessState::Waking;
    case 'P': return ProcessState::Parked;
    case 'I': return ProcessState::Idle;
    default: return ProcessState::Unknown;
  }
}

std::optional<std::uint32_t> parse_status_real_uid(std::string_view text) {
  const auto rest = line_after(text, "Uid:");
  if (!rest) return std::nullopt;
  const auto fields = split_spaces(*rest);
  if (fields.empty()) return std::nullopt;
  // Only the first of the Uid fields is read; the line must exist and that field must be a plain
  // number.
  return parse_number<std::uint32_t>(fields[0]);
}

std::optional<std::uint64_t> parse_status_resident_bytes(std::string_view text) {
  const auto rest = line_after(text, "VmRSS:");
  if (!rest) return std::nullopt;
  const auto fields = split_spaces(*rest);
  // Exactly a number and "kB" are required. "VmRSS:  1234 kB" gives 1234*1024 = 1263616 bytes.
  if (fields.size() != 2 || fields[1] != "kB") return std::nullopt;
  const auto kib = parse_number<std::uint64_t>(fields[0]);
  // A count whose byte value would not fit in 64 bits is refused rather than wrapped.
  if (!kib || *kib > kMaxU64 / 1024) return std::nullopt;
  return *kib * 1024;
}

std::optional<std::uint64_t> parse_statm_resident_pages(std::string_view text) {
  const auto fields = split_spaces(text);
  if (fields.size() < 2) return std::nullopt;
  // The second field of statm is the count of resident pages; the caller scales it to bytes.
  return parse_number<std::uint64_t>(fields[1]);
}

std::optional<std::uint64_t> parse_boot_time(std::string_view text) {
  const auto rest = line_after(text, "btime ");
  if (!rest) return std::nullopt;
  const auto fields = split_spaces(*rest);
  if (fields.size() != 1) return std::nullopt;
  return parse_number<std::uint64_t>(fields[0]);
}

std::string complete_comm(std::string_view comm, const std::optional<std::string>& exe) {
  // Only a comm of exactly kCommBytes characters can have been cut short. It is then replaced by
  // the executable's base name when that is longer and begins with the comm; otherwise comm
  // stands.
  if (comm.size() != kCommBytes || !exe) return std::string(comm);
  const auto slash = exe->rfind('/');
  const std::string_view base = slash == std::string::npos ? std::string_view(*exe)
                                                           : std::string_view(*exe).substr(slash + 1);
  if (base.size() > comm.size() && base.starts_with(comm)) return std::string(base);
  return std::string(comm);
}

std::vector<ListeningSocket> parse_listening_tcp(std::string_view text) {
  constexpr std::string_view kListen = "0A";  // TCP_LISTEN
  std::vector<ListeningSocket> sockets;
  for_each_line(text, [&](std::string_view line) {
    // "sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode ..."
    const auto fields = split_spaces(line);
    // The header line fails the "0A" test because its fourth field is "st".
    if (fields.size() < 10 || fields[3] != kListen) return;
    const auto colon = fields[1].rfind(':');
    if (colon == std::string_view::npos) return;
    const std::string_view port_hex = fields[1].substr(colon + 1);
    std::uint16_t port = 0;
    // The port is the hex text after the last ':' of the local address. "1F90" gives 8080; a value
    // above 16 bits fails and the line is skipped.
    const auto [ptr, ec] = std::from_chars(port_hex.data(), port_hex.data() + port_hex.size(), port, 16);
    const auto inode = parse_number<std::uint64_t>(fields[9]);
    // A socket with inode 0 cannot be matched to a process, so it is dropped.
    if (ec != std::errc{} || ptr != port_hex.data() + port_hex.size() || port_hex.empty() || !inode || *inode == 0) return;
    sockets.push_back({*inode, port});
  });
  return sockets;
}


std::optional<std::string> read_exe_link_at(int dir_fd, const std::string& path) {
  std::string buf(256, '\0');
  for (;;) {
    const ssize_t n = ::readlinkat(dir_fd, path.c_str(), buf.data(), buf.size());
    if (n < 0) return std::nullopt;
    // A result that fills the buffer may be cut off, so the buffer doubles (256, 512, ...) and the
    // link is read again.
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      break;
    }
    buf.resize(buf.size() * 2);
  }
  // A replaced or removed executable keeps its old path with this suffix; the process is still
  // the one that was started from that path.
  constexpr std::string_view kDeleted = " (deleted)";
  if (buf.ends_with(kDeleted)) buf.resize(buf.size() - kDeleted.size());
  // An empty target is treated as no executable.
  if (buf.empty()) return std::nullopt;
  return buf;
}

std::vector<std::string> split_cmdline(std::string_view text) {
  // NUL-separated, usually with a trailing NUL.
  std::vector<std::string> args;
  std::size_t start = 0;
  // A trailing NUL ends the loop without an empty argument, but inner empty arguments stay:
  // "a\0\0b\0" gives {"a", "", "b"}.
  while (start < text.size()) {
    std::size_t end = text.find('\0', start);
    if (end == std::string_view::npos) end = text.size();
    args.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

std::vector<CpuTicks> parse_proc_stat_cores(std::string_view text) {
  std::vector<CpuTicks> cores;
  for_each_line(text, [&](std::string_view line) {
    const auto words = split_spaces(line);
    // The aggregate "cpu" line is skipped by its length of 3; only per-core lines such as "cpu2 10
    // 0 5 100" pass, giving core 2.
    if (words.size() < 5 || !words[0].starts_with("cpu") || words[0].size() == 3) return;
    const auto core = parse_number<std::uint64_t>(words[0].substr(3));
    const auto user = parse_number<std::uint64_t>(words[1]);
    const auto nice = parse_number<std::uint64_t>(words[2]);
    const auto system = parse_number<std::uint64_t>(words[3]);
    const auto idle = parse_number<std::uint64_t>(words[4]);
    // The core number must fit the unsigned field it is stored in.
    if (!core || *core > 0xFFFFFFFFu || !user || !nice || !system || !idle) return;
    cores.push_back(CpuTicks{.core = static_cast<unsigned>(*core),
                             .user = *user,
                             .nice = *nice,
                             .system = *system,
                             .idle = *idle});
  });
  return cores;
}

MemInfo parse_meminfo(std::string_view text) {
  MemInfo info;
  for_each_line(text, [&](std::string_view line) {
    const auto words = split_spaces(line);
    if (words.size() < 2) return;
    std::optional<std::uint64_t>* slot = nullptr;
    if (words[0] == "MemTotal:") slot = &info.total;
    if (words[0] == "MemAvailable:") slot = &info.available;
    // A key seen twice keeps its first value.
    if (slot == nullptr || slot->has_value()) return;
    const auto value = parse_number<std::uint64_t>(words[1]);
    if (!value) return;
    // The kernel writes these in kB (KiB); a bare number would be bytes.
    const bool kib = words.size() >= 3 && words[2] == "kB";
    *slot = kib ? (*value > kMaxU64 / 1024 ? kMaxU64 : *value * 1024) : *value;
  });
  return info;
}

std::optional<std::uint64_t> meminfo_used(const MemInfo& info) {
  if (!info.total || !info.available) return std::nullopt;
  // Available above total gives 0 used rather than a wrapped difference.
  return *info.available > *info.total ? 0 : *info.total - *info.available;
}

std::optional<std::string> read_small_file(const std::string& path) {
  return read_file_contents(path);
}

bool read_proc_file_at(int dir_fd, const char* path, std::string& buf) {
  const int fd = ::openat(dir_fd, path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // The descriptor is closed whatever the read returns.
  const bool ok = read_open_proc_file(fd, buf);
  ::close(fd);
  return ok;
}

bool read_open_proc_file(int fd, std::string& buf) {
  // A smaller buffer is first grown to 4096 bytes; a larger one passed in is kept, so callers can
  // reuse it across files.
  if (buf.size() < 4096) buf.resize(4096);
  for (;;) {
    // Always the whole file in one read from its start: a file of /proc is made anew for each
    // read at offset 0, so two reads of one file could come from two different moments.
    const ssize_t n = ::pread(fd, buf.data(), buf.size(), 0);
    // An interrupted read is simply retried from offset 0.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      buf.clear();
      return false;
    }
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      return true;
    }
    // A full buffer may mean more text. A 5000-byte file fills 4096, so the buffer becomes 8192
    // and the next read returns 5000, which fits.
    buf.resize(buf.size() * 2);
  }
}

}  // namespace tidora
