/*
 * Checks the one-use mark file that write_restart_mark leaves and take_restart_mark consumes. The
 * file holds three fields: shown or hidden, a time and a version. A take answers with the first
 * field only when the time is at most 600 behind the caller's clock and the version equals the
 * caller's. Taking a mark file deletes it, valid or not, so a second take finds None. The clock is
 * passed in as a number, so no case depends on when the tests run.
 */
#include "store/restart_mark.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>

#include "store_fixture.hpp"

namespace fs = std::filesystem;
using talvio::RestartMark;

TEST(RestartMark, WriteForm) {
  talvio::test::TempDir dir;
  fs::path mark = dir.path() / "data" / "restart-mark";
  ASSERT_TRUE(talvio::write_restart_mark(mark, false, 1700000000, "1.0.2"));
  EXPECT_EQ(talvio::test::slurp(mark), "shown 1700000000 1.0.2");
  ASSERT_TRUE(talvio::write_restart_mark(mark, true, 0, "1.0.2"));
  EXPECT_EQ(talvio::test::slurp(mark), "hidden 0 1.0.2");
}

TEST(RestartMark, Reading) {
  struct Case {
    std::string content;
    std::uint64_t now;
    RestartMark expected;
  };
  const std::uint64_t t = 1000;
  // The age limit is inclusive: 600 still counts, 601 does not. Fields are also split at Unicode
  // white space, here U+3000 and U+00A0. The time may carry a plus sign but must fit 64 unsigned
  // bits, so 18446744073709551616, which is 2^64, gives None.
  const Case cases[] = {
      {"shown 1000 1.0.1", t + 600, RestartMark::Shown},
      {"hidden 1000 1.0.1", t + 600, RestartMark::Hidden},
      {"shown 1000 1.0.1", t + 601, RestartMark::None},
      {"shown 1000 1.0.1", t - 500, RestartMark::Shown},  // clock set back: age 0
      {"shown 1000 1.0.0", t, RestartMark::None},
      {"  shown \t 1000   1.0.1\n", t, RestartMark::Shown},
      {"shown\u30001000\u00a01.0.1", t, RestartMark::Shown},
      {"Shown 1000 1.0.1", t, RestartMark::None},
      {"HIDDEN 1000 1.0.1", t, RestartMark::None},
      {"visible 1000 1.0.1", t, RestartMark::None},
      {"shown +1000 1.0.1", t, RestartMark::Shown},
      {"shown -1000 1.0.1", t, RestartMark::None},
      {"shown 1000.0 1.0.1", t, RestartMark::None},
      {"shown 0x3e8 1.0.1", t, RestartMark::None},
      {"shown + 1.0.1", t, RestartMark::None},
      {"shown 18446744073709551616 1.0.1", t, RestartMark::None},
      {"shown 1000 1.0.1 beta", t, RestartMark::None},
      {"shown 1000", t, RestartMark::None},
      {"", t, RestartMark::None},
      {"shown 1000 1.0.1\xff", t, RestartMark::None},
      {"shown \xc3 1000 1.0.1", t, RestartMark::None},
  };
  talvio::test::TempDir dir;
  fs::path mark = dir.path() / "restart-mark";
  for (const auto& c : cases) {
    talvio::test::spit(mark, c.content);
    EXPECT_EQ(talvio::take_restart_mark(mark, c.now, "1.0.1"), c.expected) << c.content;
    EXPECT_FALSE(fs::exists(mark)) << c.content;  // used up whatever it held
  }
  // A time of u64 max is valid and young.
  talvio::test::spit(mark, "hidden 18446744073709551615 1.0.1");
  // With now at 1000, a bare unsigned subtraction would wrap to an age of 1001 and refuse this
  // mark, so a time ahead of the clock has to count as age 0.
  EXPECT_EQ(talvio::take_restart_mark(mark, t, "1.0.1"), RestartMark::Hidden);
}

TEST(RestartMark, MissingOrUnreadable) {
  talvio::test::TempDir dir;
  EXPECT_EQ(talvio::take_restart_mark(dir.path() / "restart-mark", 1, "1.0.1"), RestartMark::None);
  // A mark that is already absent counts as removed; only one that stays behind, like the folder
  // below, gives false.
  EXPECT_TRUE(talvio::remove_restart_mark(dir.path() / "restart-mark"));
  // A folder in its place cannot be read and is left alone.
  fs::create_directories(dir.path() / "restart-mark");
  EXPECT_EQ(talvio::take_restart_mark(dir.path() / "restart-mark", 1, "1.0.1"), RestartMark::None);
  EXPECT_TRUE(fs::is_directory(dir.path() / "restart-mark"));
  EXPECT_FALSE(talvio::remove_restart_mark(dir.path() / "restart-mark"));
}

// Too large to be a mark (a sparse terabyte) or no regular file: no mark,
// nothing is read whole, and it is removed like any invalid mark.
TEST(RestartMark, AHugeMarkOrAFifoIsRemovedUnread) {
  for (const bool fifo : {false, true}) {
    SCOPED_TRACE(fifo ? "fifo" : "1 TB sparse file");
    talvio::test::TempDir dir;
    const fs::path mark = dir.path() / "restart-mark";
    if (fifo) {
      // A plain blocking open of a FIFO without a writer would hang the test.
      ASSERT_EQ(::mkfifo(mark.c_str(), 0600), 0);
    } else {
      talvio::test::spit(mark, "shown 1000 1.0.1");
      // Growing the file keeps its valid opening text, so the size has to be what makes the answer
      // None.
      fs::resize_file(mark, std::uintmax_t(1) << 40);
    }
    EXPECT_EQ(talvio::take_restart_mark(mark, 1000, "1.0.1"), RestartMark::None);
    EXPECT_FALSE(fs::exists(fs::symlink_status(mark)));
  }
}

TEST(RestartMark, RoundTrip) {
  talvio::test::TempDir dir;
  fs::path mark = dir.path() / "d" / "restart-mark";
  ASSERT_TRUE(talvio::write_restart_mark(mark, true, 50, "2.0.0"));
  ASSERT_TRUE(talvio::write_restart_mark(mark, false, 60, "2.0.0"));  // replaces
  EXPECT_EQ(talvio::take_restart_mark(mark, 70, "2.0.0"), RestartMark::Shown);
  EXPECT_EQ(talvio::take_restart_mark(mark, 70, "2.0.0"), RestartMark::None);
}
