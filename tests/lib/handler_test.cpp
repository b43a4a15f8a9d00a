/*
 * Sends calls through a small command table and checks the exact answer the caller gets. The
 * sample commands cover required and optional arguments, progress channels, errors, exceptions and
 * deferred answers. Each test builds its own table and application, and a counter shared with the
 * first command shows whether its body was reached. The wording of the error texts is part of what
 * is checked.
 */
#include <gtest/gtest.h>

#include <thread>

#include "test_app.h"

using namespace tovel;
using namespace tovel::testing_support;

namespace {

// A small table exercising each argument kind.
CommandTable sample_table(std::atomic<int>* body_runs) {
  // The first command keeps the `body_runs` pointer, so the counter must outlive the table.
  CommandTable t;
  t.add("echo_args", CommandKind::Sync, [body_runs](Call& c) -> Reply {
    auto id = c.arg<std::string>("pluginId");
    if (!id) return std::unexpected(id.error());
    // Two layers: the outer one fails on a value of the wrong kind, the inner one is empty when
    // the argument is absent or null.
    auto n = c.opt<std::uint64_t>("count");
    if (!n) return std::unexpected(n.error());
    auto flag = c.opt<bool>("flag");
    if (!flag) return std::unexpected(flag.error());
    // Reached only when all three arguments were read, so the counter stays at zero for a rejected
    // call.
    ++*body_runs;
    return Json{{"pluginId", *id}, {"count", n->value_or(0)}, {"flag", flag->value_or(false)}};
  });
  t.add("late_args", CommandKind::Async, [](Call& c) -> Reply {
    auto id = c.arg<std::string>("pluginId");
    if (!id) return std::unexpected(id.error());
    return Json(*id);
  });
  t.add("with_progress", CommandKind::Blocking, [](Call& c) -> Reply {
    auto ch = c.channel();
    if (!ch) return std::unexpected(ch.error());
    ch->send(Json{{"fraction", 0.5}});
    return Json(nullptr);
  });
  t.add("fails", CommandKind::Sync, [](Call&) -> Reply {
    return reject(ApiError{ApiErrorCode::Busy, "a scan is already running", true});
  });
  t.add("throws", CommandKind::Sync, [](Call&) -> Reply { throw std::runtime_error("library fault"); });
  // The byte FF never occurs in valid UTF-8, so this reply cannot be written as JSON text as it
  // stands.
  t.add("bad_utf8", CommandKind::Sync, [](Call&) -> Reply { return Json(std::string("\xFF")); });
  // Lets go of the call without answering; the caller must still get an "internal" error.
  t.add_deferred("forgets", CommandKind::Async, [](std::shared_ptr<Call>) {});
  t.add_deferred("answers_twice", CommandKind::Sync, [](std::shared_ptr<Call> c) {
    c->answer(Json(1));
    c->answer(Json(2));
  });
  return t;
}

}  // namespace

TEST(Handler, NamesMatchExactly) {
  std::atomic<int> runs{0};
  CommandTable t = sample_table(&runs);
  TestApp app;
  EXPECT_TRUE(app.call(t, "echo_args", {{"pluginId", "a"}}));
  for (const char* name : {"Echo_args", "echo_args ", " echo_args", "echo", "echo_argsx", ""}) {
    // An unknown name gives no answer at all, which is not the same as an answer that reports an
    // error.
    EXPECT_FALSE(app.call(t, name, {{"pluginId", "a"}})) << name;
  }
  EXPECT_EQ(command_not_found("Get_settings"), "Command Get_settings not found");
}

TEST(Handler, ArgumentErrorsArePlainTextsAndStopTheBody) {
  std::atomic<int> runs{0};
  CommandTable t = sample_table(&runs);
  TestApp app;
  // A key that is absent is "missing", while null is a value of the wrong type. For the count, -3
  // is an integer but out of range for u64, hence "invalid value" and not "invalid type". An array
  // as payload counts as having no keys.
  struct Case {
    Json payload;
    std::string want;
  } cases[] = {
      {Json::object(), "command echo_args missing required key pluginId"},
      {Json::array(), "command echo_args missing required key pluginId"},
      {Json{{"pluginId", nullptr}}, "invalid args `pluginId` for command `echo_args`: invalid type: null, expected a string"},
      {Json{{"pluginId", 5}}, "invalid args `pluginId` for command `echo_args`: invalid type: integer `5`, expected a string"},
      {Json{{"pluginId", "a"}, {"count", -3}},
       "invalid args `count` for command `echo_args`: invalid value: integer `-3`, expected u64"},
      {Json{{"pluginId", "a"}, {"flag", "true"}},
       "invalid args `flag` for command `echo_args`: invalid type: string \"true\", expected a boolean"},
  };
  for (const auto& c : cases) {
    auto a = app.call(t, "echo_args", c.payload);
    ASSERT_TRUE(a);
    EXPECT_FALSE(a->ok);
    EXPECT_EQ(a->value, Json(c.want)) << c.payload.dump();
  }
  EXPECT_EQ(runs.load(), 0);

  Invocation raw;
  raw.command = "echo_args";
  // A payload of raw bytes has no members to look up and gets a message of its own.
  raw.payload = RawBody{{1, 2, 3}};
  auto a = app.call(t, std::move(raw));
  EXPECT_EQ(a->value, Json("command echo_args expected a value for key pluginId but the IPC call used a bytes payload"));
}

TEST(Handler, OptionalArgumentsAndExtraMembers) {
  std::atomic<int> runs{0};
  CommandTable t = sample_table(&runs);
  TestApp app;
  // The null count reads as absent and becomes 0, the missing flag becomes false, and the unknown
  // member is ignored.
  auto a = app.call(t, "echo_args", {{"pluginId", "a"}, {"count", nullptr}, {"unknown", {1, 2}}});
  ASSERT_TRUE(a && a->ok);
  EXPECT_EQ(a->value.dump(), R"({"pluginId":"a","count":0,"flag":false})");
}

TEST(Handler, AsyncCommandsRejectTheirArgumentsLate) {
  std::atomic<int> runs{0};
  CommandTable t = sample_table(&runs);
  TestApp app;
  // Without a payload the rejection has the same text as for a synchronous command.
  auto a = app.call(t, "late_args");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->value, Json("command late_args missing required key pluginId"));
  EXPECT_EQ(app.call(t, "late_args", {{"pluginId", "x"}})->value, Json("x"));
}

TEST(Handler, ProgressChannels) {
  std::atomic<int> runs{0};
  CommandTable t = sample_table(&runs);
  TestApp app;
  // The number after the prefix is the channel id under which the sink records what the command
  // sends.
  auto ok = app.call(t, "with_progress", {{"onProgress", "__CHANNEL__:17"}});
  ASSERT_TRUE(ok && ok->ok);
  ASSERT_EQ(app.sink->channel.size(), 1u);
  EXPECT_EQ(app.sink->channel[0].first, 17u);
  for (Json bad : {Json("17"), Json("__CHANNEL__:x"), Json(17)}) {
    auto a = app.call(t, "with_progress", {{"onProgress", bad}});
    // Strings are shown without quotes, so the text "17" and the number 17 give the same message.
    std::string shown = bad.is_string() ? bad.get<std::string>() : bad.dump();
    EXPECT_EQ(a->value, Json("invalid channel value `" + shown + "`, expected a string in the `__CHANNEL__:ID` format"));
  }
}

TEST(Handler, EveryCallIsAnsweredExactlyOnce) {
  std::atomic<int> runs{0};
  CommandTable t = sample_table(&runs);
  TestApp app;
  EXPECT_EQ(app.call(t, "fails")->value.dump(), R"({"code":"busy","message":"a scan is already running","retryable":true})");
  auto thrown = app.call(t, "throws");
  EXPECT_EQ(thrown->value["code"], "internal");
  // The text of the exception follows the name of the command.
  EXPECT_EQ(thrown->value["message"], "throws: library fault");
  EXPECT_TRUE(app.call(t, "bad_utf8")->value.is_string());
  auto forgotten = app.call(t, "forgets");
  EXPECT_EQ(forgotten->value["code"], "internal");
  auto twice = app.call(t, "answers_twice");
  EXPECT_TRUE(twice->ok);
  // The first answer counts; the second, 2, is dropped.
  EXPECT_EQ(twice->value, Json(1));
}
