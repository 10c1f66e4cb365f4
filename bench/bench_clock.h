#pragma once
// Processor-time clock shared by the C++ benchmarks: on a shared machine wall time mostly measures the
// neighbours.

#include <ctime>

namespace OB::bench {

inline double CpuNow() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// Processor seconds that body takes.
template <class Body>
double Seconds(Body&& body) {
  const double start = CpuNow();
  body();
  return CpuNow() - start;
}

}  // namespace OB::bench
