#pragma once
// A private Xvfb of a chosen size and depth for the screen tests, and a client that
// paints the root window and moves the pointer. The server can be stopped and started
// again on the same display, as when an X server restarts under a running capture.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <xcb/xcb.h>

#include "../support/xvfb_spawn.hpp"

namespace ks::testing {

class ScreenXvfb {
 public:
  // `extra` goes on the server's command line, for example {"-extension", "MIT-SHM"}.
  explicit ScreenXvfb(std::string geometry = "1920x1080x24", std::vector<std::string> extra = {})
      : geometry_(std::move(geometry)), extra_(std::move(extra)) {
    if (!start("")) throw std::runtime_error("Xvfb did not report a display");
  }
  // On a display number far above those that servers picking their own take, so that
  // nobody else takes it while this one is stopped for a restart.
  ScreenXvfb(std::string geometry, int first_display) : geometry_(std::move(geometry)) {
    for (int n = first_display; n < first_display + 100; ++n) {
      if (start(":" + std::to_string(n))) return;
    }
    throw std::runtime_error("no free display for Xvfb");
  }
  ~ScreenXvfb() { stop(); }
  ScreenXvfb(const ScreenXvfb&) = delete;
  ScreenXvfb& operator=(const ScreenXvfb&) = delete;

  const std::string& display() const { return display_; }

  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  // Starts the server again on the display it had.
  void restart() {
    stop();
    if (!start(display_)) throw std::runtime_error("Xvfb did not start again on " + display_);
  }

 private:
  // With an empty display the server picks a free one. False when the server did not
  // come up (its display was taken).
  bool start(const std::string& display) {
    std::vector<std::string> args;
    if (!display.empty()) args.push_back(display);
    args.insert(args.end(), {"-screen", "0", geometry_, "-nolisten", "tcp", "-noreset"});
    args.insert(args.end(), extra_.begin(), extra_.end());
    const std::string number = test_support::spawn_xvfb(std::move(args), pid_);
    if (number.empty()) {
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
      return false;
    }
    display_ = ":" + number;
    return true;
  }

  std::string geometry_;
  std::vector<std::string> extra_;
  pid_t pid_ = -1;
  std::string display_;
};

// A client of its own that draws on the root window and moves the pointer; every
// call waits until the server has carried it out.
class RootPainter {
 public:
  explicit RootPainter(const std::string& display) : conn_(xcb_connect(display.c_str(), nullptr)) {
    if (xcb_connection_has_error(conn_)) throw std::runtime_error("cannot connect to " + display);
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data;
    root_ = screen->root;
    width_ = screen->width_in_pixels;
    height_ = screen->height_in_pixels;
    gc_ = xcb_generate_id(conn_);
    xcb_create_gc(conn_, gc_, root_, 0, nullptr);
  }
  ~RootPainter() { xcb_disconnect(conn_); }
  RootPainter(const RootPainter&) = delete;
  RootPainter& operator=(const RootPainter&) = delete;

  // Fills a rectangle with 0xRRGGBB (the TrueColor pixel value of a depth-24 root).
  void fill(int x, int y, int w, int h, std::uint32_t rgb) {
    xcb_change_gc(conn_, gc_, XCB_GC_FOREGROUND, &rgb);
    const xcb_rectangle_t r{static_cast<std::int16_t>(x), static_cast<std::int16_t>(y),
                            static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(h)};
    xcb_poly_fill_rectangle(conn_, root_, gc_, 1, &r);
    sync();
  }
  void fill_all(std::uint32_t rgb) { fill(0, 0, width_, height_, rgb); }

  void warp(int x, int y) {
    xcb_warp_pointer(conn_, XCB_NONE, root_, 0, 0, 0, 0, static_cast<std::int16_t>(x), static_cast<std::int16_t>(y));
    sync();
  }

  void sync() { std::free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr)); }

 private:
  xcb_connection_t* conn_;
  xcb_window_t root_ = 0;
  xcb_gcontext_t gc_ = 0;
  int width_ = 0, height_ = 0;
};

// Polls `ready` every 2 ms until it holds or `timeout` passes.
template <class F>
bool eventually(F ready, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace ks::testing
