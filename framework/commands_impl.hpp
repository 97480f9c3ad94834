/*
 * Turns a command body's parameter list into a request reader. Framework-supplied parameters (the
 * application handle, a Later answer slot and State wrappers) are filled from the application.
 * Every other parameter takes the next JSON key, in order, from the request arguments.
 * CommandTable::add checks at registration that the key count equals the number of JSON
 * parameters, then stores a closure that reads all parameters for each request. That closure
 * returns either the first error or a callable taking a finish callback: bodies with a Later
 * parameter answer through it themselves, and the others have their return value wrapped in a
 * CommandResult and passed to finish.
 */
#pragma once
// Template part of the command table; needs AppHandle complete (app.hpp).

#include "framework/commands.hpp"

namespace fw::detail {

// The primary template handles lambdas and functors by recursing on the type of their call
// operator; the specialisations below cover const and non-const member function pointers and plain
// function pointers.
template <class T>
struct Signature : Signature<decltype(&T::operator())> {};
template <class C, class R, class... A>
struct Signature<R (C::*)(A...) const> {
  using Args = std::tuple<A...>;
  using Result = R;
};
template <class C, class R, class... A>
struct Signature<R (C::*)(A...)> {
  using Args = std::tuple<A...>;
  using Result = R;
};
template <class R, class... A>
struct Signature<R (*)(A...)> {
  using Args = std::tuple<A...>;
  using Result = R;
};

template <class T>
struct IsState : std::false_type {};
template <class T>
struct IsState<State<T>> : std::true_type {};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// Parameters of these types never consume a JSON key, so json_arg_count counts 0 for them and 1
// for any other parameter.
template <class P>
constexpr bool is_supplied_v = std::is_same_v<std::decay_t<P>, AppHandle> || std::is_same_v<std::decay_t<P>, Later> ||
                                IsState<std::decay_t<P>>::value;

template <class P>
constexpr int json_arg_count() {
  return is_supplied_v<P> ? 0 : 1;
}

// Reads one parameter: supplied by the framework or taken from the JSON.
template <class P>
std::expected<std::decay_t<P>, std::string> read_param(AppHandle& app, const InvokeRequest& req,
                                                       const std::vector<std::string>& keys, std::size_t& next_key) {
  using D = std::decay_t<P>;
  if constexpr (std::is_same_v<D, AppHandle>) {
    return app;
  } else if constexpr (std::is_same_v<D, Later>) {
    return Later{};  // bound to the call's answer when the body runs
  } else if constexpr (IsState<D>::value) {
    using T = std::remove_reference_t<decltype(std::declval<D>().value)>;
    // A State parameter is built from the application's stored state, looked up by the wrapped
    // value type.
    return D{app.template state<T>()};
  } else {
    // next_key advances only on this branch, so keys pair with JSON parameters in declaration
    // order wherever the supplied parameters sit; at throws when keys run short, which the count
    // check in add rules out.
    const std::string& key = keys.at(next_key++);
    auto it = req.args.is_object() ? req.args.find(key) : req.args.end();
    // "T or null" arguments may also be left out: absent counts as null.
    if constexpr (IsOptional<D>::value)
      if (req.args.is_object() && it == req.args.end()) return D{};
    // When args is not an object, the optional shortcut above is skipped, so even an optional
    // parameter is reported as a missing key.
    if (!req.args.is_object() || it == req.args.end())
      return std::unexpected(invalid_argument_error(req.cmd, key, "missing required key"));
    auto value = ArgReader<D>::read(*it);
    if (!value) return std::unexpected(invalid_argument_error(req.cmd, key, value.error()));
    return std::move(*value);
  }
}

template <class Tuple>
struct Reader;
template <class... P>
struct Reader<std::tuple<P...>> {
  // Example: a body taking (AppHandle, std::string, Later, int) gives 0+1+0+1 = 2 JSON arguments,
  // and answers_later is true.
  static constexpr std::size_t json_args = (0 + ... + json_arg_count<P>());

  static constexpr bool answers_later = (false || ... || std::is_same_v<std::decay_t<P>, Later>);

  template <class F>
  static std::expected<std::function<void(std::function<void(CommandResult)>)>, std::string> prepare(
      F& body, AppHandle& app, const InvokeRequest& req, const std::vector<std::string>& keys) {
    std::size_t next_key = 0;
    std::string failure;
    // Each parameter is read in order; the first refusal stops the rest.
    [[maybe_unused]] auto read_one = [&]<class Q>(std::type_identity<Q>) -> std::optional<std::decay_t<Q>> {
      if (!failure.empty()) return std::nullopt;
      auto r = read_param<Q>(app, req, keys, next_key);
      if (!r) {
        failure = r.error();
        return std::nullopt;
      }
      return std::move(*r);
    };
    // Braced initialisation evaluates the read_one calls left to right, so parameters are read in
    // declaration order and a failure makes every later call return nullopt without reading.
    std::tuple<std::optional<std::decay_t<P>>...> values{read_one(std::type_identity<P>{})...};
    if (!failure.empty()) return std::unexpected(failure);
    // values is moved into the returned callable, which is mutable so each read value can be moved
    // into the body when it runs.
    return [body, values = std::move(values)](std::function<void(CommandResult)> finish) mutable {
      std::apply(
          [&](auto&... v) {
            auto bind = [&](auto& value) {
              // Every Later parameter receives the finish callback before the body runs, which is
              // how such a body delivers its answer.
              if constexpr (std::is_same_v<std::decay_t<decltype(*value)>, Later>) value->answer = finish;
            };
            (bind(v), ...);
            if constexpr (answers_later) {
              body(std::move(*v)...);
            } else {
              finish(CommandResult(body(std::move(*v)...)));
            }
          },
          values);
    };
  }
};

}  // namespace fw::detail

namespace fw {

template <class F>
void CommandTable::add(std::string name, Mode mode, std::vector<std::string> keys, F body) {
  using Args = typename detail::Signature<F>::Args;
  static_assert(detail::Reader<Args>::json_args >= 0);
  static_assert(!detail::Reader<Args>::answers_later || std::is_void_v<typename detail::Signature<F>::Result>,
                "a body that answers through Later returns nothing");
  // Checked at run time because keys is a runtime vector; a mismatch is a registration error and
  // is thrown at once, before any request can reach the body.
  if (keys.size() != detail::Reader<Args>::json_args)
    throw std::logic_error(fmt::format("command {}: {} keys for {} JSON parameters", name, keys.size(),
                                       detail::Reader<Args>::json_args));
  // Registering a name that already exists replaces the earlier entry.
  entries_[name] = Stored{mode, [body = std::move(body), keys = std::move(keys)](
                                    AppHandle& app, const InvokeRequest& req) mutable -> Prepared {
                            return detail::Reader<Args>::prepare(body, app, req, keys);
                          }};
}

}  // namespace fw
