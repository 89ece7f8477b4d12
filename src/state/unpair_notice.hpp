#pragma once
// The notice that a phone was unpaired on the pairing page; every session of that
// phone ends when it sees it.

#include <string>

namespace ks {

struct UnpairNotice {
  std::string device_id;
};

}  // namespace ks
