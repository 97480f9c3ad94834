#pragma once
// Page-invoked commands: the request as the framework sees it, the resolver
// through which exactly one answer goes back, and a typed command table whose
// bodies receive arguments already read from the JSON object.

#include "framework/types.hpp"

#include <fmt/format.h>

#include <atomic>
#include <cmath>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace fw {

class AppHandle;

struct InvokeRequest {
  std::string cmd;
  Json args = Json::object();
  std::string window;   // calling window's label
  std::string webview;  // calling webview's label
  uint64_t load = 0;    // the calling page's load in that webview
  Origin origin = Origin::Local;
};

// Sends one answer to the calling page. Copies share one slot: the first
// answer wins, later ones are ignored; if every copy is dropped unanswered the
// page gets an error rather than a promise that never settles. any thread.
class Resolver {
 public:
  using Sink = std::function<void(bool ok, Json value)>;
  explicit Resolver(Sink sink);
  void resolve(Json value) const;
  void reject(std::string message) const;
  bool answered() const;

 private:
  struct Slot {
    Sink sink;
    std::atomic<bool> done{false};
    ~Slot();
  };
  std::shared_ptr<Slot> slot_;
};

// The framework's own refusal texts, which name the command (and the key).
std::string unknown_command_error(std::string_view cmd);
std::string invalid_argument_error(std::string_view cmd, std::string_view key, std::string_view why);

// Reading one JSON argument into a C++ type. Specialise ArgReader<T> for a
// record; `read` returns the value or the reason it is refused.
template <class T, class = void>
struct ArgReader;

template <>
struct ArgReader<std::string> {
  static std::expected<std::string, std::string> read(const Json& v) {
    if (!v.is_string()) return std::unexpected("expected a string");
    return v.get<std::string>();
  }
};
template <>
struct ArgReader<double> {
  static std::expected<double, std::string> read(const Json& v) {
    if (!v.is_number()) return std::unexpected("expected a number");
    // A literal too large for a double reads as infinity: no window size,
    // delta or level means that.
    double d = v.get<double>();
    if (!std::isfinite(d)) return std::unexpected("expected a finite number");
    return d;
  }
};
template <>
struct ArgReader<bool> {
  static std::expected<bool, std::string> read(const Json& v) {
    if (!v.is_boolean()) return std::unexpected("expected a boolean");
    return v.get<bool>();
  }
};
template <>
struct ArgReader<int64_t> {
  static std::expected<int64_t, std::string> read(const Json& v) {
    if (v.is_number_integer()) return v.get<int64_t>();
    if (v.is_number_unsigned() && v.get<uint64_t>() <= uint64_t(INT64_MAX)) return int64_t(v.get<uint64_t>());
    return std::unexpected("expected an integer");
  }
};
// bytes: an array of integers 0 to 255
template <>
struct ArgReader<std::vector<uint8_t>> {
  static std::expected<std::vector<uint8_t>, std::string> read(const Json& v) {
    if (!v.is_array()) return std::unexpected("expected an array of bytes");
    std::vector<uint8_t> out;
    out.reserve(v.size());
    for (const auto& e : v) {
      if (e.is_number_unsigned() && e.get<uint64_t>() <= 255) {
        out.push_back(uint8_t(e.get<uint64_t>()));
      } else if (e.is_number_integer() && e.get<int64_t>() >= 0 && e.get<int64_t>() <= 255) {
        out.push_back(uint8_t(e.get<int64_t>()));
      } else {
        return std::unexpected("expected an array of integers from 0 to 255");
      }
    }
    return out;
  }
};
template <>
struct ArgReader<Json> {
  static std::expected<Json, std::string> read(const Json& v) { return v; }
};
// "string or null", and generally T or null
template <class T>
struct ArgReader<std::optional<T>> {
  static std::expected<std::optional<T>, std::string> read(const Json& v) {
    if (v.is_null()) return std::optional<T>{};
    auto r = ArgReader<T>::read(v);
    if (!r) return std::unexpected(r.error());
    return std::optional<T>(std::move(*r));
  }
};
template <class T>
struct ArgReader<std::vector<T>, std::enable_if_t<!std::is_same_v<T, uint8_t>>> {
  static std::expected<std::vector<T>, std::string> read(const Json& v) {
    if (!v.is_array()) return std::unexpected("expected an array");
    std::vector<T> out;
    for (const auto& e : v) {
      auto r = ArgReader<T>::read(e);
      if (!r) return std::unexpected(r.error());
      out.push_back(std::move(*r));
    }
    return out;
  }
};

// A framework-supplied parameter: the managed value of type T.
template <class T>
struct State {
  T& value;
  T* operator->() const { return &value; }
  T& operator*() const { return value; }
};

// What a body returns: the JSON answer, or the failure's message.
using CommandResult = std::expected<Json, std::string>;

// A framework-supplied parameter of an asynchronous body that answers later:
// such a body returns nothing, starts work that holds no worker (an HTTP
// exchange, say) and calls its Later once, from any thread, when the work
// ends. Dropped without a call, the page still gets an answer (see Resolver).
// any thread.
struct Later {
  std::function<void(CommandResult)> answer;
  void operator()(CommandResult result) const {
    if (answer) answer(std::move(result));
  }
};

enum class Mode { Sync, Async };

class CommandTable {
 public:
  // A body: (AppHandle?, State<T>..., json args...) -> CommandResult.
  // `keys` name the JSON arguments in the order of the body's parameters.
  // Templates are defined in commands_impl.hpp, included by app.hpp.
  template <class F>
  void sync(std::string name, std::vector<std::string> keys, F body) {
    add(std::move(name), Mode::Sync, std::move(keys), std::move(body));
  }
  template <class F>
  void async(std::string name, std::vector<std::string> keys, F body) {
    add(std::move(name), Mode::Async, std::move(keys), std::move(body));
  }

  // Returns false when the name is not in the table (the framework then
  // answers with its unknown-command error). Names are compared exactly.
  bool dispatch(AppHandle& app, const InvokeRequest& req, const Resolver& resolver) const;

  bool contains(std::string_view name) const { return entries_.count(std::string(name)) != 0; }
  std::size_t size() const { return entries_.size(); }

 private:
  template <class F>
  void add(std::string name, Mode mode, std::vector<std::string> keys, F body);

  // The prepared call: arguments read (or refused), body not yet run; it
  // answers through the function it is given, now or later.
  using Finish = std::function<void(CommandResult)>;
  using Prepared = std::expected<std::function<void(Finish)>, std::string>;
  struct Stored {
    Mode mode;
    std::function<Prepared(AppHandle&, const InvokeRequest&)> prepare;
  };
  std::unordered_map<std::string, Stored> entries_;
};

}  // namespace fw
