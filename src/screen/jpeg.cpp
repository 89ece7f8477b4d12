/*
 * Wraps TurboJPEG compression. Each thread keeps one compressor for its lifetime. compress_jpeg
 * returns the library's own output buffer, and encode_rgb_jpeg copies it into a vector for packed
 * RGB input.
 */
#include "screen/jpeg.hpp"

#include <turbojpeg.h>

namespace ks {

namespace {

struct TjDestroy {
  void operator()(void* tj) const { tjDestroy(tj); }
};

// Made on a thread's first frame and kept: setting one up costs more than a small tile.
tjhandle thread_compressor() {
  // Being thread_local, each thread has its own handle; if init fails, it stays null and every
  // call on that thread fails.
  thread_local std::unique_ptr<void, TjDestroy> tj(tjInitCompress());
  return tj.get();
}

}  // namespace

void TjFree::operator()(unsigned char* p) const { tjFree(p); }

Result<JpegBytes> compress_jpeg(const std::uint8_t* pixels, std::uint32_t width, std::uint32_t height,
                                std::size_t pitch, bool bgrx, int quality) {
  tjhandle tj = thread_compressor();
  if (!tj) return Error(tjGetErrorStr2(nullptr));
  unsigned char* out = nullptr;
  unsigned long size = 0;
  // 4:2:0 chroma and the fast DCT trade some quality for speed.
  const int rc = tjCompress2(tj, pixels, static_cast<int>(width), static_cast<int>(pitch), static_cast<int>(height),
                             bgrx ? TJPF_BGRX : TJPF_RGB, &out, &size, TJSAMP_420, quality, TJFLAG_FASTDCT);
  // Wrapped before rc is checked, so a buffer the library may have allocated is freed on the error
  // path too.
  JpegBytes jpeg{std::unique_ptr<unsigned char, TjFree>(out), size};
  if (rc != 0) return Error(tjGetErrorStr2(tj));
  return jpeg;
}

Result<std::vector<std::uint8_t>> encode_rgb_jpeg(const std::uint8_t* rgb, std::uint32_t width,
                                                  std::uint32_t height, int quality) {
  auto jpeg = compress_jpeg(rgb, width, height, std::size_t{width} * 3, false, quality);
  if (!jpeg) return std::move(jpeg).error();
  return std::vector<std::uint8_t>(jpeg->data(), jpeg->data() + jpeg->size);
}

}  // namespace ks
