#include "main/main.hpp"

#include "logging/log.hpp"

namespace ks {

int run_main(int, char**) {
  log::init();
  return 0;
}

}  // namespace ks
