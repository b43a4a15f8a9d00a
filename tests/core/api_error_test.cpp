/*
 * Pins the JSON and text forms of ApiError by comparing whole strings, so a renamed code, a moved
 * member or an extra one fails a test.
 */
#include <gtest/gtest.h>

#include "tovel/core/api_error.h"

using namespace tovel;

TEST(ApiError, EveryCodeSerialisesToItsWireNameInKeyOrder) {
  const std::pair<ApiErrorCode, const char*> cases[] = {
      {ApiErrorCode::InvalidState, "invalidState"},   {ApiErrorCode::NotFound, "notFound"},
      {ApiErrorCode::InvalidArgument, "invalidArgument"}, {ApiErrorCode::Io, "io"},
      {ApiErrorCode::PermissionDenied, "permissionDenied"}, {ApiErrorCode::Busy, "busy"},
      {ApiErrorCode::Internal, "internal"},           {ApiErrorCode::ModuleDisabled, "moduleDisabled"},
      {ApiErrorCode::PluginFailed, "pluginFailed"},
  };
  for (auto [code, wire] : cases) {
    // command_error leaves retryable unset, which is why the object ends after the message.
    EXPECT_EQ(serialize_api_error(command_error(code, "m")).dump(),
              std::string(R"({"code":")") + wire + R"(","message":"m"})");
    EXPECT_EQ(code_from_wire(wire), code);
  }
}

TEST(ApiError, RetryableIsLeftOutOnlyWhenAbsent) {
  // internal_error sets retryable to false, and a false value is still written; only an unset one
  // is dropped.
  EXPECT_EQ(serialize_api_error(internal_error("x")).dump(), R"({"code":"internal","message":"x","retryable":false})");
  ApiError signed_out{ApiErrorCode::InvalidState, "not signed in to a team server", true};
  EXPECT_EQ(serialize_api_error(signed_out).dump(),
            R"({"code":"invalidState","message":"not signed in to a team server","retryable":true})");
  EXPECT_EQ(serialize_api_error(command_error(ApiErrorCode::Io, "")).dump(), R"({"code":"io","message":""})");
}

TEST(ApiError, TextForm) {
  // The text form spells the code like the enumerator, with a capital, unlike the wire name, and
  // leaves retryable out.
  EXPECT_EQ(to_text(internal_error("x")), "Internal: x");
  EXPECT_EQ(to_text(command_error(ApiErrorCode::PermissionDenied, "no")), "PermissionDenied: no");
}
