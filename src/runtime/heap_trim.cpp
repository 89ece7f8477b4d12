/*
 * Tunes malloc so big blocks get mappings of their own, and runs heap trims on a blocking thread.
 */
#include "runtime/heap_trim.hpp"

#include <malloc.h>

#include <atomic>

#include "runtime/blocking_pool.hpp"

namespace ks {

void give_big_blocks_back_at_once() { mallopt(M_MMAP_THRESHOLD, 1024 * 1024); }

void trim_heap_soon() {
  static std::atomic<unsigned> wanted{0};
  if (wanted.fetch_add(1) != 0) return;  // the running trim goes round once more
  const bool started = start_blocking_thread([] {
    unsigned served;
    // Each pass subtracts the requests it saw: seeing 3 while 5 arrived leaves 2, so the loop
    // trims once more.
    do {
      served = wanted.load();
      malloc_trim(0);
    } while (wanted.fetch_sub(served) != served);
  });
  if (!started) wanted.store(0);
}

}  // namespace ks
