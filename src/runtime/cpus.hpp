#pragma once
// How many threads a pool should run: the CPUs this process may run on (its affinity mask),
// which under taskset or a container's limit is fewer than the machine has.

namespace ks {

unsigned usable_cpus();

}  // namespace ks
