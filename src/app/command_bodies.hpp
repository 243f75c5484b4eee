#pragma once
// Installing command bodies. A module replaces the "not implemented" answer of its command
// with one line, e.g.
//
//   app.commands().install_sync("stop_workflow",
//       sync_command<std::string, std::string>([](Application& app, std::string run, std::string exp) { ... }));
//
// Arguments are read by the table's keys, in the table's order, with the record reader; the
// body's parameter types say how. std::optional<T> parameters accept an absent key or null,
// and only those keys are marked optional in the row. A body that takes another number of
// arguments than its row names keys, or reads a key as optional that its row requires (or the
// other way round), is reported at set-up (`CommandBodies::mismatches`).
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "app/commands.hpp"
#include "foundation/json.hpp"
#include "foundation/record_reader.hpp"
#include "foundation/runtime.hpp"
#include "platform/shell.hpp"

namespace corvane::app {

// The answer of the seven binary commands: the UTF-8 text of one JSON document.
struct BinaryBody {
  std::string bytes;
};

// A body's outcome: its JSON value (null for none) or its error value.
using CommandResult = std::expected<Json, Json>;

using SyncHandler = std::function<platform::CommandAnswer(Application&, const CommandSpec&, const Json& args)>;
using AsyncHandler =
    std::function<Task<platform::CommandAnswer>(std::shared_ptr<Application>, const CommandSpec&, Json args)>;

// The arguments a body takes: how many, and which it reads as optional (bit i: argument i).
struct BodyShape {
  std::size_t arity = 0;
  std::uint32_t optional_args = 0;
};

struct SyncBody {
  SyncHandler run;
  BodyShape shape;
};
struct AsyncBody {
  AsyncHandler run;
  BodyShape shape;
};

class CommandBodies {
 public:
  // A name missing from the table, or of the other kind, is a programming error.
  void install_sync(std::string_view name, SyncBody body);
  void install_async(std::string_view name, AsyncBody body);

  // "command `<name>`: its row names n argument keys, its body takes m", or "command `<name>`:
  // its row lets `<key>` be absent, its body requires it" (or the other way round), one per
  // difference of an installed body from its row, in table order.
  std::vector<std::string> mismatches() const;

  // Null while the owning module has not installed a body.
  std::shared_ptr<const SyncHandler> sync_handler(std::string_view name) const;
  std::shared_ptr<const AsyncHandler> async_handler(std::string_view name) const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string_view, std::shared_ptr<const SyncHandler>> sync_;
  std::unordered_map<std::string_view, std::shared_ptr<const AsyncHandler>> async_;
  std::unordered_map<std::string_view, BodyShape> shapes_;
};

// --- answers --------------------------------------------------------------------------------

platform::CommandAnswer json_answer(const Json& value);
platform::CommandAnswer error_answer(const Json& value);
platform::CommandAnswer bytes_answer(std::string bytes);
// "not_implemented: <command>"
platform::CommandAnswer not_implemented_answer(std::string_view command);
// "invalid args `<key>` for command `<command>`: <detail>"
std::string argument_error(std::string_view command, std::string_view key, std::string_view detail);

namespace detail {

template <class T>
inline constexpr bool is_std_expected = false;
template <class T, class E>
inline constexpr bool is_std_expected<std::expected<T, E>> = true;

template <class T>
Json to_command_json(const T& value) {
  if constexpr (std::is_same_v<T, Json>) {
    return value;
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    return Json(std::string(value));
  } else {
    return Json(value);  // nlohmann's to_json, found by ADL
  }
}

template <class R>
platform::CommandAnswer to_answer(R&& r) {
  using T = std::decay_t<R>;
  if constexpr (std::is_same_v<T, platform::CommandAnswer>) {
    return std::forward<R>(r);
  } else if constexpr (std::is_same_v<T, BinaryBody>) {
    return bytes_answer(std::move(r.bytes));
  } else if constexpr (is_std_expected<T>) {
    if (!r) return error_answer(to_command_json(r.error()));
    if constexpr (std::is_void_v<typename T::value_type>) {
      return json_answer(Json(nullptr));
    } else {
      return to_answer(std::move(*r));
    }
  } else {
    return json_answer(to_command_json(r));
  }
}

template <class T>
inline constexpr bool is_optional_arg = false;
template <class T>
inline constexpr bool is_optional_arg<std::optional<T>> = true;

template <class T>
std::expected<T, std::string> decode_arg(const CommandSpec& spec, const Json& args, std::size_t index) {
  const std::string_view key = spec.args[index];
  const Json* member = args.is_object() ? find_member(args, key) : nullptr;
  if constexpr (is_optional_arg<T>) {
    if (!member || member->is_null()) return T{};
  } else {
    if (!member)
      return std::unexpected(argument_error(spec.name, key,
                                            "command " + std::string(spec.name) + " missing required key " +
                                                std::string(key)));
  }
  auto value = read_value<T>(*member);
  if (!value) return std::unexpected(argument_error(spec.name, key, value.error()));
  return std::move(*value);
}

template <class... A, std::size_t... I>
std::expected<std::tuple<A...>, std::string> decode_args(const CommandSpec& spec, const Json& args,
                                                         std::index_sequence<I...>) {
  std::optional<std::string> error;
  std::tuple<std::optional<A>...> parts;
  // Keys are read one by one in table order; the first failure wins.
  (([&] {
     if (error) return;
     auto v = decode_arg<A>(spec, args, I);
     if (!v) {
       error = std::move(v.error());
       return;
     }
     std::get<I>(parts).emplace(std::move(*v));
   }()),
   ...);
  if (error) return std::unexpected(std::move(*error));
  return std::tuple<A...>{std::move(*std::get<I>(parts))...};
}

void check_arity(const CommandSpec& spec, std::size_t count);

template <class... A>
constexpr BodyShape body_shape() {
  static_assert(sizeof...(A) <= 32, "a body takes at most 32 arguments");
  std::uint32_t mask = 0, bit = 1;
  ((mask |= is_optional_arg<A> ? bit : 0u, bit <<= 1), ...);
  return {sizeof...(A), mask};
}

}  // namespace detail

// A synchronous body f(Application&, A...) returning void, a value, BinaryBody, or
// std::expected<T, E> of those.
template <class... A, class F>
SyncBody sync_command(F f) {
  return {[f = std::move(f)](Application& app, const CommandSpec& spec, const Json& args) -> platform::CommandAnswer {
    detail::check_arity(spec, sizeof...(A));
    auto decoded = detail::decode_args<A...>(spec, args, std::index_sequence_for<A...>{});
    if (!decoded) return error_answer(Json(decoded.error()));
    return std::apply(
        [&](A&... a) -> platform::CommandAnswer {
          using R = std::invoke_result_t<F&, Application&, A&&...>;
          if constexpr (std::is_void_v<R>) {
            f(app, std::move(a)...);
            return json_answer(Json(nullptr));
          } else {
            return detail::to_answer(f(app, std::move(a)...));
          }
        },
        *decoded);
  }, detail::body_shape<A...>()};
}

// An asynchronous body f(std::shared_ptr<Application>, A...) returning Task<R> with R as for
// sync_command.
template <class... A, class F>
AsyncBody async_command(F f) {
  return {[f = std::move(f)](std::shared_ptr<Application> app, const CommandSpec& spec,
                            Json args) -> Task<platform::CommandAnswer> {
    detail::check_arity(spec, sizeof...(A));
    auto decoded = detail::decode_args<A...>(spec, args, std::index_sequence_for<A...>{});
    if (!decoded) co_return error_answer(Json(decoded.error()));
    auto task = std::apply([&](A&... a) { return f(app, std::move(a)...); }, *decoded);
    using R = typename decltype(task)::value_type;
    if constexpr (std::is_void_v<R>) {
      co_await std::move(task);
      co_return json_answer(Json(nullptr));
    } else {
      co_return detail::to_answer(co_await std::move(task));
    }
  }, detail::body_shape<A...>()};
}

}  // namespace corvane::app
