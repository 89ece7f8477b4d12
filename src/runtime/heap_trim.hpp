#pragma once
// How the heap gives memory back to the system.

namespace ks {

// Blocks of a megabyte and more (clipboard texts, big messages) get pages of their own, given
// back as soon as they are freed: otherwise each blocking thread's arena would keep the last
// ones it held, and a change of 16 MiB, read, encoded and written by different threads, would
// keep several times that.
void give_big_blocks_back_at_once();

// Gives the allocator's free pages back to the system away from the caller's thread: a trim
// takes tens of milliseconds after a big broadcast. Requests that come while a trim runs are
// served by one more trim, not one each.
void trim_heap_soon();

}  // namespace ks
