#pragma once
// Serving the device: the console's side of a device link, on the controller-server substream.
// Every request runs in its own task until its deadline; a cancellation from the device stops
// it; replies go back in the order they are ready.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>

#include "foundation/async.hpp"
#include "foundation/clock.hpp"
#include "shared/messages.hpp"
#include "shared/yamux.hpp"

namespace corvane::shared {

inline constexpr std::size_t pending_reply_capacity = 100;

using ControllerRequestHandler =
    std::function<asio::awaitable<ControllerServiceResponse>(CallContext, ControllerServiceRequest)>;

// Reads requests until the substream or the reply writer ends. Request tasks start on
// `executor`; `live_tasks` counts them while they run.
asio::awaitable<void> serve_controller_requests(YamuxStream substream, ControllerRequestHandler handler,
                                                Clock& clock, asio::any_io_executor executor,
                                                std::atomic<std::int64_t>& live_tasks);

}  // namespace corvane::shared
