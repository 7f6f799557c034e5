// Runs readiness probes side by side. Each probe only waits on DNS or the
// network under its own limit, so one thread per probe is the simple way to
// bound the whole run by the slowest probe instead of the sum of them.
#include <system_error>
#include <thread>

#include "internal/onboard/onboard.h"

namespace onboard {

std::vector<Check> RunProbes(const std::vector<std::function<Check()>>& probes) {
  std::vector<Check> checks(probes.size());
  {
    std::vector<std::jthread> threads;
    threads.reserve(probes.size());
    for (size_t i = 0; i < probes.size(); ++i) {
      try {
        threads.emplace_back([&checks, &probes, i] { checks[i] = probes[i](); });
      } catch (const std::system_error&) {
        // No thread to be had: this probe runs here, the others go on.
        checks[i] = probes[i]();
      }
    }
  }  // the threads join here
  return checks;
}

}  // namespace onboard
