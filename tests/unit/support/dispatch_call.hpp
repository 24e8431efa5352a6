#pragma once
// One command through the dispatcher, waiting for its reply (sync or async).
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <string_view>

#include "application/dispatcher.hpp"
#include "recording_app.hpp"

inline Result<std::string> call(RecordingApp& app, std::string_view name, Json args) {
  std::promise<Result<std::string>> promise;
  auto future = promise.get_future();
  EXPECT_TRUE(commands::dispatch(app, name, std::move(args), [&](Result<std::string> r) { promise.set_value(r); }));
  return future.get();
}
