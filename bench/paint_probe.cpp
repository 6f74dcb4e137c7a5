// Starts one desktop program and watches its window on the X screen, for
// bench/desktop_paint.sh. Prints one line:
//   <first paint ms> <settled ms> <PSS KiB> <anonymous PSS KiB> <frames>
// where the PSS is that of the program and all its descendants together
// First paint is the moment, counted from just before the program was started, at which the
// window's pixels first match the frame the window settles on (a few stray pixels, a caret or
// a clock, allowed for). The window's area is read from the screen every 5 ms; it has settled
// once it shows the page (a tenth of it in the page's background colour, --page-colour, so that
// the toolkit's empty window does not count) and then stays the same for --settle-ms. The memory is read --pss-after-ms after settling,
// then the program and everything it started are ended.
//
//   paint_probe --page-colour RRGGBB [--settle-ms N] [--pss-after-ms N] [--timeout-ms N]
//               [--dump DIR] [--detail] -- COMMAND [ARG ...]
//
// --dump writes each distinct frame as DIR/frame-<ms>.ppm; --detail lists each process's PSS on
// standard error.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  long settle_ms = 2000;
  long pss_after_ms = 3000;
  long timeout_ms = 30000;
  std::uint32_t page_colour = 0;
  bool has_page_colour = false;
  std::string dump;
  bool detail = false;
  char** command = nullptr;
};

struct Frame {
  long at_ms = 0;
  std::vector<std::uint32_t> pixels;
};

// Requests for a window that is not (yet, or any longer) viewable fail; the poll just tries again.
int ignore_x_errors(Display*, XErrorEvent*) { return 0; }

long since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

std::optional<long> window_pid(Display* display, Window window) {
  static const Atom pid_atom = XInternAtom(display, "_NET_WM_PID", True);
  if (pid_atom == None) return std::nullopt;
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, window, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &count,
                         &after, &data) != Success ||
      data == nullptr) {
    return std::nullopt;
  }
  std::optional<long> pid;
  if (count == 1 && format == 32) pid = static_cast<long>(*reinterpret_cast<unsigned long*>(data));
  XFree(data);
  return pid;
}

// The program's viewable top-level window of a real size (toolkits keep small hidden ones too).
std::optional<Window> find_window(Display* display, pid_t pid) {
  Window root_return = 0, parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(display, DefaultRootWindow(display), &root_return, &parent, &children, &count)) {
    return std::nullopt;
  }
  std::optional<Window> found;
  for (unsigned i = 0; i < count && !found; ++i) {
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(display, children[i], &attributes)) continue;
    if (attributes.map_state != IsViewable || attributes.width < 200 || attributes.height < 200) continue;
    if (window_pid(display, children[i]) == pid) found = children[i];
  }
  if (children != nullptr) XFree(children);
  return found;
}

std::optional<std::vector<std::uint32_t>> grab(Display* display, Window window, int& width, int& height) {
  XWindowAttributes attributes;
  if (!XGetWindowAttributes(display, window, &attributes) || attributes.map_state != IsViewable) {
    return std::nullopt;
  }
  XImage* image = XGetImage(display, window, 0, 0, static_cast<unsigned>(attributes.width),
                            static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
  if (image == nullptr) return std::nullopt;
  width = attributes.width;
  height = attributes.height;
  std::vector<std::uint32_t> pixels(static_cast<std::size_t>(width) * height);
  for (int y = 0; y < height; ++y) {
    std::uint32_t* row = pixels.data() + static_cast<std::size_t>(y) * width;
    if (image->bits_per_pixel == 32) {
      std::memcpy(row, image->data + static_cast<std::size_t>(y) * image->bytes_per_line,
                  static_cast<std::size_t>(width) * 4);
      for (int x = 0; x < width; ++x) row[x] &= 0xffffff;
    } else {
      for (int x = 0; x < width; ++x) row[x] = XGetPixel(image, x, y) & 0xffffff;
    }
  }
  XDestroyImage(image);
  return pixels;
}

bool shows_page(const std::vector<std::uint32_t>& pixels, std::uint32_t colour) {
  std::size_t count = 0;
  for (std::uint32_t p : pixels) count += p == colour;
  return count * 10 >= pixels.size();
}

std::size_t differing(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b) {
  if (a.size() != b.size()) return std::max(a.size(), b.size());
  std::size_t count = 0;
  for (std::size_t i = 0; i < a.size(); ++i) count += a[i] != b[i];
  return count;
}

void dump_frame(const std::string& dir, const Frame& frame, int width, int height) {
  std::ofstream out(dir + "/frame-" + std::to_string(frame.at_ms) + ".ppm", std::ios::binary);
  out << "P6\n" << width << " " << height << "\n255\n";
  for (std::uint32_t p : frame.pixels) {
    const char rgb[3] = {static_cast<char>(p >> 16), static_cast<char>(p >> 8), static_cast<char>(p)};
    out.write(rgb, 3);
  }
}

// Parent pid and name of every process, from /proc.
std::map<pid_t, std::pair<pid_t, std::string>> process_table() {
  std::map<pid_t, std::pair<pid_t, std::string>> table;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return table;
  while (dirent* entry = readdir(proc)) {
    const pid_t pid = static_cast<pid_t>(std::atol(entry->d_name));
    if (pid <= 0) continue;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    table[pid] = {parent, line.substr(open + 1, close - open - 1)};
  }
  closedir(proc);
  return table;
}

std::vector<pid_t> descendants(pid_t root) {
  const auto table = process_table();
  std::vector<pid_t> tree{root};
  for (std::size_t i = 0; i < tree.size(); ++i) {
    for (const auto& [pid, entry] : table) {
      if (entry.first == tree[i]) tree.push_back(pid);
    }
  }
  return tree;
}

struct Pss {
  long total = 0;
  long anon = 0;
};

// The process's proportional set size, and the part of it that is anonymous memory (its heaps
// and stacks, shared with no other program, so steady whatever else runs on the machine).
Pss pss_kib(pid_t pid) {
  std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string key;
  Pss pss;
  while (rollup >> key) {
    if (key == "Pss:") rollup >> pss.total;
    if (key == "Pss_Anon:") rollup >> pss.anon;
    rollup.ignore(1 << 20, '\n');
  }
  return pss;
}

// Ends the program, then whatever it left behind: as the subreaper this probe inherits its
// orphans, so its own descendants are exactly what the program started.
void end_program(std::optional<pid_t> child) {
  if (child) kill(*child, SIGTERM);
  for (int i = 0; child && i < 100 && waitpid(*child, nullptr, WNOHANG) != *child; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (i == 99) kill(*child, SIGKILL), waitpid(*child, nullptr, 0);
  }
  for (int round = 0; round < 50; ++round) {
    const std::vector<pid_t> left = descendants(getpid());
    if (left.size() <= 1) break;
    for (std::size_t i = 1; i < left.size(); ++i) kill(left[i], round < 10 ? SIGTERM : SIGKILL);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
  }
}

std::optional<Options> parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto number = [&](long& into) {
      if (i + 1 >= argc) return false;
      into = std::atol(argv[++i]);
      return true;
    };
    if (arg == "--") {
      if (i + 1 >= argc || !options.has_page_colour) return std::nullopt;
      options.command = argv + i + 1;
      return options;
    }
    if (arg == "--settle-ms" ? !number(options.settle_ms)
        : arg == "--pss-after-ms" ? !number(options.pss_after_ms)
        : arg == "--timeout-ms" ? !number(options.timeout_ms)
                                : false) {
      return std::nullopt;
    }
    if (arg == "--page-colour" && i + 1 < argc) {
      options.page_colour = static_cast<std::uint32_t>(std::strtoul(argv[++i], nullptr, 16));
      options.has_page_colour = true;
    } else if (arg == "--dump" && i + 1 < argc) {
      options.dump = argv[++i];
    } else if (arg == "--detail") {
      options.detail = true;
    } else if (arg != "--settle-ms" && arg != "--pss-after-ms" && arg != "--timeout-ms") {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  const std::optional<Options> parsed = parse(argc, argv);
  if (!parsed) {
    std::fputs("usage: paint_probe --page-colour RRGGBB [--settle-ms N] [--pss-after-ms N] [--timeout-ms N] [--dump DIR] [--detail] -- COMMAND [ARG ...]\n",
               stderr);
    return 2;
  }
  const Options& options = *parsed;
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fputs("paint_probe: cannot open the display\n", stderr);
    return 1;
  }
  XSetErrorHandler(ignore_x_errors);

  prctl(PR_SET_CHILD_SUBREAPER, 1);
  const Clock::time_point start = Clock::now();
  const pid_t child = fork();
  if (child < 0) {
    std::perror("fork");
    return 1;
  }
  if (child == 0) {
    const int null = open("/dev/null", O_RDWR);
    dup2(null, STDIN_FILENO);
    dup2(null, STDOUT_FILENO);
    execvp(options.command[0], options.command);
    _exit(127);
  }

  std::vector<Frame> frames;
  int width = 0, height = 0;
  std::optional<Window> window;
  long last_change = -1;
  bool page_shown = false;
  bool timed_out = false;
  while (true) {
    const long now = since(start);
    if (now > options.timeout_ms) {
      timed_out = true;
      break;
    }
    int status = 0;
    if (waitpid(child, &status, WNOHANG) == child) {
      std::fprintf(stderr, "paint_probe: %s ended early\n", options.command[0]);
      end_program(std::nullopt);
      return 1;
    }
    if (!window) window = find_window(display, child);
    if (window) {
      int w = 0, h = 0;
      if (auto pixels = grab(display, *window, w, h)) {
        if (frames.empty() || w != width || h != height || *pixels != frames.back().pixels) {
          width = w;
          height = h;
          page_shown = shows_page(*pixels, options.page_colour);
          frames.push_back({now, std::move(*pixels)});
          last_change = now;
        } else if (page_shown && now - last_change >= options.settle_ms) {
          break;
        }
      }
    }
    std::this_thread::sleep_until(start + std::chrono::milliseconds(now + 5));
  }
  if (frames.empty()) {
    std::fprintf(stderr, "paint_probe: no window of %s appeared\n", options.command[0]);
    end_program(child);
    return 1;
  }
  if (timed_out && !page_shown) {
    std::fprintf(stderr, "paint_probe: the window of %s never showed the page\n", options.command[0]);
    end_program(child);
    return 1;
  }
  if (timed_out) std::fprintf(stderr, "paint_probe: the window never settled; its last frame counts\n");

  // A caret or a clock may still change a few pixels; 0.2 % of the area is allowed for them.
  const Frame& settled = frames.back();
  const std::size_t allowed = settled.pixels.size() / 500;
  long first_paint = settled.at_ms;
  for (const Frame& frame : frames) {
    if (differing(frame.pixels, settled.pixels) <= allowed) {
      first_paint = frame.at_ms;
      break;
    }
  }
  if (!options.dump.empty()) {
    for (const Frame& frame : frames) dump_frame(options.dump, frame, width, height);
  }

  std::this_thread::sleep_for(std::chrono::milliseconds(options.pss_after_ms));
  const std::vector<pid_t> tree = descendants(child);
  Pss total;
  const auto names = process_table();
  for (pid_t pid : tree) {
    const Pss pss = pss_kib(pid);
    total.total += pss.total;
    total.anon += pss.anon;
    if (options.detail) {
      const auto found = names.find(pid);
      std::fprintf(stderr, "  %7ld KiB (anonymous %7ld KiB)  %d %s\n", pss.total, pss.anon, pid,
                   found != names.end() ? found->second.second.c_str() : "?");
    }
  }
  std::printf("%ld %ld %ld %ld %zu\n", first_paint, settled.at_ms, total.total, total.anon, frames.size());
  std::fflush(stdout);

  end_program(child);
  XCloseDisplay(display);
  return 0;
}
