#include "screen/jpeg.hpp"

#include <turbojpeg.h>

#include <memory>

namespace ks {

Result<std::vector<std::uint8_t>> encode_rgb_jpeg(const std::uint8_t* rgb, std::uint32_t width,
                                                  std::uint32_t height, int quality) {
  std::unique_ptr<void, decltype(&tjDestroy)> tj(tjInitCompress(), &tjDestroy);
  if (!tj) return Error(tjGetErrorStr2(nullptr));
  unsigned char* out = nullptr;
  unsigned long size = 0;
  if (tjCompress2(tj.get(), rgb, static_cast<int>(width), 0, static_cast<int>(height), TJPF_RGB, &out, &size,
                  TJSAMP_420, quality, TJFLAG_FASTDCT) != 0) {
    Error e(tjGetErrorStr2(tj.get()));
    tjFree(out);
    return e;
  }
  std::vector<std::uint8_t> bytes(out, out + size);
  tjFree(out);
  return bytes;
}

}  // namespace ks
