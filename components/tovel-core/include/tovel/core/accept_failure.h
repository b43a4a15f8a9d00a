#pragma once
// What a listener does when accept(2) fails. Most failures leave the
// listening socket sound and must not end the service: running out of
// descriptors, buffers or memory fails again at once while the connection
// waits in the queue, so those wait a moment before the next accept; a
// connection that went wrong on its way in is gone from the queue, so the
// next one is taken at once. Only a broken listening socket ends a listener.
// ("Would block" is no failure: the listener waits until it is readable.)
#include <chrono>

namespace tovel {

enum class AcceptFailure {
  Retry,    // accept the next connection at once
  Backoff,  // accept again after kAcceptBackoff
  Fatal,    // the listening socket is unusable
};

inline constexpr std::chrono::milliseconds kAcceptBackoff{100};

AcceptFailure classify_accept_failure(int error_number);

}  // namespace tovel
