/*
 * Stores command bodies by name and runs each on the thread or pool its kind calls for. Every add
 * variant fills one of an Entry's three body slots, and run_body tests those slots to decide how
 * the result reaches the Call. Queued tasks share ownership of the Call but hold the Entry by
 * reference, so the table must outlive them.
 */
#include "handler.h"

#include <cstdio>
#include <cstdlib>

#include "tovel/core/log.h"

namespace tovel {

void CommandTable::add_entry(std::string name, Entry entry) {
  // Without this check emplace would silently keep the first body and drop the second.
  if (entries_.contains(name)) {
    std::fprintf(stderr, "command %s registered twice\n", name.c_str());
    std::abort();
  }
  // invoke uses the lane of an Ordered entry without a null check, so it has to exist from
  // registration on.
  if (entry.kind == CommandKind::Ordered) entry.lane = std::make_shared<Lane>();
  entries_.emplace(std::move(name), std::move(entry));
}

void CommandTable::add(std::string name, CommandKind kind, SyncBody body) {
  add_entry(std::move(name), Entry{kind, std::move(body), {}, {}, {}});
}

void CommandTable::add_deferred(std::string name, CommandKind kind, DeferredBody body) {
  add_entry(std::move(name), Entry{kind, {}, std::move(body), {}, {}});
}

void CommandTable::add_bytes(std::string name, CommandKind kind, BytesBody body) {
  add_entry(std::move(name), Entry{kind, {}, {}, std::move(body), {}});
}

std::vector<std::string> CommandTable::names() const {
  std::vector<std::string> out;
  for (const auto& [n, _] : entries_) out.push_back(n);
  return out;
}

std::string command_not_found(const std::string& name) { return "Command " + name + " not found"; }

namespace {

// Runs a body; an escaping exception (a library fault) becomes an internal
// error instead of crossing the boundary.
void run_body(const std::shared_ptr<Call>& call, const SyncBody& sync, const DeferredBody& deferred,
              const BytesBody& bytes) {
  try {
    if (sync) {
      call->answer(sync(*call));
    } else if (bytes) {
      call->answer_bytes(bytes(*call));
    } else {
      // The body gets the shared pointer itself, so it can keep the call and answer after this
      // function has returned.
      deferred(call);
    }
  } catch (const std::exception& e) {
    log_error("host", "command failed", {{"command", call->command()}, {"error", std::string(e.what())}});
    call->answer(reject(internal_error(call->command() + ": " + e.what())));
  } catch (...) {
    call->answer(reject(internal_error(call->command() + ": unknown failure")));
  }
}

}  // namespace

bool CommandTable::invoke(App& app, Invocation inv) const {
  // Exact, case-sensitive, whole-name equality.
  auto it = entries_.find(inv.command);
  if (it == entries_.end()) return false;
  const Entry& e = it->second;
  // The name lookup has to come before this move, which empties inv; the entry reference points
  // into the table and is unaffected.
  auto call = std::make_shared<Call>(app, std::move(inv));
  switch (e.kind) {
    case CommandKind::Handler:
    case CommandKind::Sync:
      run_body(call, e.sync, e.deferred, e.bytes);
      break;
    case CommandKind::Async:
      app.runtime().spawn([call, &e] { run_body(call, e.sync, e.deferred, e.bytes); });
      break;
    case CommandKind::Blocking:
      app.runtime().spawn_blocking([call, &e] { run_body(call, e.sync, e.deferred, e.bytes); });
      break;
    case CommandKind::Ordered: {
      std::shared_ptr<Lane> lane = e.lane;
      {
        std::lock_guard l(lane->mu);
        lane->waiting.push_back([call, &e] { run_body(call, e.sync, e.deferred, e.bytes); });
        // Example: call A finds draining false, sets it and posts a drainer. Call B, arriving
        // while A runs, is only queued, and the same drainer takes it after A. The order covers
        // the bodies up to their return.
        if (lane->draining) break;  // the thread already at work takes it in turn
        lane->draining = true;
      }
      app.runtime().spawn_blocking([lane] {
        for (;;) {
          std::function<void()> next;
          {
            std::lock_guard l(lane->mu);
            if (lane->waiting.empty()) {
              // Cleared under the same lock as the empty check. Otherwise a call could be queued
              // between the two, see draining still true and wait with no thread to run it.
              lane->draining = false;
              return;
            }
            next = std::move(lane->waiting.front());
            lane->waiting.pop_front();
          }
          // Runs outside the lock, so new calls can queue up behind a slow body. run_body catches
          // what the body throws, so one failed call does not end the loop with draining still
          // set.
          next();
        }
      });
      break;
    }
  }
  return true;
}

bool handler_invoke(const CommandTable& table, App& app, Invocation inv) { return table.invoke(app, std::move(inv)); }

}  // namespace tovel
