// Start-up as a user sees it: from launching the desktop program to its sign-in screen drawn on a
// virtual display, beside the same program (the test build) showing a minimal page, in the same run;
// and `make run` on the built tree (a new user: no session bus, the cloud stand-in) to the same
// screen drawn, beside the program's own start.
// The window's area of the screen is grabbed in a tight loop from the launch on; the screen is
// drawn when its picture, no longer a plain background, last changed before a quiet spell. Also printed: when the window's first
// frame showed and how many frames were lighter than the page's dark background (a light flash).
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include "harness/paths.hpp"
#include "shell/desktop.hpp"

namespace {

using namespace qvdesk;
using Clock = std::chrono::steady_clock;

constexpr int RUNS = 7;
// The window's area (no window manager: the window sits at the origin with its default size).
constexpr int WIN_W = 1200, WIN_H = 750;
// A picture with something drawn on its background counts as final after this long without a change.
constexpr auto QUIET = 1500ms;
constexpr auto LIMIT = 30s;
// A frame whose mean brightness (0..255) passes this is lighter than the page's dark background.
constexpr double LIGHT = 100;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Run {
  double first_ms = -1;   // first frame other than the empty (black) screen
  double drawn_ms = -1;   // last change before the quiet spell
  int light_frames = 0;   // frames lighter than the dark background
  unsigned first_rgb = 0; // mean colour of the first frame
  double grab_ms = 0;     // mean time of one grab: the resolution of the figures
};

struct Picture {
  std::vector<char> bytes;
  double mean = 0;
  unsigned rgb = 0;
  bool uniform = true;  // one colour all over: a background, nothing drawn on it yet
};

Picture grab(::Display* dpy) {
  XImage* img = XGetImage(dpy, DefaultRootWindow(dpy), 0, 0, WIN_W, WIN_H, AllPlanes, ZPixmap);
  if (!img) throw std::runtime_error("XGetImage failed");
  Picture p;
  p.bytes.assign(img->data, img->data + static_cast<size_t>(img->bytes_per_line) * img->height);
  const unsigned long corner = XGetPixel(img, 0, 0);
  for (int y = 0; y < WIN_H && p.uniform; ++y)
    for (int x = 0; x < WIN_W && p.uniform; ++x) p.uniform = XGetPixel(img, x, y) == corner;
  // The mean colour over a sparse grid (every 8th pixel both ways) is plenty for a background.
  double r = 0, g = 0, b = 0;
  long n = 0;
  for (int y = 0; y < WIN_H; y += 8)
    for (int x = 0; x < WIN_W; x += 8) {
      unsigned long px = XGetPixel(img, x, y);
      r += (px >> 16) & 0xff;
      g += (px >> 8) & 0xff;
      b += px & 0xff;
      ++n;
    }
  r /= n, g /= n, b /= n;
  p.mean = (r + g + b) / 3;
  p.rgb = (unsigned(r) << 16) | (unsigned(g) << 8) | unsigned(b);
  XDestroyImage(img);
  return p;
}

// pid_of: the process named `comm` whose environment holds `entry` (NAME=value), or -1.
pid_t pid_of(const std::string& comm, const std::string& entry) {
  for (auto& e : fs::directory_iterator("/proc")) {
    std::string n = e.path().filename();
    if (n.find_first_not_of("0123456789") != std::string::npos) continue;
    if (slurp(e.path() / "comm") != comm + "\n") continue;
    std::string env = slurp(e.path() / "environ");
    if (env.find(entry + '\0') != std::string::npos || env.rfind(entry, 0) == 0) return std::stoi(n);
  }
  return -1;
}

// measure: launches argv (with HOME a fresh folder) and times the screen until it settles. A launch
// through `make run` is ended as a user ends it, by closing the program, which ends the whole run.
Run measure(const qvdesk::Display& d, const std::vector<std::string>& argv) {
  qvtest::TempDir home("qv-bench-start-");
  // A steady caret: a blinking one would keep changing the picture.
  write_text(home.path() / ".config/gtk-3.0/settings.ini", "[Settings]\ngtk-cursor-blink = false\n");
  auto env = d.env();
  env["HOME"] = home.path().string();
  env["XDG_DATA_HOME"] = (home.path() / ".local/share").string();
  env["XDG_CACHE_HOME"] = (home.path() / ".cache").string();
  env["XDG_CONFIG_HOME"] = (home.path() / ".config").string();
  env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (home.path() / "no-bus").string();
  ::setenv("XAUTHORITY", env["XAUTHORITY"].c_str(), 1);
  ::Display* dpy = XOpenDisplay(env["DISPLAY"].c_str());
  if (!dpy) throw std::runtime_error("cannot open the virtual display");
  Picture empty = grab(dpy);

  Run run;
  long grabs = 0;
  auto t0 = Clock::now();
  Proc prog(argv, env);
  Picture last = empty;
  auto changed = t0;
  for (;;) {
    Picture cur = grab(dpy);
    ++grabs;
    auto now = Clock::now();
    if (cur.bytes != last.bytes) {
      if (run.first_ms < 0) {
        run.first_ms = ms(now - t0);
        run.first_rgb = cur.rgb;
      }
      if (cur.mean > LIGHT) ++run.light_frames;
      changed = now;
      last = std::move(cur);
    } else if (!last.uniform && now - changed >= QUIET) {
      break;
    }
    if (now - t0 > LIMIT) throw std::runtime_error("the window never settled");
  }
  run.drawn_ms = ms(changed - t0);
  run.grab_ms = ms(Clock::now() - t0) / static_cast<double>(grabs);
  XCloseDisplay(dpy);
  if (argv.front() == "make") {
    pid_t program = pid_of("quorvane", "HOME=" + home.path().string());
    if (program < 0) throw std::runtime_error("make run: no program running");
    ::kill(program, SIGTERM);
    if (!prog.wait_exit(30s)) throw std::runtime_error("make run did not end with the program");
  }
  return run;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double median_of(const std::vector<Run>& runs, double Run::*field) {
  std::vector<double> v;
  for (auto& r : runs) v.push_back(r.*field);
  return median(v);
}

void print(const char* label, const std::vector<Run>& runs) {
  std::vector<double> drawn, first, grab;
  int light = 0;
  for (auto& r : runs) {
    drawn.push_back(r.drawn_ms);
    first.push_back(r.first_ms);
    grab.push_back(r.grab_ms);
    light += r.light_frames;
  }
  std::string each;
  for (double x : drawn) each += (each.empty() ? "" : " ") + std::to_string(static_cast<int>(x));
  std::printf("%s: drawn after %.0f ms (median of %zu: %s), first frame after %.0f ms in #%06x, "
              "%d light frames in all runs, one grab %.1f ms\n",
              label, median(drawn), runs.size(), each.c_str(), median(first), runs.front().first_rgb, light,
              median(grab));
}

}  // namespace

int main(int, char**) {
  const fs::path build = harness::build_dir();
  try {
    qvdesk::Display d;
    std::vector<Run> app, ref, make_run;
    for (int i = 0; i < RUNS; ++i) {
      app.push_back(measure(d, {(build / "quorvane").string()}));
      ref.push_back(measure(d, {(build / "quorvane-test").string(), "--test-start", "/index.html"}));
      make_run.push_back(measure(d, {"make", "-s", "-C", harness::source_dir(), "run", "BUILD=" + build.string()}));
    }
    print("desktop program to the sign-in screen drawn", app);
    print("reference: same program, minimal page", ref);
    print("make run on the built tree to the sign-in screen drawn", make_run);
    std::printf("make run: %.0f ms beside the program's own start\n",
                median_of(make_run, &Run::drawn_ms) - median_of(app, &Run::drawn_ms));
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_desktop_startup: %s\n", e.what());
    return 1;
  }
}
