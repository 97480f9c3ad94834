/*
 * Implements the resolver's single-answer slot and the command table's dispatch. Copies of a
 * Resolver share one Slot, and its atomic flag lets only the first of resolve, reject or the
 * slot's destructor reach the sink. dispatch looks the command up, lets the entry's prepare read
 * the arguments, then runs the body at once (sync) or on the runtime (async). Refused arguments,
 * an exception from the body and a refused spawn each become a rejection.
 */
#include "framework/app.hpp"

namespace fw {

Resolver::Slot::~Slot() {
  // Every call gets an answer: a body that dropped its resolver unanswered
  // must not leave the page's promise pending for ever.
  if (!done.exchange(true) && sink) sink(false, Json("command ended without an answer"));
}

Resolver::Resolver(Sink sink) : slot_(std::make_shared<Slot>()) { slot_->sink = std::move(sink); }

void Resolver::resolve(Json value) const {
  // exchange sets the flag and returns its old value, so only the first caller, on whatever
  // thread, sees false and sends.
  if (!slot_->done.exchange(true)) slot_->sink(true, std::move(value));
}

void Resolver::reject(std::string message) const {
  if (!slot_->done.exchange(true)) slot_->sink(false, Json(std::move(message)));
}

bool Resolver::answered() const { return slot_->done.load(); }

std::string unknown_command_error(std::string_view cmd) { return fmt::format("command {} not found", cmd); }

std::string invalid_argument_error(std::string_view cmd, std::string_view key, std::string_view why) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, cmd, why);
}

bool CommandTable::dispatch(AppHandle& app, const InvokeRequest& req, const Resolver& resolver) const {
  auto it = entries_.find(req.cmd);
  if (it == entries_.end()) return false;
  const Stored& entry = it->second;
  // A refusal of the arguments still counts as handled (true), so the caller does not also send
  // its unknown-command error.
  auto prepared = entry.prepare(app, req);
  if (!prepared) {
    resolver.reject(prepared.error());
    return true;
  }
  // finish holds a copy of the resolver, which keeps the slot alive until a body that answers
  // later does so.
  auto finish = [resolver](CommandResult result) {
    if (result)
      resolver.resolve(std::move(*result));
    else
      resolver.reject(std::move(result.error()));
  };
  auto run_body = [call = std::move(*prepared), finish]() mutable {
    // An exception thrown while the body runs becomes a rejection; if the body had already
    // answered, the slot's flag drops it.
    try {
      call(finish);
    } catch (const std::exception& e) {
      finish(std::unexpected(std::string(e.what())));
    }
  };
  if (entry.mode == Mode::Sync) {
    run_body();
  } else if (!app.runtime().spawn(std::move(run_body))) {
    resolver.reject("the async runtime has shut down");
  }
  return true;
}

}  // namespace fw
