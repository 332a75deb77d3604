/* Browser-test helper: watches pixels of the X display named by $DISPLAY (no window manager, no
 * compositor: the root window shows what the windows drew).
 *
 *   qv-xpaint-probe settle X Y W H QUIET_MS TIMEOUT_MS
 *     Waits until the region has not changed for QUIET_MS. Prints {"ms", "hash"} once it is quiet,
 *     exits 2 when it never is within TIMEOUT_MS.
 *
 *   qv-xpaint-probe differ X Y W H HASH TIMEOUT_MS
 *     Waits until the region's picture is no longer the one whose hash (as `settle` prints it) is
 *     HASH. Prints {"ms", "hash"}, exits 2 when it still is after TIMEOUT_MS.
 *
 *   qv-xpaint-probe keys X Y W H TIMEOUT_MS KEYSYM...
 *     For each key: waits for a quiet region (the baseline), sends the key (press and release)
 *     through XTest and grabs the region in a tight loop until a pixel differs from the baseline.
 *     The first key is watched over the whole region; the rows it changed (the cursor's line) are
 *     the region of the following keys, so each grab stays small. One JSON line per key:
 *     {"key", "ms" (null after TIMEOUT_MS without a change), "grabs", "grab_ms" (the mean time of
 *     one grab: the resolution of "ms"), "pixels" (how many changed), "box": [x, y, w, h]}.
 *     Exits 3 when a key's pixels never changed.
 */
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

typedef struct {
  int x, y, w, h;
} Rect;

static Display *dpy;
static Window root;

static double now_ms(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

static void sleep_ms(double ms) {
  struct timespec ts = {(time_t)(ms / 1e3), (long)((ms - (time_t)(ms / 1e3) * 1e3) * 1e6)};
  nanosleep(&ts, NULL);
}

static XImage *grab(Rect r) {
  XImage *img = XGetImage(dpy, root, r.x, r.y, (unsigned)r.w, (unsigned)r.h, AllPlanes, ZPixmap);
  if (!img) {
    fprintf(stderr, "xpaint-probe: XGetImage failed\n");
    exit(1);
  }
  return img;
}

static size_t img_bytes(const XImage *img) { return (size_t)img->bytes_per_line * (size_t)img->height; }

static int same(const XImage *a, const XImage *b) { return memcmp(a->data, b->data, img_bytes(a)) == 0; }

static uint64_t fnv1a(const XImage *img) {
  uint64_t h = 1469598103934665603ull;
  const unsigned char *p = (const unsigned char *)img->data;
  for (size_t i = 0, n = img_bytes(img); i < n; i++) h = (h ^ p[i]) * 1099511628211ull;
  return h;
}

/* The bounding box (in root coordinates) of the pixels that differ between two grabs of r. */
static Rect changed_box(const XImage *a, const XImage *b, Rect r, long *count) {
  int x0 = r.w, y0 = r.h, x1 = -1, y1 = -1;
  *count = 0;
  for (int y = 0; y < r.h; y++)
    for (int x = 0; x < r.w; x++)
      if (XGetPixel((XImage *)a, x, y) != XGetPixel((XImage *)b, x, y)) {
        ++*count;
        if (x < x0) x0 = x;
        if (x > x1) x1 = x;
        if (y < y0) y0 = y;
        if (y > y1) y1 = y;
      }
  Rect box = {0, 0, 0, 0};
  if (x1 >= 0) box = (Rect){r.x + x0, r.y + y0, x1 - x0 + 1, y1 - y0 + 1};
  return box;
}

/* Grabs until the region has stayed the same for quiet_ms; returns that picture, or NULL when the
 * deadline passes first. */
static XImage *quiet(Rect r, double quiet_ms, double deadline) {
  XImage *last = grab(r);
  double since = now_ms();
  for (;;) {
    double t = now_ms();
    if (t - since >= quiet_ms) return last;
    if (t > deadline) {
      XDestroyImage(last);
      return NULL;
    }
    sleep_ms(5);
    XImage *cur = grab(r);
    if (same(cur, last)) {
      XDestroyImage(cur);
    } else {
      XDestroyImage(last);
      last = cur;
      since = now_ms();
    }
  }
}

static void send_key(KeyCode kc) {
  XTestFakeKeyEvent(dpy, kc, True, 0);
  XTestFakeKeyEvent(dpy, kc, False, 0);
  XFlush(dpy);
}

static int usage(void) {
  fprintf(stderr,
          "usage: qv-xpaint-probe settle X Y W H QUIET_MS TIMEOUT_MS\n"
          "       qv-xpaint-probe differ X Y W H HASH TIMEOUT_MS\n"
          "       qv-xpaint-probe keys X Y W H TIMEOUT_MS KEYSYM...\n");
  return 64;
}

static int cmd_settle(Rect r, double quiet_ms, double timeout_ms) {
  double t0 = now_ms();
  XImage *img = quiet(r, quiet_ms, t0 + timeout_ms);
  if (!img) {
    printf("{\"ms\": null}\n");
    return 2;
  }
  printf("{\"ms\": %.1f, \"hash\": \"%016llx\"}\n", now_ms() - t0, (unsigned long long)fnv1a(img));
  XDestroyImage(img);
  return 0;
}

static int cmd_differ(Rect r, unsigned long long hash, double timeout_ms) {
  double t0 = now_ms();
  for (;;) {
    XImage *img = grab(r);
    unsigned long long h = (unsigned long long)fnv1a(img);
    XDestroyImage(img);
    if (h != hash) {
      printf("{\"ms\": %.1f, \"hash\": \"%016llx\"}\n", now_ms() - t0, h);
      return 0;
    }
    if (now_ms() - t0 > timeout_ms) {
      printf("{\"ms\": null}\n");
      return 2;
    }
    sleep_ms(20);
  }
}

static int cmd_keys(Rect r, double timeout_ms, int nkeys, char **keys) {
  int missed = 0;
  Rect watch = r;
  for (int i = 0; i < nkeys; i++) {
    KeySym ks = XStringToKeysym(keys[i]);
    KeyCode kc = ks == NoSymbol ? 0 : XKeysymToKeycode(dpy, ks);
    if (!kc) {
      fprintf(stderr, "xpaint-probe: no key code for %s\n", keys[i]);
      return 64;
    }
    XImage *base = quiet(watch, 150, now_ms() + 5000);
    if (!base) {
      fprintf(stderr, "xpaint-probe: the region never went quiet before %s\n", keys[i]);
      return 1;
    }
    double t0 = now_ms();
    send_key(kc);
    long grabs = 0;
    XImage *cur = NULL;
    double ms = -1;
    while (now_ms() - t0 < timeout_ms) {
      cur = grab(watch);
      grabs++;
      if (!same(cur, base)) {
        ms = now_ms() - t0;
        break;
      }
      XDestroyImage(cur);
      cur = NULL;
    }
    double grab_ms = (now_ms() - t0) / (double)(grabs ? grabs : 1);
    if (ms < 0) {
      printf("{\"key\": \"%s\", \"ms\": null, \"grabs\": %ld, \"grab_ms\": %.3f}\n", keys[i], grabs, grab_ms);
      missed++;
    } else {
      long count;
      Rect box = changed_box(base, cur, watch, &count);
      printf("{\"key\": \"%s\", \"ms\": %.2f, \"grabs\": %ld, \"grab_ms\": %.3f, \"pixels\": %ld, "
             "\"box\": [%d, %d, %d, %d]}\n",
             keys[i], ms, grabs, grab_ms, count, box.x, box.y, box.w, box.h);
      if (i == 0) {
        /* The cursor's line, with a few pixels to spare, across the whole region. */
        int y0 = box.y - 4 < r.y ? r.y : box.y - 4;
        int y1 = box.y + box.h + 4 > r.y + r.h ? r.y + r.h : box.y + box.h + 4;
        watch = (Rect){r.x, y0, r.w, y1 - y0};
      }
      XDestroyImage(cur);
    }
    fflush(stdout);
    XDestroyImage(base);
  }
  return missed ? 3 : 0;
}

int main(int argc, char **argv) {
  if (argc < 8) return usage();
  dpy = XOpenDisplay(NULL);
  if (!dpy) {
    fprintf(stderr, "xpaint-probe: cannot open display %s\n", getenv("DISPLAY") ? getenv("DISPLAY") : "(unset)");
    return 1;
  }
  int ev, er, maj, min;
  if (!XTestQueryExtension(dpy, &ev, &er, &maj, &min)) {
    fprintf(stderr, "xpaint-probe: the display has no XTEST extension\n");
    return 1;
  }
  root = DefaultRootWindow(dpy);
  Rect r = {atoi(argv[2]), atoi(argv[3]), atoi(argv[4]), atoi(argv[5])};
  if (r.w <= 0 || r.h <= 0) return usage();
  int rc;
  if (strcmp(argv[1], "settle") == 0 && argc == 8)
    rc = cmd_settle(r, atof(argv[6]), atof(argv[7]));
  else if (strcmp(argv[1], "differ") == 0 && argc == 8)
    rc = cmd_differ(r, strtoull(argv[6], NULL, 16), atof(argv[7]));
  else if (strcmp(argv[1], "keys") == 0 && argc >= 8)
    rc = cmd_keys(r, atof(argv[6]), argc - 7, argv + 7);
  else
    rc = usage();
  XCloseDisplay(dpy);
  return rc;
}
