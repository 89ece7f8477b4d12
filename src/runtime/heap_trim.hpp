#pragma once
// Gives the allocator's free pages back to the system away from the caller's thread: a trim
// after a big broadcast takes tens of milliseconds. Requests that come while a trim runs are
// served by one more trim, not one each.

namespace ks {

void trim_heap_soon();

}  // namespace ks
