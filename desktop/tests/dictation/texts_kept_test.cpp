// The page's texts that the back-end does not have: a change the page has
// said (draft_changed) but no landed write has carried yet, named at the
// end that could not get it; and texts too large for any draft, refused by
// name and never held or tried again.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>

#include "commands/draft.hpp"
#include "commands/held_retry.hpp"
#include "fixture.hpp"
#include "common/diagnostics.hpp"
#include "store/held_texts.hpp"
#include "waits.hpp"

namespace talvio::desktop {
namespace {

using namespace dictation_suite;
using namespace std::chrono_literals;
using nlohmann::json;

// What a test leaves marked would fail every later end of the process.
struct Unmark {
  Fixture& f;
  std::uint64_t page;
  ~Unmark() { f.services->texts(*f.app).forget_changes(page); }
};

// Counts the log lines that hold a text.
class LogCount {
 public:
  explicit LogCount(std::string part) : part_(std::move(part)) {
    observe_log_for_tests([this](std::string_view line) {
      if (line.find(part_) != std::string_view::npos) ++count_;
    });
  }
  ~LogCount() { observe_log_for_tests(nullptr); }
  int count() const { return count_; }

 private:
  std::string part_;
  std::atomic<int> count_{0};
};

Answer changed(Fixture& f, std::uint64_t page) {
  return commands::draft_changed(*f.app, Args("draft_changed", Json::object(), page, f.app->next_arrival()));
}

// A write that came in before the change does not carry it, even when it
// lands after the change came in; the end names the texts typed last as
// lost (exit status 1). The write the page made after the change carries it.
TEST(TextsTypedLast, AChangeNoLandedWriteCarriedIsNamedAtTheProgramsEnd) {
  Fixture f;
  const std::uint64_t page = f.app->page();
  Unmark unmark{f, page};
  Args before("draft_save", draft_of("typed"), page, f.app->next_arrival());
  EXPECT_EQ(changed(f, page).body, "null");
  EXPECT_EQ(f.call_with(commands::draft_save, std::move(before)).body, "null");
  EXPECT_TRUE(f.services->texts(*f.app).unwritten(page));

  LogWatch log;
  const auto report = commands::finish_program(*f.app, commands::EndClock::now() + 60s);
  EXPECT_TRUE(report.texts_lost);
  EXPECT_TRUE(report.lost_something());
  EXPECT_TRUE(log.saw("the texts typed last in the dictation and read-aloud fields are lost"));

  EXPECT_EQ(f.call_as(page, commands::draft_save, "draft_save", draft_of("typed more")).body, "null");
  EXPECT_FALSE(f.services->texts(*f.app).unwritten(page));
  EXPECT_FALSE(commands::finish_program(*f.app, commands::EndClock::now() + 60s).lost_something());
}

// Texts handed over unread are held (and named by the end as such): they
// carry the change too. A page whose render process ends with a change no
// write carried has its end say so, once.
TEST(TextsTypedLast, AHandOverCarriesTheChangeAPageEndNamesOneNothingCarried) {
  Fixture f;
  const std::uint64_t page = f.app->page();
  Unmark unmark{f, page};
  EXPECT_EQ(changed(f, page).body, "null");
  json handed = draft_of("typed");
  handed["unread"] = true;
  EXPECT_EQ(f.call_as(page, commands::draft_save, "draft_save", handed).body, R"({"held":true})");
  EXPECT_FALSE(f.services->texts(*f.app).unwritten(page));

  EXPECT_EQ(changed(f, page).body, "null");
  LogCount named("the texts typed last in the page that ended are lost");
  f.end_page();
  EXPECT_EQ(named.count(), 1);
  EXPECT_FALSE(f.services->texts(*f.app).unwritten(page)) << "an ended page's change fails every later end";
  // What was handed over is still held for the next page.
  EXPECT_TRUE(f.services->held_texts->holds_texts());
}

// Texts whose JSON is over the draft's bound: refused with a code of their
// own (not "storage": no disk or folder is at fault), the reason logged
// once, nothing held, nothing for the retry; the end's request is answered
// all the same, the draft before stays, and the change stays unwritten, so
// the end names it. Handed over unread, the same.
TEST(TextsTooLarge, AreRefusedByNameNeitherHeldNorTriedAgain) {
  Fixture f;
  const std::uint64_t page = f.app->page();
  Unmark unmark{f, page};
  EXPECT_EQ(f.call_as(page, commands::draft_save, "draft_save", draft_of("before")).body, "null");
  // Control characters are written six bytes long each.
  const std::string huge(DRAFT_MAX_JSON_BYTES / 6 + 1, '\x01');
  const std::string sizes =
      std::to_string(huge.size() * 6 + 28) + " bytes, at most " + std::to_string(DRAFT_MAX_JSON_BYTES);
  LogCount logged("the texts are larger than a draft can hold: " + sizes);
  EXPECT_EQ(changed(f, page).body, "null");
  std::uint64_t request = 41;
  for (bool unread : {false, false, true}) {
    json args = draft_of(huge);
    args["flush"] = ++request;
    if (unread) args["unread"] = true;
    const Answer refused = f.call_as(page, commands::draft_save, "draft_save", args);
    ASSERT_EQ(refused.kind, Answer::Kind::Error) << "unread " << unread;
    const json e = json::parse(refused.body);
    EXPECT_EQ(e["code"], "draftTooLarge") << "unread " << unread;
    EXPECT_EQ(e["kind"], "app");
    EXPECT_EQ(e["detail"], sizes);
    EXPECT_TRUE(f.services->texts(*f.app).written_for(request)) << "the end would wait for a refused write";
    EXPECT_FALSE(f.services->held_texts->holds_texts()) << "unread " << unread;
    EXPECT_FALSE(commands::something_held(*f.services)) << "unread " << unread;
  }
  EXPECT_EQ(logged.count(), 1);
  EXPECT_FALSE(commands::retry_held_now(*f.app));
  EXPECT_EQ(f.call_as(page, commands::draft_take, "draft_take").body, R"({"dictation":"before","speech":""})");
  EXPECT_TRUE(commands::finish_program(*f.app, commands::EndClock::now() + 60s).texts_lost);

  EXPECT_EQ(f.call_as(page, commands::draft_save, "draft_save", draft_of("shorter")).body, "null");
  EXPECT_FALSE(commands::finish_program(*f.app, commands::EndClock::now() + 60s).lost_something());
}

}  // namespace
}  // namespace talvio::desktop
