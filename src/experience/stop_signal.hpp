#pragma once
// The stop signal of one branch task: a small broadcast channel without content. A message, the
// channel's closure (its only sender dropped) and a lag report all mean "read your control cell".
#include "foundation/async.hpp"
#include "foundation/runtime.hpp"

namespace corvane::experience {

struct StopSignal {};
using StopSender = BroadcastChannel<StopSignal>;
using StopReceiver = BroadcastChannel<StopSignal>::Receiver;
inline constexpr std::size_t kStopSignalCapacity = 4;

// Without waiting: anything but an empty channel.
bool stop_signal_set(StopReceiver& stop);

// Completes when anything arrives on `stop` and sets `seen`. A cancelled wait just returns, so
// after a race the flag tells whether the signal came (nothing is lost to the loser).
Task<void> watch_stop_signal(StopReceiver& stop, bool& seen);

}  // namespace corvane::experience
