#pragma once
// Decoding of a command's JSON argument object, key by key in the order the command
// names them; the first failing key decides the error.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "json.hpp"
#include "result.hpp"

class Args {
 public:
  // `declared`: the command table's argument keys, blank-separated in decoding order.
  // When given, a body that decodes other keys, or the same ones in another order,
  // gets an error instead of its arguments, so the table cannot drift from the code.
  Args(std::string_view command, const Json& object, std::optional<std::string_view> declared = std::nullopt)
      : command_(command), object_(object), declared_(declared) {}

  // One argument. T is std::string, bool, uint32_t, uint64_t, int32_t, or
  // std::optional of std::string or bool (missing and null both mean absent).
  template <class T>
  Result<T> get(std::string_view key) const;

  // Several arguments in order: decode<std::string, bool>("diskId", "verify").
  template <class... T, class... K>
  Result<std::tuple<T...>> decode(K... keys) const {
    static_assert(sizeof...(T) == sizeof...(K));
    if (declared_) {
      std::string asked;
      ((asked += (asked.empty() ? "" : " "), asked += std::string_view(keys)), ...);
      if (asked != *declared_) return fail(undeclared());
    }
    std::optional<std::string> error;
    auto one = [&]<class U>(std::type_identity<U>, std::string_view key) -> U {
      if (error) return U{};
      auto value = get<U>(key);
      if (!value) {
        error = value.error();
        return U{};
      }
      return std::move(*value);
    };
    // Braced initialisation evaluates left to right, which keeps the table order.
    std::tuple<T...> values{one(std::type_identity<T>{}, keys)...};
    if (error) return fail(*error);
    return values;
  }

  std::string_view command() const { return command_; }

 private:
  std::string error(std::string_view key, std::string_view detail) const;
  std::string undeclared() const;
  bool is_declared(std::string_view key) const;
  const Json* find(std::string_view key) const;

  std::string command_;
  const Json& object_;
  std::optional<std::string_view> declared_;
};
