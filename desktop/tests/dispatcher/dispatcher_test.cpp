// The dispatcher: names, argument failures, inline versus task commands,
// and the one answer every command gets.
#include "wiring/dispatcher.hpp"

#include <gtest/gtest.h>

#include <array>
#include <future>
#include <stdexcept>

#include "commands/command.hpp"

using namespace talvio;
using namespace talvio::desktop;

namespace {

// Collects the single answer of one command message.
struct Reply1 {
  // A promise takes one value, so a command that answered twice would make set_value throw
  // std::future_error. It is declared before the future because members are initialised in that
  // order, and the future is taken from it.
  std::promise<Answer> promise;
  std::future<Answer> future = promise.get_future();
  Reply callback() {
    // The callback keeps a pointer to this object, so the Reply1 must stay alive and in place
    // until the answer has come.
    return [this](Answer a) { promise.set_value(std::move(a)); };
  }
  // Waits without a time limit, and works once: the future is no longer valid after its value has
  // been taken.
  Answer get() { return future.get(); }
};

Answer echo_id(AppHandle&, const Args& args) {
  auto id = args.required<std::uint64_t>("id", read_u64);
  if (!id.ok()) return id.error();
  return Answer::ok(std::to_string(id.value()));
}

// Two layers come back: the result says whether the value could be read, and the optional inside
// it is empty for a missing or null key. Hence three good answers, "null", "true" and "false".
Answer optional_consent(AppHandle&, const Args& args) {
  auto consent = args.optional<bool>("consent", read_bool);
  if (!consent.ok()) return consent.error();
  return Answer::ok(consent.value() ? (*consent.value() ? "true" : "false") : "null");
}

// Never looks at its arguments, so unreadable ones cannot change its answer.
Answer needs_services(AppHandle& app, const Args&) {
  auto services = need_services(app);
  if (!services.ok()) return services.error();
  return answer_null();
}

// The exception is thrown inside the blocking job and comes back through co_await as a failed
// result, which becomes TaskFailed. The lambda names its return type because a body that only
// throws would otherwise be deduced as void.
awaitable<Answer> blocking_throws(AppHandle& app, Args) {
  auto r = co_await app.runtime().run_blocking([]() -> int { throw std::runtime_error("record missing"); });
  if (!r.ok()) co_return answer_of(CommandError(TaskFailed{r.error()}));
  co_return answer_null();
}

// Args is taken by value so that it lives in the coroutine frame across the suspension, and the
// job owns its own copy of the text. Dumping through Json adds the quotes and escapes, so one is
// answered as "one" with its quotes.
awaitable<Answer> blocking_echo(AppHandle& app, Args args) {
  auto text = args.required<std::string>("text", read_text);
  if (!text.ok()) co_return text.error();
  auto job = [t = text.value()] { return t; };
  auto r = co_await app.runtime().run_blocking(std::move(job));
  co_return Answer::ok(Json(r.value()).dump());
}

// Each row fills one of the two function slots and leaves the other null: the first three commands
// run inline, the last two as tasks.
const std::array<commands::CommandSpec, 5> kTable = {{
    {"echo_id", echo_id, nullptr},
    {"consent_opt", optional_consent, nullptr},
    {"needs_services", needs_services, nullptr},
    {"blocking_throws", nullptr, blocking_throws},
    {"blocking_echo", nullptr, blocking_echo},
}};

class DispatcherTest : public ::testing::Test {
 protected:
  // Declared before the app, which is built on it, and so destroyed after it. No services are ever
  // published to this app, which the needs_services cases rely on.
  Runtime runtime{2, 2};
  AppHandle app{runtime, platform::Facilities{}};

  Answer call(std::string_view name, std::string_view args) {
    // The reply lives on this stack frame, which is sound because get() blocks until the answer is
    // in. The name has to be in kTable: EXPECT_TRUE does not stop the helper, and get() would wait
    // for an answer.
    Reply1 r;
    EXPECT_TRUE(dispatch_in(kTable, app, name, args, r.callback()));
    return r.get();
  }
};

}  // namespace

TEST_F(DispatcherTest, UnknownNamesAreLeftToTheCaller) {
  bool answered = false;
  // Near misses in case and trailing space show that names are matched exactly, with no trimming
  // or folding.
  for (std::string_view name : {"App_info", "app_info ", "APP_INFO", "", "history"}) {
    EXPECT_FALSE(dispatch_command(app, name, "{}", [&](Answer) { answered = true; })) << name;
  }
  EXPECT_FALSE(answered);
  // The name is quoted as it came, so its own trailing space and the one in the sentence make two.
  EXPECT_EQ(unknown_command_text("app_info "), "Command app_info  not found");
}

TEST_F(DispatcherTest, TheTableHoldsFortyOneDistinctCommands) {
  auto table = commands::command_table();
  ASSERT_EQ(table.size(), 41u);
  int inline_count = 0;
  for (const auto& spec : table) {
    // Comparing the two null checks for inequality demands exactly one function: a row with both
    // or with neither fails.
    EXPECT_NE(spec.run_inline == nullptr, spec.run_task == nullptr) << spec.name;
    // The address is compared, not the name, so two rows sharing a name fail: the lookup can
    // return only one of them.
    EXPECT_EQ(commands::find_command(spec.name), &spec);
    EXPECT_GE(spec.name.size(), 6u);
    EXPECT_LE(spec.name.size(), 21u);
    if (spec.run_inline) ++inline_count;
  }
  // With 41 rows and one function in each, six inline commands leave 35 tasks. Adding a command or
  // moving one between the kinds means changing these counts.
  EXPECT_EQ(inline_count, 6);
}

TEST_F(DispatcherTest, ArgumentFailuresArePlainTexts) {
  struct Case {
    const char* args;
    const char* text;
  };
  // A negative number, a fraction and a numeric string are each refused rather than converted, and
  // the text names the type that was found.
  const Case cases[] = {
      {"{}", "invalid args `id` for command `echo_id`: command echo_id missing required key id"},
      {R"({"id":-1})", "invalid args `id` for command `echo_id`: invalid type: integer `-1`, expected u64"},
      {R"({"id":1.5})", "invalid args `id` for command `echo_id`: invalid type: floating point `1.5`, expected u64"},
      {R"({"id":"3"})", "invalid args `id` for command `echo_id`: invalid type: string \"3\", expected u64"},
  };
  for (const Case& c : cases) {
    Answer a = call("echo_id", c.args);
    EXPECT_EQ(a.kind, Answer::Kind::Plain) << c.args;
    EXPECT_EQ(a.body, c.text) << c.args;
  }
  // This is 2^64 - 1, the largest u64. It must come back digit for digit, which a detour through a
  // double would spoil, and the unknown key beside it is ignored.
  Answer ok = call("echo_id", R"({"id":18446744073709551615,"extra":true})");
  EXPECT_EQ(ok.kind, Answer::Kind::Ok);
  EXPECT_EQ(ok.body, "18446744073709551615");
}

// Arguments that cannot be read at all are named as such for the first key
// the command reads, optional ones too; a command that reads no key, or
// fails first on a managed record, answers as it would anyway.
TEST_F(DispatcherTest, UnreadableArgumentsAreNamedForTheFirstKeyRead) {
  struct Case {
    const char* command;
    const char* args;
    const char* text;
  };
  // Columns count from 1. In "not json" the n could begin null, so the o at column 2 is the first
  // wrong character. The lone surrogate is noticed at the b in column 17, where its second half
  // should start. The unclosed object ends after 7 characters, and in the trailing case the second
  // brace is the 10th.
  const Case cases[] = {
      {"echo_id", "not json",
       "invalid args `id` for command `echo_id`: the arguments are not valid JSON: expected ident at line 1 column 2"},
      // A lone surrogate, as a page's JSON.stringify writes one.
      {"blocking_echo", R"({"text":"a\ud800b"})",
       "invalid args `text` for command `blocking_echo`: the arguments are not valid JSON: "
       "lone leading surrogate in hex escape at line 1 column 17"},
      {"echo_id", R"({"id":1)",
       "invalid args `id` for command `echo_id`: the arguments are not valid JSON: "
       "EOF while parsing an object at line 1 column 7"},
      {"echo_id", R"({"id":1} {})",
       "invalid args `id` for command `echo_id`: the arguments are not valid JSON: trailing characters at line 1 column 10"},
      {"echo_id", "[1]", "invalid args `id` for command `echo_id`: the arguments are not a JSON object"},
      {"consent_opt", "null", "invalid args `consent` for command `consent_opt`: the arguments are not a JSON object"},
      {"needs_services", "not json", "state() called before manage() for talvio_desktop_lib::services::Services"},
  };
  for (const Case& c : cases) {
    Answer a = call(c.command, c.args);
    EXPECT_EQ(a.kind, Answer::Kind::Plain) << c.args;
    EXPECT_EQ(a.body, c.text) << c.args;
  }
  // No arguments at all are an empty object, and a paired surrogate reads.
  EXPECT_EQ(call("consent_opt", "").body, "null");
  // The pair d83d de00 is the single code point U+1F600, four bytes in UTF-8. The expected literal
  // is split before the b because b is a hex digit and would otherwise be read as part of the \x80
  // escape.
  EXPECT_EQ(call("blocking_echo", R"({"text":"a\ud83d\ude00b"})").body, "\"a\xf0\x9f\x98\x80" "b\"");
}

TEST_F(DispatcherTest, OptionalArgumentsTreatMissingAsNull) {
  EXPECT_EQ(call("consent_opt", "{}").body, "null");
  EXPECT_EQ(call("consent_opt", R"({"consent":null})").body, "null");
  EXPECT_EQ(call("consent_opt", R"({"consent":false})").body, "false");
  // A number is not taken for a boolean: only missing and null count as absent, anything else of
  // the wrong type is an argument failure.
  EXPECT_EQ(call("consent_opt", R"({"consent":1})").kind, Answer::Kind::Plain);
}

TEST_F(DispatcherTest, UnpublishedRecordIsAPlainText) {
  Answer a = call("needs_services", "{}");
  EXPECT_EQ(a.kind, Answer::Kind::Plain);
  EXPECT_EQ(a.body, "state() called before manage() for talvio_desktop_lib::services::Services");
}

TEST_F(DispatcherTest, ThrowingBlockingJobAnswersTaskFailed) {
  Answer a = call("blocking_throws", "{}");
  // Unlike argument failures, which are plain text, a failed task is answered as an error object
  // in JSON.
  EXPECT_EQ(a.kind, Answer::Kind::Error);
  EXPECT_EQ(a.body, R"({"kind":"app","message":"a background task failed: record missing"})");
}

TEST_F(DispatcherTest, ConcurrentTasksEachGetTheirOwnAnswer) {
  Reply1 first, second;
  // Both commands are sent before either answer is awaited, each with its own Reply1, so an answer
  // delivered to the wrong callback shows as the wrong text.
  ASSERT_TRUE(dispatch_in(kTable, app, "blocking_echo", R"({"text":"one"})", first.callback()));
  ASSERT_TRUE(dispatch_in(kTable, app, "blocking_echo", R"({"text":"two"})", second.callback()));
  EXPECT_EQ(first.get().body, "\"one\"");
  EXPECT_EQ(second.get().body, "\"two\"");
}

namespace {

Answer arrival_of(AppHandle&, const Args& args) { return Answer::ok(std::to_string(args.arrival())); }

const std::array<commands::CommandSpec, 1> kArrivalTable = {{{"arrival", arrival_of, nullptr}}};

}  // namespace

// Every program counts the commands it receives, in the order they come in;
// a name it does not know is not counted, and another program's commands do
// not move its count.
TEST(DispatcherArrivals, EachProgramCountsTheCommandsItReceives) {
  // Both programs share this one runtime, so a count kept there instead of in each AppHandle would
  // give the second program 3 where 1 is expected.
  Runtime runtime{2, 2};
  AppHandle first{runtime, platform::Facilities{}};
  AppHandle second{runtime, platform::Facilities{}};
  auto arrival = [](AppHandle& app, std::string_view name = "arrival") {
    Reply1 r;
    if (!dispatch_in(kArrivalTable, app, name, "{}", r.callback())) return std::string("unknown");
    return r.get().body;
  };
  EXPECT_EQ(arrival(first), "1");
  EXPECT_EQ(arrival(first), "2");
  EXPECT_EQ(arrival(second), "1");
  // Sent between the first program's 2 and 3: had the unknown name been counted, the next answer
  // would be 4.
  EXPECT_EQ(arrival(first, "no_such_command"), "unknown");
  EXPECT_EQ(arrival(first), "3");
  EXPECT_EQ(arrival(second), "2");
}
