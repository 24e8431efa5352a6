#pragma once
#include <expected>
#include <string>

// Errors are values: every fallible step carries its user-facing text upward.
template <class T>
using Result = std::expected<T, std::string>;

using Status = Result<void>;

inline std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

// "{description} (os error {n})", the form every operating-system error takes in our messages.
std::string os_error_text(int errnum);
