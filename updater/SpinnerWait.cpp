/*
 * Runs the request on a worker thread and redraws the spinner every 100 ms until the promise is
 * set. It then clears the spinner and joins the worker before reading the result.
 */
#include "SpinnerWait.h"

#include <chrono>
#include <future>
#include <thread>

namespace {

constexpr auto kSpinnerPeriod = std::chrono::milliseconds(100);

}  // namespace

bool AwaitWithSpinner(UpdaterDisplayInterface& display, const char* label, const std::function<bool()>& request) {
  std::promise<bool> promise;
  std::future<bool> result = promise.get_future();
  std::thread worker([&] { promise.set_value(request()); });
  display.update_spinner(true, label);
  while (result.wait_for(kSpinnerPeriod) != std::future_status::ready) display.update_spinner(true, label);
  display.update_spinner(false, label);
  worker.join();
  return result.get();
}
