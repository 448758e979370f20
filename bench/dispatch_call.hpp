// Calling one command through the dispatcher in a benchmark and waiting for its answer.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "tarn/app/command_table.hpp"
#include "tarn/app/dispatcher.hpp"

namespace tarn::bench {

// The answer of `cmd` with `payload`: whether it succeeded, and its text.
inline std::pair<bool, std::string> dispatch_call(app::App& app, const app::CommandTable& table,
                                                  const std::string& cmd, json::Value payload) {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<std::pair<bool, std::string>> got;
  desktop::IncomingCall in;
  in.command = cmd;
  in.payload = std::move(payload);
  auto done = [&](bool ok, std::string t) {
    std::lock_guard lock(mu);
    got.emplace(ok, std::move(t));
    cv.notify_all();
  };
  in.responder = {[&](std::string t) { done(true, std::move(t)); },
                  [&](std::string t) { done(false, std::move(t)); }};
  app::dispatch(app, table, std::move(in));
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return got.has_value(); });
  return *got;
}

} // namespace tarn::bench
