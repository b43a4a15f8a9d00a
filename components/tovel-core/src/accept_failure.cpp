#include "tovel/core/accept_failure.h"

#include <cerrno>

namespace tovel {

AcceptFailure classify_accept_failure(int error_number) {
  switch (error_number) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return AcceptFailure::Backoff;
    // A connection reset or refused (a firewall rule) before it was taken,
    // or a network error Linux passes on from the new connection.
    case ECONNABORTED:
    case EINTR:
    case EPERM:
    case EPROTO:
    case ENOPROTOOPT:
    case ENETDOWN:
    case ENETUNREACH:
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case ENONET:
    case EOPNOTSUPP:
    case ETIMEDOUT:
      return AcceptFailure::Retry;
    default:
      return AcceptFailure::Fatal;
  }
}

}  // namespace tovel
