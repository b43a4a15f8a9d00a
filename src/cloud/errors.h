#pragma once
// The failures of cloud requests, in the message forms the interface parses:
// "cloud:{code}: {text}", "storage:{status}: {text}" and the network and
// not-signed-in messages. The prefixes, the order of code and text and the
// three-digit status are fixed.
#include <string_view>

#include "tovel/core/api_error.h"
#include "tovel/core/json.h"

namespace tovel {

// Every cloud failure states whether it may be retried.
ApiError cloud_failure(ApiErrorCode code, std::string message, bool retryable);

// No reply at all (connect, TLS, time-out, send): internal, retryable.
ApiError network_error(std::string_view label, std::string_view transport_error);

// A failing reply of the authentication service.
ApiError cloud_auth_error(long status, std::string_view body);

// A failing reply of the storage service.
ApiError storage_error(long status, std::string_view body);

// A reply whose body began and then broke off, from the network error its
// request ended with: io "{what}: {transport error}", not retried (the
// answer came, so the storage is there; what is missing is asked for anew).
ApiError body_broke_off(std::string_view what, const ApiError& network);

// invalidState "cloud:not_signed_in: sign in to Tovel Cloud", retryable.
ApiError not_signed_in_error();

// A reply body read as a JSON object; anything else counts as {}.
Json body_object(std::string_view body);

}  // namespace tovel
