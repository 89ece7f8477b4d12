#pragma once
// input/: input events, their queue and the injector thread behind the backend interface.
//
// The "input-injector" thread: owns the input backend and applies queued
// events one at a time, in queue order.

#include <functional>
#include <memory>

#include "input/input_backend.hpp"
#include "input/injector_queue.hpp"

namespace ks {

// Opens the backend on the injector's own thread; never fails (it falls back to counting).
using BackendOpener = std::function<std::unique_ptr<InputBackend>()>;

// Starts the detached thread and returns the queue's sending half. Ends the
// process when the thread cannot be created.
InjectorSender spawn_injector(BackendOpener open);

// The thread's body: opens the backend, then serves the queue until it closes.
void run_injector(InjectorReceiver receiver, const BackendOpener& open);

// Serves the queue with an already opened backend until the queue closes.
void serve_injector_queue(InjectorReceiver& receiver, InputBackend& backend);

}  // namespace ks
