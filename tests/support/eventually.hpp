// The tests' one wait for a condition, with a limit generous enough for a loaded machine. Needs
// nothing but the standard library, so benchmarks and test targets without the process layer
// can use it too.
#pragma once

#include <chrono>
#include <thread>

namespace tarn::test {

// Whether `ready` holds within `limit`, asked every `interval`. Ask for a state that stays once
// reached: a process seen mid-exec shows no arguments for a moment, so asking twice could
// disagree.
template <class Ready>
bool eventually(Ready ready, std::chrono::steady_clock::duration limit = std::chrono::seconds(60),
                std::chrono::steady_clock::duration interval = std::chrono::milliseconds(10)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > until)
      return false;
    std::this_thread::sleep_for(interval);
  }
  return true;
}

} // namespace tarn::test
