// The feeding side of a live transcription without a network: sample
// conversion, resampling on the way into the queue, what finishing sends,
// and the finish limit.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "audio/fake_audio_host.hpp"
#include "dictation/live.hpp"
#include "support.hpp"

namespace talvio {
namespace {

using namespace std::chrono_literals;
using dictation_test::run_task;

// A feed whose queue the test reads itself.
struct Probe {
  // The same mailbox is given to the sender and the state, and the probe keeps its own pointer. It
  // can thus still be read after the feed has been moved away or closed.
  std::shared_ptr<Mailbox<LiveInput>> inbox = Mailbox<LiveInput>::create();
  std::shared_ptr<LiveTask::State> state = std::make_shared<LiveTask::State>();
  LiveFeed feed;

  // Builds the task around a bare state with no transcription running behind it. Nothing else
  // takes from the queue, and a test that needs a result pushes it into the state itself.
  Probe() {
    state->inbox = inbox;
    feed.sender = std::make_unique<LiveAudioSender>(inbox);
    feed.task = std::make_shared<LiveTask>(state);
  }

  // What was queued so far: the sizes of the blocks, -1 for the end.
  std::vector<long> queued(std::vector<std::int16_t>* samples = nullptr) {
    Runtime runtime{1, 1};
    auto drain = [this, samples]() -> awaitable<std::vector<long>> {
      std::vector<long> out;
      while (true) {
        // A wait of 0 ms makes the pop fail as soon as the queue is empty, which ends the loop.
        // Items are removed as they are read, so a second call reports only what was queued since.
        auto got = co_await inbox->pop(0ms);
        if (!got.ok()) co_return out;
        if (auto* block = std::get_if<AudioBlock>(&got->what)) {
          out.push_back(static_cast<long>(block->size()));
          if (samples) samples->insert(samples->end(), block->begin(), block->end());
        } else if (std::holds_alternative<LiveInput::AudioEnded>(got->what)) {
          out.push_back(-1);
        }
      }
    };
    // The coroutine reaches its captures through the drain object, so that object has to live
    // until the run is over. Running it to the end here ensures this.
    return run_task(runtime, drain());
  }
};

TEST(LiveFeed, SamplesAreClampedScaledAndCutTowardZero) {
  struct Case {
    float in;
    std::int16_t out;
  };
  // After the limit to -1..1 and the scaling by 32767 the fraction is dropped: 0.5 gives 16383.5
  // and so 16383, where the WAV writer gives 16384. NaN becomes 0.
  const Case cases[] = {{1.0f, 32767},  {-1.0f, -32767}, {0.5f, 16383},
                        {2.0f, 32767},  {-7.0f, -32767}, {std::numeric_limits<float>::quiet_NaN(), 0},
                        {-0.5f, -16383}, {1e-6f, 0},     {std::numeric_limits<float>::infinity(), 32767}};
  for (const auto& c : cases) EXPECT_EQ(live_sample(c.in), c.out) << c.in;
}

TEST(LiveFeed, ResamplerIsMadeOnTheFirstNonEmptyBlockAndKept) {
  Probe at48;
  // An empty block must not fix the rate, since the resampler made for the first block with
  // samples is kept for the whole feed.
  live_feed(at48.feed, {}, 48000);
  EXPECT_FALSE(at48.feed.resampler.has_value());
  std::vector<float> second(4800, 0.25f);
  live_feed(at48.feed, second, 48000);
  ASSERT_TRUE(at48.feed.resampler.has_value());
  EXPECT_TRUE(at48.feed.resampler->active);
  // A later rate does not replace the resampler.
  live_feed(at48.feed, second, 16000);
  EXPECT_TRUE(at48.feed.resampler->active);
  std::vector<std::int16_t> samples;
  auto blocks = at48.queued(&samples);
  ASSERT_FALSE(blocks.empty());
  long total = 0;
  for (long b : blocks) total += b;
  // 9,600 input samples at a third of the rate, less the resampler's
  // look-ahead, which the flush gives at the end.
  EXPECT_LE(total, 3200);
  EXPECT_GT(total, 3100);

  Probe at16;
  std::vector<float> same{0.5f, -0.5f, 1.0f};
  live_feed(at16.feed, same, 16000);
  // At 16 kHz a resampler is still made but stays inactive, so the three samples arrive as one
  // block, changed only by the conversion to 16 bits.
  EXPECT_FALSE(at16.feed.resampler->active);
  std::vector<std::int16_t> passed;
  EXPECT_EQ(at16.queued(&passed), (std::vector<long>{3}));
  EXPECT_EQ(passed, (std::vector<std::int16_t>{16383, -16383, 32767}));
}

TEST(LiveFeed, SamplesSinceCopiesTheNewPartOnly) {
  FakeAudioHost host;
  FakeDeviceSpec spec;
  spec.id = "fake:mic";
  spec.name = "Mic";
  spec.buffers.push_back(FakeBuffer::of(10ms, SampleFormat::F32, std::vector<float>(100, 0.5f)));
  host.set_default(host.add(spec));
  auto capture = start_capture(host, std::nullopt, nullptr);
  ASSERT_TRUE(capture.ok());
  // The capture has to hold all 100 samples before they are counted; without the wait the sizes
  // below would depend on timing.
  host.wait_delivered();
  EXPECT_EQ(samples_since(capture.value(), 0).size(), 100u);
  EXPECT_EQ(samples_since(capture.value(), 60).size(), 40u);
  EXPECT_TRUE(samples_since(capture.value(), 100).empty());
  // A start beyond the end gives nothing instead of wrapping around in the subtraction, and an
  // empty handle counts as having no samples.
  EXPECT_TRUE(samples_since(capture.value(), 5000).empty());
  EXPECT_TRUE(samples_since(CaptureHandle(), 0).empty());
}

TEST(LiveFinish, SendsTheRestThenEndsTheAudioAndGivesTheTasksResult) {
  Probe probe;
  std::vector<float> block(4800, 0.1f);
  live_feed(probe.feed, block, 48000);
  // No task is running, so the result is put in place beforehand; otherwise finishing would wait
  // until its limit and fail.
  probe.state->result->push(LiveResult(std::string("final")));
  Runtime runtime{1, 1};
  auto finishing = live_finish(std::move(probe.feed), 1s);
  auto result = run_task(runtime, std::move(finishing));
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result.value(), "final");
  auto blocks = probe.queued();
  // The pushed block, the flushed rest, and the end of the audio.
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_EQ(blocks.back(), -1);
  // 4,800 samples at 48 kHz make exactly 1,600 at 16 kHz. The sum holds only if the flush hands
  // out what the resampler kept back from the first block.
  EXPECT_EQ(blocks[0] + blocks[1], 1600);
}

// Without a first block there is no resampler and so nothing to flush; just the end mark is sent.
// An empty final text is still a success.
TEST(LiveFinish, FeedThatNeverGotABlockOnlyEndsTheAudio) {
  Probe probe;
  probe.state->result->push(LiveResult(std::string()));
  Runtime runtime{1, 1};
  auto finishing = live_finish(std::move(probe.feed), 1s);
  EXPECT_TRUE(run_task(runtime, std::move(finishing)).ok());
  EXPECT_EQ(probe.queued(), (std::vector<long>{-1}));
}

TEST(LiveFinish, TaskThatDoesNotEndInTimeIsCancelled) {
  Probe probe;
  Runtime runtime{1, 1};
  // No result was pushed, so the 50 ms run out. The caller gets a timeout error, and the task is
  // told to stop instead of being left running.
  auto finishing = live_finish(std::move(probe.feed), 50ms);
  auto result = run_task(runtime, std::move(finishing));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), ProviderError::timeout());
  EXPECT_TRUE(probe.state->cancelled);
}

// The state stays readable through the probe after the feed has let go of its sender and task,
// which is how the cancel flag can be checked.
TEST(LiveClose, CancelsTheTaskAndReleasesTheFeed) {
  Probe probe;
  live_close(probe.feed);
  EXPECT_TRUE(probe.state->cancelled);
  EXPECT_EQ(probe.feed.sender, nullptr);
  EXPECT_EQ(probe.feed.task, nullptr);
}

}  // namespace
}  // namespace talvio
