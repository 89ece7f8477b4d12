#include "pairing_page/qr_code.hpp"

#include <qrencode.h>

#include <cerrno>
#include <memory>

namespace ks::pairing_page {

Result<QrGrid> encode_qr(std::string_view text) {
  QRcode* raw = nullptr;
  errno = 0;
  if (text.empty()) {
    // The string encoder refuses an empty text, although a symbol without data is valid.
    std::unique_ptr<QRinput, decltype(&QRinput_free)> input(QRinput_new2(0, QR_ECLEVEL_M), &QRinput_free);
    if (input) raw = QRcode_encodeInput(input.get());
  } else if (text.find('\0') == std::string_view::npos) {
    std::string owned(text);
    raw = QRcode_encodeString(owned.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1);
  } else {
    // The segmenting encoder stops at a NUL byte; such a text goes whole in byte mode.
    raw = QRcode_encodeData(static_cast<int>(text.size()), reinterpret_cast<const unsigned char*>(text.data()), 0,
                            QR_ECLEVEL_M);
  }
  if (!raw) {
    if (errno == ERANGE) return Error("the data is too long for a QR code");
    if (errno == EINVAL) return Error("the data cannot be put in a QR code");
    return Error::os(errno ? errno : ENOMEM).context("building the QR code");
  }
  std::unique_ptr<QRcode, decltype(&QRcode_free)> code(raw, &QRcode_free);
  QrGrid grid;
  grid.version = code->version;
  grid.size = code->width;
  grid.dark.resize(static_cast<size_t>(grid.size) * grid.size);
  for (size_t i = 0; i < grid.dark.size(); ++i) grid.dark[i] = code->data[i] & 1;
  return grid;
}

}  // namespace ks::pairing_page
