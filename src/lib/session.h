#pragma once
#include <expected>

#include "app.h"
#include "tovel/core/api_error.h"

namespace tovel {

// invalidState "not signed in to a team server", retryable.
ApiError team_server_not_signed_in();

// A copy of the team-server session, or the retryable refusal when there is none.
std::expected<ServerSession, ApiError> require_server_session(AppState& state);

}  // namespace tovel
