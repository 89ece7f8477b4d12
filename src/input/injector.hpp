#pragma once
// The "input-injector" thread: owns the input backend and applies queued
// events one at a time, in queue order.

#include <memory>

#include "input/input_backend.hpp"
#include "input/injector_queue.hpp"

namespace ks {

// Starts the detached thread and returns the queue's sending half. Ends the
// process when the thread cannot be created.
InjectorSender spawn_injector(bool dry_run);

// The thread's body: opens the backend, then serves the queue until it closes.
void run_injector(InjectorReceiver receiver, bool dry_run);

// Serves the queue with an already opened backend until the queue closes.
void serve_injector_queue(InjectorReceiver& receiver, InputBackend& backend);

// Never fails: falls back to counting when no backend can be opened.
std::unique_ptr<InputBackend> open_input_backend(bool dry_run);

}  // namespace ks
