// Threads of our own outside the runtime's pools (a notice worker, a presence sampler): started
// with a name, and with a failure to start as an error value rather than an exception, so the
// caller can carry on in the degraded mode it chose.
#pragma once

#include <functional>
#include <string>
#include <thread>

#include "shared/runtime/error.h"

namespace vantrel_runtime {

// How a thread is made: `std::thread` unless a test wants to see the system refuse one.
using ThreadStart = std::function<std::thread(std::function<void()> body)>;

// Starts a thread that names itself `name` (Linux keeps 15 bytes of it) and runs `body`; the
// system's refusal (no memory, the thread limit) as an error. `start` empty: `std::thread`.
Result<std::thread> start_named_thread(const std::string& name, std::function<void()> body,
                                       const ThreadStart& start = {});

}  // namespace vantrel_runtime
