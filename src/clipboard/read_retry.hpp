#pragma once
// When the watcher reads the clipboard again after a read that failed or was cut short:
// after 100, 200, 400 and 800 ms; only a fifth failure in a row counts as the empty text.
// Once one has counted so, the next failures count at once (an empty clipboard makes the
// helpers fail every time), until a read succeeds or the clipboard gets a new owner.

#include <chrono>
#include <cstddef>
#include <optional>

namespace ks {

class ReadRetry {
 public:
  static constexpr std::size_t kTries = 5;
  static constexpr std::chrono::milliseconds kFirstWait{100};

  // After a read: how long to wait before reading again; none when its outcome stands
  // (the text read, or a failure that counts as the empty text).
  std::optional<std::chrono::milliseconds> after_read(bool succeeded);
  // The clipboard has a new owner: its content gets tries of its own.
  void owner_changed();

 private:
  std::size_t failures_ = 0;
  bool settled_on_failure_ = false;
};

}  // namespace ks
