// The built `tovel` program as a user meets it: it shows its window with the
// boot page, stays a single instance, hides its window on close, comes back
// on a second launch and ends with status 0 from the tray's "quit".
// gtest comes before Xlib, whose macros (None, Bool) clash with its names.
#include <gtest/gtest.h>
// clang-format off
#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
// clang-format on
#include <gio/gio.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Starts the built program as a child process and watches it from outside, through the X server,
// the session bus and its exit status. The fixture gives the launches of one test the same private
// directories, so a second launch can meet the first. Tests launch, wait for the main window, act
// on it and then check windows and processes. Since the program answers in its own time, such
// checks poll through wait_for, which tries every 100 ms until its limit.
bool wait_for(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(100ms);
  }
  // One last try after the deadline counts a condition that came true during the final sleep, and
  // gives a zero limit one check.
  return pred();
}

// Owns the temporary directory, the display connection and the launched children. TearDown
// releases them even when a test stops early at an ASSERT.
class TovelProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/tovel-proc-XXXXXX";
    dir_ = mkdtemp(tmpl);
    for (const char* sub : {"data", "run", "config", "home"}) fs::create_directories(dir_ / sub);
    // The XDG rules want the runtime directory open to its owner alone, so the default mode is
    // replaced.
    fs::permissions(dir_ / "run", fs::perms::owner_all);
    display_ = XOpenDisplay(nullptr);
    // A failed ASSERT here skips the test body, but TearDown still runs; that is why it checks
    // display_ for null.
    ASSERT_NE(display_, nullptr) << "no display (run under tests/desktop/with-display)";
  }
  void TearDown() override {
    // The kill comes before the blocking waitpid, which would otherwise hang on a program that is
    // still running. For a child that wait_exit has already reaped, both calls fail at once and do
    // no harm.
    for (pid_t p : children_) {
      if (::kill(p, 0) == 0) ::kill(p, SIGKILL);
      int st = 0;
      ::waitpid(p, &st, 0);
    }
    if (display_ != nullptr) XCloseDisplay(display_);
    // Removed last, when the children are gone and can no longer write into it.
    fs::remove_all(dir_);
  }

  // Starts the program with its directories under dir_. The variables are set after the fork, so
  // the test process keeps its own environment. If the program cannot be started, the child ends
  // with 127 through _exit, which skips the exit handlers copied from the test.
  pid_t launch() {
    pid_t pid = ::fork();
    if (pid == 0) {
      ::setenv("TOVEL_DATA_DIR", (dir_ / "data").c_str(), 1);
      ::setenv("XDG_RUNTIME_DIR", (dir_ / "run").c_str(), 1);
      ::setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
      ::setenv("HOME", (dir_ / "home").c_str(), 1);
      ::execl(TOVEL_BIN, TOVEL_BIN, static_cast<char*>(nullptr));
      ::_exit(127);
    }
    children_.push_back(pid);
    return pid;
  }

  // Waits for the process to end; its exit status, or nullopt on time-out.
  std::optional<int> wait_exit(pid_t pid, std::chrono::milliseconds limit) {
    std::optional<int> status;
    wait_for(
        [&] {
          int st = 0;
          // WNOHANG makes this a poll. A match also reaps the child, so its status can be read
          // just once.
          if (::waitpid(pid, &st, WNOHANG) == pid) {
            // Death by a signal is reported as a shell does, 128 plus the signal: SIGKILL (9)
            // gives 137 and cannot pass for a clean 0.
            status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            return true;
          }
          return false;
        },
        limit);
    return status;
  }
  // waitpid gives 0 while the child lives. If it has ended, this call reaps it and drops the
  // status, so wait_exit can no longer get it afterwards.
  bool running(pid_t pid) {
    int st = 0;
    return ::waitpid(pid, &st, WNOHANG) == 0;
  }

  // Reads one number from a window property; nullopt when the property is missing, empty or of
  // another type.
  std::optional<unsigned long> cardinal(Window w, const char* name) {
    Atom a = XInternAtom(display_, name, False);
    Atom type;
    int format;
    unsigned long n, rest;
    unsigned char* data = nullptr;
    std::optional<unsigned long> out;
    if (XGetWindowProperty(display_, w, a, 0, 1, False, XA_CARDINAL, &type, &format, &n, &rest, &data) == Success &&
        data != nullptr && n == 1) {
      // Xlib returns 32-bit property items as an array of unsigned long, even where long has 64
      // bits, so the cast must not be to a 32-bit type.
      out = *reinterpret_cast<unsigned long*>(data);
    }
    if (data) XFree(data);
    return out;
  }
  // Reads a text property of whatever type. The length 256 counts 32-bit units, so up to 1024
  // bytes are read. A missing property gives an empty string.
  std::string text_property(Window w, const char* name) {
    Atom a = XInternAtom(display_, name, False);
    Atom type;
    int format;
    unsigned long n, rest;
    unsigned char* data = nullptr;
    std::string out;
    if (XGetWindowProperty(display_, w, a, 0, 256, False, AnyPropertyType, &type, &format, &n, &rest, &data) ==
            Success &&
        data != nullptr) {
      out.assign(reinterpret_cast<char*>(data), n);
    }
    if (data) XFree(data);
    return out;
  }

  // The top-level window of `pid` with the role "main".
  std::optional<Window> main_window(pid_t pid) {
    // Only direct children of the root are looked at, so a window manager that puts windows inside
    // frames of its own would hide the window from this search.
    Window root = DefaultRootWindow(display_), parent, *kids = nullptr;
    unsigned n = 0;
    std::optional<Window> found;
    if (XQueryTree(display_, root, &root, &parent, &kids, &n) == 0) return found;
    for (unsigned i = 0; i < n; ++i) {
      // The process id tells one instance from another, and the role tells the main window from
      // other windows of the same process.
      auto p = cardinal(kids[i], "_NET_WM_PID");
      if (p && static_cast<pid_t>(*p) == pid && text_property(kids[i], "WM_WINDOW_ROLE") == "main") found = kids[i];
    }
    if (kids) XFree(kids);
    return found;
  }
  // IsViewable needs the window and all its ancestors to be mapped, so a hidden window gives
  // false, as does a failed query.
  bool viewable(Window w) {
    XWindowAttributes a{};
    return XGetWindowAttributes(display_, w, &a) != 0 && a.map_state == IsViewable;
  }
  // How many different colours the middle of the window shows, where the
  // page's splash draws its mark and spinner (the menu bar is left out: its
  // labels alone would make a blank page look drawn).
  std::size_t colours(Window w) {
    XWindowAttributes a{};
    // XGetImage on a window that is not viewable raises an X error, which by default ends the test
    // process, so the state is checked first.
    if (XGetWindowAttributes(display_, w, &a) == 0 || a.map_state != IsViewable) return 0;
    // A window 1000 wide is read from x = (1000 - 320) / 2 = 340 for 320 pixels; a smaller one is
    // read whole.
    int width = std::min(a.width, 320), height = std::min(a.height, 200);
    XImage* img = XGetImage(display_, w, (a.width - width) / 2, (a.height - height) / 2, width, height, AllPlanes,
                            ZPixmap);
    if (img == nullptr) return 0;
    std::set<unsigned long> seen;
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) seen.insert(XGetPixel(img, x, y));
    }
    XDestroyImage(img);
    return seen.size();
  }
  // Sends the message a window manager sends for the close button. The program decides what to do
  // with it, whereas destroying the window from here would bypass its close handling.
  void request_close(Window w) {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
    ev.xclient.data.l[1] = CurrentTime;
    // With an empty event mask the X server delivers the event to the client that created the
    // window.
    XSendEvent(display_, w, False, NoEventMask, &ev);
    // Xlib buffers requests, so without the flush the message could stay in this process.
    XFlush(display_);
  }

  // Gives 0 when no window was found, which callers must check. A window that was found but did
  // not become viewable fails the expectation and is still returned.
  Window wait_main_window(pid_t pid) {
    std::optional<Window> w;
    EXPECT_TRUE(wait_for([&] { return (w = main_window(pid)) && viewable(*w); }, 60s)) << "no main window";
    return w.value_or(0);
  }

  fs::path dir_;
  Display* display_ = nullptr;
  // Every launched process, including those already reaped; TearDown goes through them all.
  std::vector<pid_t> children_;
};

// Clicks a tray item the way a tray host does: through the menu that the
// tray icon exports on the session bus.
bool click_tray_item(pid_t pid, const std::string& label) {
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (bus == nullptr) return false;
  // Gives null on an error, after 5 s without an answer, or when the reply is not of the given
  // type. A result must be released by the caller.
  auto call = [&](const char* dest, const char* path, const char* iface, const char* method, GVariant* args,
                  const char* type) {
    return g_dbus_connection_call_sync(bus, dest, path, iface, method, args, G_VARIANT_TYPE(type),
                                       G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  };
  std::string owner;
  if (GVariant* names = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames",
                             nullptr, "(as)")) {
    GVariantIter* it = nullptr;
    const char* name = nullptr;
    g_variant_get(names, "(as)", &it);
    while (g_variant_iter_next(it, "&s", &name)) {
      // Names starting with ":" are the unique ones, one for each connection. Other names are
      // aliases that would lead to the same connections again.
      if (name[0] != ':') continue;
      GVariant* p = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                         "GetConnectionUnixProcessID", g_variant_new("(s)", name), "(u)");
      if (p == nullptr) continue;
      guint32 got = 0;
      g_variant_get(p, "(u)", &got);
      g_variant_unref(p);
      if (static_cast<pid_t>(got) == pid) {
        // Asks for the menu from the root item (0) at full depth (-1), with an empty list meaning
        // all properties. A process can hold several connections; one that does not export the
        // menu gives null and the search goes on.
        GVariant* layout = call(name, "/org/ayatana/NotificationItem/tovel_tray/Menu", "com.canonical.dbusmenu",
                                "GetLayout", g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)),
                                "(u(ia{sv}av))");
        if (layout != nullptr) {
          owner = name;
          // The reply holds a revision and then the root item; an item is its id, its properties
          // and its children, hence the indexes 1 and 2.
          GVariant* root = g_variant_get_child_value(layout, 1);
          GVariant* children = g_variant_get_child_value(root, 2);
          std::optional<gint32> id;
          for (gsize i = 0; i < g_variant_n_children(children); ++i) {
            GVariant* boxed = g_variant_get_child_value(children, i);
            GVariant* item = g_variant_get_variant(boxed);
            gint32 item_id = 0;
            GVariant* props = nullptr;
            g_variant_get_child(item, 0, "i", &item_id);
            props = g_variant_get_child_value(item, 1);
            const char* l = nullptr;
            // "&s" borrows the text from props, so the comparison must come before props is
            // released.
            if (g_variant_lookup(props, "label", "&s", &l) && label == l) id = item_id;
            g_variant_unref(props);
            g_variant_unref(item);
            g_variant_unref(boxed);
          }
          g_variant_unref(children);
          g_variant_unref(root);
          g_variant_unref(layout);
          if (id) {
            // The arguments are the item's id, the event's name, unused data and a zero timestamp.
            // An accepted event counts as a click; what it led to is for the caller to check.
            GVariant* r = call(name, "/org/ayatana/NotificationItem/tovel_tray/Menu", "com.canonical.dbusmenu", "Event",
                               g_variant_new("(isvu)", *id, "clicked", g_variant_new_int32(0), 0u), "()");
            if (r != nullptr) g_variant_unref(r);
            g_variant_iter_free(it);
            g_variant_unref(names);
            g_object_unref(bus);
            return r != nullptr;
          }
        }
      }
    }
    g_variant_iter_free(it);
    g_variant_unref(names);
  }
  g_object_unref(bus);
  return false;
}

}  // namespace

// The second launch shares the first one's directories, so it should find the running instance and
// end with 0, leaving the first process and its window as they were.
TEST_F(TovelProcess, ShowsTheBootPageAndStaysOneInstance) {
  pid_t first = launch();
  Window w = wait_main_window(first);
  ASSERT_NE(w, 0u);
  // The splash draws a mark and a spinner over its background: a blank or
  // black window shows one colour.
  EXPECT_TRUE(wait_for([&] { return colours(w) >= 3; }, 30s)) << "the window stays blank";
  // A picture is saved only when the variable names a folder. The command's result is ignored, so
  // a missing image tool does not fail the test.
  if (const char* shots = std::getenv("TOVEL_TEST_SHOTS")) {
    std::string cmd = "import -window " + std::to_string(w) + " " + std::string(shots) + "/main-window.png";
    (void)!std::system(cmd.c_str());
  }

  pid_t second = launch();
  EXPECT_EQ(wait_exit(second, 30s), std::optional<int>(0));
  EXPECT_TRUE(running(first));
  EXPECT_TRUE(viewable(w));
}

// Hiding must keep the process alive. The second launch then ends by itself, and the window it
// brings back belongs to the first process.
TEST_F(TovelProcess, ClosingHidesTheWindowAndASecondLaunchBringsItBack) {
  pid_t first = launch();
  Window w = wait_main_window(first);
  ASSERT_NE(w, 0u);
  request_close(w);
  EXPECT_TRUE(wait_for([&] { return !viewable(w); }, 20s)) << "the window did not hide";
  EXPECT_TRUE(running(first));

  pid_t second = launch();
  EXPECT_EQ(wait_exit(second, 30s), std::optional<int>(0));
  EXPECT_TRUE(wait_for([&] { return viewable(w); }, 20s)) << "the window did not come back";
  // The same window id shows that the old window was shown again and not replaced by a new one.
  EXPECT_EQ(main_window(first), std::optional<Window>(w));
}

TEST_F(TovelProcess, TrayQuitEndsWithStatusZero) {
  pid_t first = launch();
  ASSERT_NE(wait_main_window(first), 0u);
  // The tray menu can appear later than the window, so the click is tried again until one is
  // accepted.
  EXPECT_TRUE(wait_for([&] { return click_tray_item(first, "Quit Tovel"); }, 30s)) << "no tray item \"Quit Tovel\"";
  EXPECT_EQ(wait_exit(first, 30s), std::optional<int>(0));
}
