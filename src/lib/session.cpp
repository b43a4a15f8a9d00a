/*
 * Gives callers their own copy of the team-server session, taken under its mutex, so they can go
 * on using it after the lock is released.
 */
#include "session.h"

namespace tovel {

ApiError team_server_not_signed_in() {
  return ApiError{ApiErrorCode::InvalidState, "not signed in to a team server", true};
}

std::expected<ServerSession, ApiError> require_server_session(AppState& state) {
  std::lock_guard lock(*state.server_session_mu);
  if (!state.server_session->has_value()) return std::unexpected(team_server_not_signed_in());
  return **state.server_session;
}

}  // namespace tovel
