/*
 * Keeps one shared object per type and passes engine events to the sink as JSON. Registration and
 * lookup use the same mutex, and a lookup hands out its own shared_ptr, so the object stays alive
 * after the lock is released. A type that was not registered gives null, which callers must test
 * for.
 */
#include "app.h"

#include <cstdio>
#include <cstdlib>

namespace tovel {

App::App(std::shared_ptr<AppState> state, std::shared_ptr<EventSink> events, std::shared_ptr<MainThread> main_thread,
         std::shared_ptr<Runtime> runtime)
    : state_(std::move(state)),
      events_(std::move(events)),
      main_thread_(std::move(main_thread)),
      runtime_(std::move(runtime)) {}

void App::manage_erased(std::type_index type, std::shared_ptr<void> object) {
  std::lock_guard lock(states_mu_);
  if (!states_.emplace(type, std::move(object)).second) {
    std::fprintf(stderr, "state object %s registered twice\n", type.name());
    std::abort();
  }
}

std::shared_ptr<void> App::get_erased(std::type_index type) const {
  std::lock_guard lock(states_mu_);
  auto it = states_.find(type);
  return it == states_.end() ? nullptr : it->second;
}

void emit_engine_event(App& app, const EngineEvent& event) {
  try {
    // The conversion to JSON stands inside the try as well, so its exceptions are swallowed like
    // those of the sink.
    app.events().emit(kEngineEventName, to_json(event));
  } catch (...) {
    // Emitting never fails the caller; a webview that misses an event reloads
    // its view on its next start.
  }
}

void emit_task_progress(App& app, const TaskProgress& task) { emit_engine_event(app, ev::TaskProgressEvent{task}); }

}  // namespace tovel
