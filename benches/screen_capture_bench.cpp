// The screen stream's costs, each against a baseline measured in the same run on private
// Xvfb servers (1920x1080 and 3840x2160) painted like a desktop:
//   capture      GetImage (baseline) against MIT-SHM;
//   keyframe     a bare tjCompress2 of the captured BGRX (baseline) against the keyframe message;
//   resize       the two-tap bilinear resize the stream used before (baseline) against the
//                triangle filter, alone and as a whole frame-mode round;
//   static tile  a static tile round as it was (GetImage, sample hash, every 8th round a full
//                look at the scaled frame) against the round now (MIT-SHM, every tile hashed).
// Baseline and candidate take turns, batch by batch; each reports min/median/max of wall
// and process CPU per operation (the pool's workers included, the X server's work not) and
// the ratio of the medians. Each pair checks that both sides did the same work.
// Run by hand: screen_capture_bench [repetitions, default 7]
#include <time.h>
#include <tbb/parallel_for.h>
#include <turbojpeg.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "../tests/screen/screen_xvfb.hpp"
#include "screen/capture_thread.hpp"
#include "screen/jpeg.hpp"
#include "screen/pointer_arrow.hpp"
#include "screen/tiles.hpp"
#include "screen/x11_capture.hpp"

namespace {

double cpu_now() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}
double wall_now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void check(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error("work not done: " + what);
}

struct Spread {
  std::vector<double> v;
  double min() const { return *std::min_element(v.begin(), v.end()); }
  double median() const {
    auto s = v;
    std::sort(s.begin(), s.end());
    return s[s.size() / 2];
  }
  double max() const { return *std::max_element(v.begin(), v.end()); }
};

struct Side {
  Spread wall, cpu;
};

// Runs `base` and `cand` in turns, `batch` operations per turn, `reps` turns each.
void compare(const char* name, int reps, int batch, const std::function<void()>& base,
             const std::function<void()>& cand) {
  base();  // warm caches and lazily made state
  cand();
  Side b, c;
  for (int r = 0; r < reps; ++r) {
    for (auto [side, f] : {std::pair{&b, &base}, std::pair{&c, &cand}}) {
      const double w0 = wall_now(), c0 = cpu_now();
      for (int i = 0; i < batch; ++i) (*f)();
      side->wall.v.push_back((wall_now() - w0) * 1e3 / batch);
      side->cpu.v.push_back((cpu_now() - c0) * 1e3 / batch);
    }
  }
  std::printf("%-34s wall ms base %6.2f/%6.2f/%6.2f  new %6.2f/%6.2f/%6.2f  ratio %.2f\n", name, b.wall.min(),
              b.wall.median(), b.wall.max(), c.wall.min(), c.wall.median(), c.wall.max(),
              c.wall.median() / b.wall.median());
  std::printf("%-34s cpu  ms base %6.2f/%6.2f/%6.2f  new %6.2f/%6.2f/%6.2f  ratio %.2f\n", "", b.cpu.min(),
              b.cpu.median(), b.cpu.max(), c.cpu.min(), c.cpu.median(), c.cpu.max(), c.cpu.median() / b.cpu.median());
  std::fflush(stdout);
}

// The stream's resize before the triangle filter: RGB conversion, then two taps per axis.
ks::RgbFrame old_bilinear(const ks::CaptureFrame& f, std::uint32_t dw) {
  const std::uint32_t sw = f.width, sh = f.height, dh = ks::scaled_height(sw, sh, dw);
  std::vector<std::uint8_t> src(std::size_t{sw} * 3 * sh);
  for (std::uint32_t y = 0; y < sh; ++y) {
    const std::uint8_t* p = f.data.data() + std::size_t{y} * f.stride;
    std::uint8_t* o = src.data() + std::size_t{y} * sw * 3;
    for (std::uint32_t x = 0; x < sw; ++x, p += 4, o += 3) o[0] = p[2], o[1] = p[1], o[2] = p[0];
  }
  std::vector<std::uint8_t> out(std::size_t{dw} * 3 * dh);
  struct Tap {
    std::uint32_t i0, i1;
    float w1;
  };
  auto taps = [](std::uint32_t n, std::uint32_t sn, double r) {
    std::vector<Tap> t(n);
    for (std::uint32_t i = 0; i < n; ++i) {
      const double s = std::clamp((i + 0.5) * r - 0.5, 0.0, static_cast<double>(sn - 1));
      const auto i0 = static_cast<std::uint32_t>(s);
      t[i] = {i0, std::min(i0 + 1, sn - 1), static_cast<float>(s - i0)};
    }
    return t;
  };
  const auto tx = taps(dw, sw, double(sw) / dw), ty = taps(dh, sh, double(sh) / dh);
  tbb::parallel_for(std::uint32_t{0}, dh, [&](std::uint32_t y) {
    const std::uint8_t* r0 = src.data() + std::size_t{ty[y].i0} * sw * 3;
    const std::uint8_t* r1 = src.data() + std::size_t{ty[y].i1} * sw * 3;
    std::uint8_t* o = out.data() + std::size_t{y} * dw * 3;
    for (std::uint32_t x = 0; x < dw; ++x) {
      const std::size_t a = std::size_t{tx[x].i0} * 3, b = std::size_t{tx[x].i1} * 3;
      for (int c = 0; c < 3; ++c) {
        const float top = r0[a + c] + (r0[b + c] - r0[a + c]) * tx[x].w1;
        const float bot = r1[a + c] + (r1[b + c] - r1[a + c]) * tx[x].w1;
        o[x * 3 + c] = static_cast<std::uint8_t>(std::clamp(top + (bot - top) * ty[y].w1 + 0.5f, 0.0f, 255.0f));
      }
    }
  });
  return ks::RgbFrame{std::move(out), dw, dh};
}

struct Desk {
  explicit Desk(const std::string& geometry, std::uint32_t w, std::uint32_t h) : x(geometry), painter(x.display()) {
    ::setenv("DISPLAY", x.display().c_str(), 1);
    ::unsetenv("WAYLAND_DISPLAY");
    for (std::uint32_t y = 0; y < h; y += 40) painter.fill(0, int(y), int(w), 40, (0x203040 + y * 0x10203) & 0xFFFFFF);
    for (std::uint32_t i = 0; i < 600; ++i)
      painter.fill(int((i * 97 * w / 1920) % (w - 20)), int((i * 61 * h / 1080) % (h - 20)), int(17 + i % 40),
                   int(9 + i % 23), (0x9F3A10u * i) & 0xFFFFFF);
    auto a = ks::connect_x11_capture(), b = ks::connect_x11_capture();
    if (!a || !b) throw std::runtime_error("no capture");
    plain = std::move(*a);
    plain.use_shm = false;
    shm = std::move(*b);
    if (!shm.use_shm) throw std::runtime_error("this Xvfb offers no MIT-SHM");
  }
  ks::CaptureFrame grab(ks::ScreenCapturer& c) {
    auto f = ks::capture_frame(c);
    if (!f) throw std::runtime_error(f.error().full());
    return std::move(*f);
  }
  ks::testing::ScreenXvfb x;
  ks::testing::RootPainter painter;
  ks::ScreenCapturer plain, shm;
};

std::vector<std::uint8_t> copy(const ks::CaptureFrame& f) {
  return {f.data.data(), f.data.data() + std::size_t{f.stride} * f.height};
}

void run(const std::string& geometry, std::uint32_t w, std::uint32_t h, int reps) {
  Desk d(geometry + "x24", w, h);
  std::printf("== %s\n", geometry.c_str());
  check(copy(d.grab(d.plain)) == copy(d.grab(d.shm)), "GetImage and MIT-SHM frames differ");
  std::size_t sink = 0;
  compare("capture GetImage vs MIT-SHM", reps, 10, [&] { sink += d.grab(d.plain).data[0]; },
          [&] { sink += d.grab(d.shm).data[0]; });

  const auto frame = d.grab(d.plain);  // a copy of our own, still while the loops run
  tjhandle tj = tjInitCompress();
  std::size_t bare_size = 0, key_size = 0;
  compare("keyframe bare tjCompress2 vs ours", reps, 3,
          [&] {
            unsigned char* out = nullptr;
            unsigned long n = 0;
            check(tjCompress2(tj, frame.data.data(), int(w), int(frame.stride), int(h), TJPF_BGRX, &out, &n, TJSAMP_420,
                              70, TJFLAG_FASTDCT) == 0, "tjCompress2");
            bare_size = n;
            tjFree(out);
          },
          [&] { key_size = ks::encode_keyframe_message(frame, 70)->size() - 18; });
  tjDestroy(tj);
  check(bare_size == key_size && bare_size > 10000, "keyframe and bare JPEG differ in size");

  for (std::uint32_t width : {1100u, 1280u}) {
    std::uint64_t a = 0, b = 0;
    compare(("resize to " + std::to_string(width) + " bilinear vs triangle").c_str(), reps, 5,
            [&] { a = old_bilinear(frame, width).data.size(); }, [&] { b = ks::scale_frame(frame, width)->data.size(); });
    check(a == b && a == std::size_t{width} * 3 * ks::scaled_height(w, h, width), "resized sizes");
  }
  std::size_t jpeg_a = 0, jpeg_b = 0;
  auto frame_round = [&](bool triangle) {
    auto cap = d.grab(d.plain);
    ks::RgbFrame scaled;
    if (triangle) {
      auto r = ks::scale_frame(cap, 1100);
      scaled = std::move(*r);
    } else {
      scaled = old_bilinear(cap, 1100);
    }
    ks::draw_pointer_arrow(scaled, cap.width, 700, 400);
    return ks::encode_rgb_jpeg(scaled.data.data(), scaled.width, scaled.height, 55)->size();
  };
  compare("frame-mode round (GetImage) old vs new", reps, 5, [&] { jpeg_a = frame_round(false); },
          [&] { jpeg_b = frame_round(true); });
  check(jpeg_a > 10000 && jpeg_b > 10000, "frame JPEGs");

  ks::TileGrid old_grid, new_grid;
  int n = 0;
  std::size_t old_changed = 0, new_changed = 0;
  std::uint64_t last_hash = 0;
  compare("static tile round old vs new", reps, 16,
          [&] {
            auto cap = d.grab(d.plain);
            const auto hash = ks::sample_hash(cap.data);
            if (hash != last_hash || ++n % 8 == 0) {
              old_changed += ks::find_dirty_tiles(old_grid, *ks::scale_frame(cap, 1920)).tiles.size();
            }
            last_hash = hash;
          },
          [&] {
            auto cap = d.grab(d.shm);
            new_changed += ks::find_dirty_tiles(new_grid, cap).tiles.size();
          });
  // Both saw the whole screen once (the first look) and nothing after.
  check(old_changed == ks::tile_count(w >= 1920 * 2 ? 1920 : w, w >= 1920 * 2 ? 1080 : h) &&
            new_changed == ks::tile_count(w, h),
        "static rounds saw changes");
  std::printf("(checksum %zu)\n", sink);
}

}  // namespace

int main(int argc, char** argv) {
  const int reps = argc > 1 ? std::max(5, std::atoi(argv[1])) : 7;
  try {
    run("1920x1080", 1920, 1080, reps);
    run("3840x2160", 3840, 2160, reps);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
