#include "clipboard/clipboard.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "../linux/clip_fake_bin.hpp"
#include "clip_xvfb.hpp"
#include "clipboard/image.hpp"
#include "linux/process.hpp"

namespace ks {
namespace {

using ks::testing::FakeBin;
using ks::testing::no_children_left;

constexpr const char* kNoHelper =
    "no clipboard helper found. Install wl-clipboard on Wayland, or xclip on X11, the clipboard is the "
    "one feature that needs a package from your distribution.";

// One X server for the whole file; every test sets the clipboard it needs.
class ClipClipboard : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    x_ = new ks::testing::Xvfb();
    ::setenv("DISPLAY", x_->display().c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete x_;
    x_ = nullptr;
  }
  void SetUp() override {
    ASSERT_FALSE(x_->display().empty()) << "Xvfb did not start";
    ::unsetenv("WAYLAND_DISPLAY");
  }

  // Sets and reads the clipboard with the real xclip, whatever PATH holds.
  static void x_set(std::string_view data, const char* type = nullptr) {
    std::vector<std::string> argv{"/usr/bin/xclip", "-selection", "clipboard"};
    if (type) argv.insert(argv.end(), {"-t", type});
    proc::RunOptions o;
    o.input = data;
    auto r = proc::run(argv, o);
    ASSERT_TRUE(r.ok() && r->status.success());
  }
  static std::string x_get(const char* type = nullptr) {
    std::vector<std::string> argv{"/usr/bin/xclip", "-selection", "clipboard"};
    if (type) argv.insert(argv.end(), {"-t", type});
    argv.push_back("-o");
    proc::RunOptions o;
    o.capture_stdout = true;
    auto r = proc::run(argv, o);
    return r.ok() ? r->out : "<failed>";
  }

  static ks::testing::Xvfb* x_;
};
ks::testing::Xvfb* ClipClipboard::x_ = nullptr;

std::string as_text(const std::vector<std::uint8_t>& b) { return std::string(b.begin(), b.end()); }

std::vector<std::uint8_t> test_png(std::uint32_t w, std::uint32_t h) {
  clip::Image img{w, h, 3, std::vector<std::uint8_t>(std::size_t(w) * h * 3)};
  for (std::size_t i = 0; i < img.pixels.size(); ++i) img.pixels[i] = std::uint8_t(i * 7 % 251);
  return clip::encode_png(img).value();
}

// One round of the watcher, the text read as it reads it.
std::optional<ClipboardEvent> watch_round() {
  auto text = read_clipboard_text_whole();
  return clipboard_change(text ? *text : std::string());
}

TEST_F(ClipClipboard, HelperChoice) {
  EXPECT_EQ(detect_clipboard_helper(), ClipboardHelper::Xclip);
  // Under Wayland without wl-clipboard, xclip still serves (through XWayland); the PATH leaves
  // out a wl-clipboard this machine may have.
  ::setenv("WAYLAND_DISPLAY", "", 1);
  {
    FakeBin no_wl;
    no_wl.allow("which");
    no_wl.allow("xclip");
    EXPECT_EQ(detect_clipboard_helper(), ClipboardHelper::Xclip);
  }
  {
    FakeBin bin{"which", "xclip"};
    bin.script("wl-copy", "exit 0");
    EXPECT_EQ(detect_clipboard_helper(), ClipboardHelper::WlClipboard);
    ::unsetenv("WAYLAND_DISPLAY");
    EXPECT_EQ(detect_clipboard_helper(), ClipboardHelper::Xclip);
  }
  FakeBin only_xsel;
  only_xsel.allow("which");
  only_xsel.allow("xsel");
  EXPECT_EQ(detect_clipboard_helper(), ClipboardHelper::Xsel);
  FakeBin nothing;
  nothing.allow("which");
  EXPECT_EQ(detect_clipboard_helper(), ClipboardHelper::None);
}

TEST_F(ClipClipboard, TextFromThePhoneIsWhatXclipReadsBack) {
  for (std::string text : std::vector<std::string>{"hello", "-o --help", "multi\nline\n\ttext ünïcödé ✓", std::string(300000, 'w')}) {
    ASSERT_TRUE(write_clipboard_text(text).ok());
    EXPECT_EQ(x_get(), text);
    auto back = read_clipboard_text();
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, text);
  }
  EXPECT_TRUE(no_children_left({x_->pid()}));
}

TEST_F(ClipClipboard, EachChangeIsSeenOnceAndTheStartIsNot) {
  x_set("there at start");
  clipboard_change_stamp();  // the watcher's baseline
  EXPECT_FALSE(watch_round().has_value());

  x_set("a");
  auto first = watch_round();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->text, "a");
  EXPECT_FALSE(first->png.has_value());
  EXPECT_FALSE(first->concealed);
  EXPECT_FALSE(watch_round().has_value());
  x_set("a");  // the same text again is no change
  EXPECT_FALSE(watch_round().has_value());

  ASSERT_TRUE(write_clipboard_text("b").ok());  // the phone's own write is a change too
  auto second = watch_round();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->text, "b");

  x_set("");
  auto cleared = watch_round();
  ASSERT_TRUE(cleared.has_value());
  EXPECT_FALSE(cleared->text.has_value());
  EXPECT_FALSE(watch_round().has_value());

  auto stamp_before = clipboard_change_stamp();
  EXPECT_EQ(stamp_before, 0u);
  x_set("c");
  auto stamp = clipboard_change_stamp();
  auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_NEAR(double(stamp), double(now_ms), 5000.0);
}

TEST_F(ClipClipboard, AnImageReachesThePhoneAtMost1400Wide) {
  x_set(as_text(test_png(3000, 2000)), "image/png");
  auto snap = clipboard_snapshot();
  ASSERT_TRUE(snap.png.has_value());
  auto img = clip::decode_image(*snap.png);
  ASSERT_TRUE(img.has_value());
  EXPECT_EQ(img->width, 1400u);
  EXPECT_EQ(img->height, 933u);

  x_set(as_text(test_png(1000, 500)), "image/png");
  img = clip::decode_image(clipboard_snapshot().png.value());
  ASSERT_TRUE(img.has_value());
  EXPECT_EQ(img->width, 1000u);
  EXPECT_EQ(img->height, 500u);
}

TEST_F(ClipClipboard, AnImageFromThePhoneIsPutOnTheClipboardUnchanged) {
  auto png = test_png(40, 30);
  ASSERT_TRUE(write_clipboard_png(png).ok());
  EXPECT_EQ(x_get("image/png"), as_text(png));
  EXPECT_EQ(read_clipboard_png(), png);
  EXPECT_TRUE(no_children_left({x_->pid()}));
}

TEST_F(ClipClipboard, XselAloneCarriesTextButNoImages) {
  FakeBin bin;
  bin.allow("which");
  bin.allow("xsel");
  ASSERT_TRUE(write_clipboard_text("via xsel").ok());
  EXPECT_EQ(x_get(), "via xsel");
  EXPECT_EQ(read_clipboard_text().value(), "via xsel");

  auto w = write_clipboard_png(test_png(4, 4));
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().full(), "xsel cannot carry images; install xclip or wl-clipboard");

  x_set(as_text(test_png(8, 8)), "image/png");
  EXPECT_FALSE(read_clipboard_png().has_value());
  EXPECT_FALSE(clipboard_snapshot().png.has_value());
}

TEST_F(ClipClipboard, NoHelperAtAll) {
  FakeBin bin;
  bin.allow("which");
  auto r = read_clipboard_text();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().full(), kNoHelper);
  auto w = write_clipboard_text("x");
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().full(), kNoHelper);
  auto wp = write_clipboard_png(test_png(2, 2));
  ASSERT_FALSE(wp.ok());
  EXPECT_EQ(wp.error().full(), kNoHelper);
  EXPECT_FALSE(read_clipboard_png().has_value());
  EXPECT_EQ(clipboard_snapshot(), ClipboardEvent{});
  // Listed, but the text read itself fails or ends badly.
  bin.script("xclip", "case \"$4\" in TARGETS) echo UTF8_STRING;; *) printf 'cut sh'; exit 1;; esac");
  EXPECT_EQ(read_clipboard_text().value(), "cut sh");
  EXPECT_EQ(read_clipboard_text_whole().error().full(), "xclip failed (exit status: 1)");
}

TEST_F(ClipClipboard, TextIsReadFromTheTextTargetsOnly) {
  // xclip as an owner serves its data for any target asked for; only the
  // targets it lists count.
  for (const char* target : {"UTF8_STRING", "STRING", "TEXT"}) {
    x_set(std::string("offered as ") + target, target);
    EXPECT_EQ(read_clipboard_text().value(), std::string("offered as ") + target);
  }
  auto png = test_png(300, 200);
  for (const char* other : {"image/png", "text/html"}) {
    x_set(as_text(png), other);
    EXPECT_EQ(read_clipboard_text().value(), "") << other;
  }
  x_set(as_text(png), "image/png");
  auto snap = clipboard_snapshot();
  EXPECT_FALSE(snap.text.has_value());
  ASSERT_TRUE(snap.png.has_value());
  EXPECT_EQ(clip::decode_image(*snap.png)->width, 300u);
  EXPECT_TRUE(no_children_left({x_->pid()}));
}

TEST_F(ClipClipboard, MisbehavingHelpersNeverBreakAReadAndLeaveNoChild) {
  FakeBin bin{"which"};
  // Prints nothing and fails, as xclip does on an empty clipboard.
  bin.script("xclip", "echo 'Error: target TARGETS not available' >&2; exit 1");
  EXPECT_EQ(read_clipboard_text().value(), "");
  // For the watcher a failure is no text: it may have collided with another reader.
  auto whole = read_clipboard_text_whole();
  ASSERT_FALSE(whole.ok());
  EXPECT_EQ(whole.error().full(), "xclip failed (exit status: 1): Error: target TARGETS not available");
  EXPECT_FALSE(read_clipboard_png().has_value());
  EXPECT_EQ(clipboard_snapshot(), ClipboardEvent{});

  // Garbage: invalid UTF-8 for text, and image bytes that are no image.
  bin.script("xclip", "case \"$4\" in TARGETS) printf 'TARGETS\\nUTF8_STRING\\nimage/png\\n';; *) printf 'ok\\377\\376';; esac");
  EXPECT_EQ(read_clipboard_text().value(), "ok\xEF\xBF\xBD\xEF\xBF\xBD");
  auto garbage = read_clipboard_png();
  ASSERT_TRUE(garbage.has_value());
  EXPECT_EQ(as_text(*garbage), "ok\xFF\xFE");
  auto snap = clipboard_snapshot();
  EXPECT_EQ(snap.text, "ok\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_FALSE(snap.png.has_value());

  // Far more output than any clipboard text: an error, not a server that
  // tries to hold it all.
  bin.script("xclip", "case \"$4\" in TARGETS) echo UTF8_STRING;; *) exec yes 'a long line of clipboard text';; esac");
  EXPECT_FALSE(read_clipboard_text().ok());
  EXPECT_FALSE(clipboard_snapshot().text.has_value());
  // The same for the list of targets.
  bin.script("xclip", "exec yes TARGETS");
  EXPECT_FALSE(read_clipboard_text().ok());
  EXPECT_TRUE(no_children_left({x_->pid()}));
}

TEST_F(ClipClipboard, AWriteIsDoneOnlyWhenTheClipboardServesIt) {
  FakeBin bin{"which"};
  std::string stored = (bin.dir() / "stored").string();
  // Reads back what the fake writers stored.
  bin.script("xclip", "case \"$*\" in *-o*) case \"$4\" in TARGETS) echo UTF8_STRING;; *) cat '" + stored +
                          "' 2>/dev/null;; esac;; *) eval \"$WRITER\";; esac");
  struct Case {
    const char* writer;
    const char* error;  // none: the write succeeds
  } cases[] = {
      {"cat > '/dev/null'; echo 'Error: Cannot open display: (null)' >&2; exit 1",
       "xclip failed (exit status: 1): Error: Cannot open display: (null)"},
      {"cat >/dev/null; exit 3", "xclip failed (exit status: 3)"},
      {"cat >/dev/null; kill -9 $$", "xclip failed (signal: 9 (SIGKILL))"},
      // Exits 0 but nothing takes the selection.
      {"cat >/dev/null; exit 0", "the clipboard did not serve the new content within 1000 ms"},
      // Takes the selection a while after returning, as xclip's child does.
      {"f=$(mktemp); cat > \"$f\"; (sleep 0.2; mv \"$f\" '__STORED__') >/dev/null 2>&1 & exit 0", nullptr},
  };
  for (const auto& c : cases) {
    std::string writer = c.writer;
    if (auto at = writer.find("__STORED__"); at != std::string::npos) writer.replace(at, 10, stored);
    ::setenv("WRITER", writer.c_str(), 1);
    std::filesystem::remove(stored);
    auto w = write_clipboard_text("the phone's text");
    if (c.error) {
      ASSERT_FALSE(w.ok()) << c.writer;
      EXPECT_EQ(w.error().full(), c.error);
      auto wp = write_clipboard_png(test_png(4, 4));
      ASSERT_FALSE(wp.ok()) << c.writer;
      EXPECT_EQ(wp.error().full(), c.error);
    } else {
      ASSERT_TRUE(w.ok()) << w.error().full();
      EXPECT_EQ(read_clipboard_text().value(), "the phone's text");
    }
  }
  ::unsetenv("WRITER");
  // A writer that takes no input at all.
  bin.script("xclip", "exit 0");
  EXPECT_FALSE(write_clipboard_text(std::string(1 << 20, 'z')).ok());
  // One that gives up before taking it says why, not that the pipe broke.
  bin.script("xclip", "echo 'Error: Can'\\''t open display' >&2; exit 1");
  auto w = write_clipboard_text(std::string(1 << 20, 'z'));
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().full(), "xclip failed (exit status: 1): Error: Can't open display");
  EXPECT_TRUE(no_children_left({x_->pid()}));
}

TEST_F(ClipClipboard, WithoutADisplayXclipFailsTheWrite) {
  std::string display = std::getenv("DISPLAY");
  ::unsetenv("DISPLAY");
  auto w = write_clipboard_text("nowhere");
  auto wp = write_clipboard_png(test_png(4, 4));
  ::setenv("DISPLAY", display.c_str(), 1);
  ASSERT_FALSE(w.ok());
  EXPECT_TRUE(w.error().full().starts_with("xclip failed (exit status: 1): Error: Can't open display")) << w.error().full();
  ASSERT_FALSE(wp.ok());
  EXPECT_EQ(wp.error().full(), w.error().full());
}

TEST_F(ClipClipboard, WritesThenReadsInARowUnderLoad) {
  // Busy cores, so that xclip's child is slow to take the selection.
  std::vector<proc::Child> load;
  for (int i = 0; i < 4; ++i) load.push_back(proc::spawn({"sh", "-c", "while :; do :; done"}).value());
  int wrong = 0;
  for (int i = 0; i < 100; ++i) {
    std::string text = "text number " + std::to_string(i) + (i % 2 ? " ünï" : "");
    ASSERT_TRUE(write_clipboard_text(text).ok()) << i;
    if (x_get() != text) ++wrong;
  }
  for (auto& c : load) {
    c.kill();
    (void)c.wait();
  }
  EXPECT_EQ(wrong, 0);
  EXPECT_TRUE(no_children_left({x_->pid()}));
}

TEST_F(ClipClipboard, TheServersOwnReadsNeverRunSideBySide) {
  // xclip serves one reader at a time: a reader beside another may get nothing.
  FakeBin bin{"which"};
  const std::string busy = (bin.dir() / "busy").string(), collided = (bin.dir() / "collided").string();
  bin.script("xclip", "mkdir '" + busy + "' 2>/dev/null || touch '" + collided +
                          "'; sleep 0.02; rmdir '" + busy + "' 2>/dev/null; case \"$4\" in TARGETS) echo UTF8_STRING;; "
                          "image/png) exit 1;; *) printf text;; esac");
  std::vector<std::thread> readers;
  std::atomic<int> wrong{0};
  for (int i = 0; i < 6; ++i)
    readers.emplace_back([&, i] {
      for (int n = 0; n < 3; ++n) {
        if (i % 2 == 0) {
          auto text = read_clipboard_text_whole();
          if (!text || *text != "text") ++wrong;
        }
        if (i % 2 == 1) (void)read_clipboard_png();
      }
    });
  for (auto& t : readers) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_FALSE(std::filesystem::exists(collided));
}

TEST_F(ClipClipboard, AHangingHelperIsGivenUpOn) {
  FakeBin bin{"which"};
  bin.script("xclip", "exec sleep 60");
  auto start = std::chrono::steady_clock::now();
  auto r = read_clipboard_text();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().full(), "xclip did not finish within 5000 ms");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
  // A writer killed by its time limit is a failed write.
  auto w = write_clipboard_text("never placed");
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().full(), "xclip did not finish within 5000 ms");
  EXPECT_TRUE(no_children_left({x_->pid()}));
}

TEST_F(ClipClipboard, CallersBesideAHungOwnerShareOneBoundedRead) {
  FakeBin bin{"which"};
  const std::string started = (bin.dir() / "started").string();
  bin.script("xclip", "echo \"$4\" >> '" + started + "'; exec sleep 60");
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> phones;
  std::vector<std::chrono::steady_clock::duration> took(4);
  std::atomic<int> with_text{0};
  for (std::size_t i = 0; i < took.size(); ++i)
    phones.emplace_back([&, i] {
      if (clipboard_snapshot().text) ++with_text;
      took[i] = std::chrono::steady_clock::now() - t0;
    });
  for (auto& t : phones) t.join();
  EXPECT_EQ(with_text.load(), 0);
  // One helper's bound for all of them, not one each in a queue.
  for (auto d : took) EXPECT_LT(d, std::chrono::seconds(8));
  std::ifstream asked(started);
  std::vector<std::string> lines;
  for (std::string line; std::getline(asked, line);) lines.push_back(line);
  EXPECT_EQ(lines, std::vector<std::string>{"TARGETS"});
  // Just after the timeout a read fails at once, without a helper.
  const auto again = std::chrono::steady_clock::now();
  auto r = read_clipboard_text();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().full(), "the clipboard's owner did not answer a moment ago; not asked again yet");
  EXPECT_LT(std::chrono::steady_clock::now() - again, std::chrono::seconds(1));
  // A few seconds on, the owner is asked again.
  bin.script("xclip", "case \"$4\" in TARGETS) echo UTF8_STRING;; *) printf back;; esac");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    auto text = read_clipboard_text();
    if (text && *text == "back") break;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(no_children_left({x_->pid()}));
}

TEST_F(ClipClipboard, WlCopyIsLeftServingAndStillReaped) {
  ::setenv("WAYLAND_DISPLAY", "wayland-test", 1);
  FakeBin bin{"which"};
  // Like wl-copy: takes its input, then serves the clipboard for a while.
  std::string got = (bin.dir() / "got").string();
  bin.script("wl-copy", "cat > '" + got + "'; sleep 0.5");
  bin.recording("wl-paste", "cat '" + got + "'");
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(write_clipboard_text("for wayland").ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(450));
  // Gone, not a zombie, once it has finished serving.
  EXPECT_TRUE(no_children_left({x_->pid()}));
  std::ifstream in(got);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "for wayland");
  // The text is asked for as text, never as whatever the owner offers first.
  EXPECT_EQ(bin.calls("wl-paste").substr(0, bin.calls("wl-paste").find('\n')), "--no-newline|--type|text/plain;charset=utf-8");

  // One that fails says so, without waiting for the clipboard.
  bin.script("wl-copy", "cat >/dev/null; echo 'Failed to connect to a Wayland server' >&2; exit 1");
  start = std::chrono::steady_clock::now();
  auto w = write_clipboard_text("lost");
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().full(), "wl-copy failed (exit status: 1): Failed to connect to a Wayland server");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
  EXPECT_TRUE(no_children_left({x_->pid()}));
  ::unsetenv("WAYLAND_DISPLAY");
}

}  // namespace
}  // namespace ks
