// Capture through the scripted device layer: folding, levels and their
// timing, device choice, and the failures of opening.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <future>
#include <mutex>
#include <vector>

#include <nlohmann/json.hpp>

#include "audio/capture.hpp"
#include "audio/fake_audio_host.hpp"

namespace talvio {
namespace {

using namespace std::chrono_literals;
using K = AudioHostError::Kind;

// Wraps a vector as one SampleBlock and folds it. The block carries only a format tag, a pointer
// and a count, so T has to be the element type that `f` stands for. The count is of single samples
// over all channels, not of frames or bytes.
template <class T>
std::vector<float> fold(SampleFormat f, const std::vector<T>& v, unsigned channels) {
  return fold_to_mono(SampleBlock{f, v.data(), v.size()}, channels);
}

// Results are compared with exact equality, so the expected values are written as the same float
// arithmetic the fold has to perform.
TEST(FoldToMono, FormatsAndFrames) {
  // Five samples in two channels make two full frames and a last one with a single sample. That
  // sample is divided by the one value present, not by the channel count: 100 gives 100/32768, not
  // half of it. The second frame is (16384 + 16384) / 32768 / 2 = 0.5.
  EXPECT_EQ(fold(SampleFormat::I16, std::vector<std::int16_t>{32767, -32768, 16384, 16384, 100}, 2),
            (std::vector<float>{(32767.0f - 32768.0f) / 32768.0f / 2.0f, 0.5f, 100.0f / 32768.0f}));
  // Unsigned formats have their silence in the middle of the range: for U8, 128 is subtracted and
  // the result divided by 128, so 0 gives -1 and 255 gives 127/128, just short of 1.
  EXPECT_EQ(fold(SampleFormat::U8, std::vector<std::uint8_t>{128, 0, 255}, 1),
            (std::vector<float>{0.0f, -1.0f, 127.0f / 128.0f}));
  EXPECT_EQ(fold(SampleFormat::U16, std::vector<std::uint16_t>{32768, 0}, 1),
            (std::vector<float>{0.0f, -1.0f}));
  // As a float, 2147483647 rounds to 2147483648, so the last expected value is exactly 1.0.
  EXPECT_EQ(fold(SampleFormat::U32, std::vector<std::uint32_t>{2147483648u, 0u, 4294967295u}, 1),
            (std::vector<float>{0.0f, -1.0f, 2147483647.0f / 2147483648.0f}));
  EXPECT_EQ(fold(SampleFormat::I8, std::vector<std::int8_t>{-128, 64}, 1),
            (std::vector<float>{-1.0f, 0.5f}));
  EXPECT_EQ(fold(SampleFormat::I32, std::vector<std::int32_t>{INT32_MIN, 1 << 30}, 1),
            (std::vector<float>{-1.0f, 0.5f}));
  EXPECT_EQ(fold(SampleFormat::F64, std::vector<double>{0.1}, 1), (std::vector<float>{0.1f}));
  // Six samples in three channels are two frames, with sums of 2.0 and 1.0, each divided by 3.
  EXPECT_EQ(fold(SampleFormat::F32, std::vector<float>{0.25f, 0.75f, 1.0f, 0.0f, 0.5f, 0.5f}, 3),
            (std::vector<float>{(0.25f + 0.75f + 1.0f) / 3.0f, (0.0f + 0.5f + 0.5f) / 3.0f}));
  EXPECT_TRUE(fold(SampleFormat::F32, std::vector<float>{}, 2).empty());
  // 0 channels counts as mono.
  EXPECT_EQ(fold(SampleFormat::F32, std::vector<float>{0.5f, 0.25f}, 0), (std::vector<float>{0.5f, 0.25f}));
}

// The level maps -60 dB to 0 and full scale to 1, clamped at both ends. An amplitude of 0.1 is -20
// dB, so (-20 + 60) / 60 = 0.6667; 0.0001 is -80 dB and clamps to 0. Empty and all-zero blocks
// must give 0 too, although the logarithm of zero is not finite.
TEST(BlockLevel, Decibels) {
  EXPECT_EQ(block_level({}), 0.0f);
  EXPECT_EQ(block_level(std::vector<float>(64, 0.0f)), 0.0f);
  EXPECT_EQ(block_level(std::vector<float>(64, 1.0f)), 1.0f);
  EXPECT_EQ(block_level(std::vector<float>(64, 0.0001f)), 0.0f);
  EXPECT_NEAR(block_level(std::vector<float>(64, 0.1f)), 0.6667f, 0.00005f);
  // NaN is passed on rather than clamped, so whoever keeps a running maximum has to cope with it;
  // infinity clamps to 1.
  EXPECT_TRUE(std::isnan(block_level({0.5f, std::nanf("")})));
  EXPECT_EQ(block_level({0.5f, INFINITY}), 1.0f);
}

// A constant block whose level is `level`.
std::vector<float> block_of_level(float level) {
  // The inverse of the level scale: level 0.5 is -30 dB, an amplitude of 10^(-1.5), about 0.0316.
  // It holds for levels above 0 up to 1, where nothing is clamped.
  return std::vector<float>(160, std::pow(10.0f, (level * 60.0f - 60.0f) / 20.0f));
}

// Time is passed into on_data, so the test sets the clock itself and needs no sleeping. Blocks
// between reports only raise the peak; the first block at least 50 ms after the last report sends
// the peak and starts again from 0.
TEST(CaptureCallback, ReportsTheLoudestBlockAtMostEvery50ms) {
  std::vector<float> reports;
  CaptureCallbackState st;
  st.on_level = [&](float l) { reports.push_back(l); };
  const auto t0 = std::chrono::steady_clock::time_point{} + 1s;
  st.last_report = t0;
  st.buffer = std::make_shared<SampleBuffer>();
  auto feed = [&](float level, std::chrono::milliseconds at) {
    const auto b = block_of_level(level);
    st.on_data(SampleBlock{SampleFormat::F32, b.data(), b.size()}, t0 + at);
  };
  feed(0.3f, 20ms);
  feed(0.5f, 40ms);
  EXPECT_TRUE(reports.empty());
  // 60 ms after the last report one is due. It carries 0.5, the loudest block since then, not the
  // 0.2 of the block that triggers it.
  feed(0.2f, 60ms);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_NEAR(reports[0], 0.5f, 1e-4f);
  EXPECT_EQ(st.peak, 0.0f);
  // A NaN level leaves the peak alone; the next report carries 0.4.
  const std::vector<float> nan_block{std::nanf("")};
  st.on_data(SampleBlock{SampleFormat::F32, nan_block.data(), 1}, t0 + 70ms);
  // The last report was at 60 ms, so 109 ms is 49 ms later and too early, while 110 ms is exactly
  // 50 ms later and enough.
  feed(0.4f, 109ms);
  EXPECT_EQ(reports.size(), 1u);
  feed(0.1f, 110ms);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_NEAR(reports[1], 0.4f, 1e-4f);
  // Limiting the reports must not limit the recording: all five blocks of 160 samples and the
  // single NaN sample are kept.
  EXPECT_EQ(st.buffer->samples.size(), 5u * 160u + 1u);
}

TEST(CaptureCallback, ReusesItsFoldAndGrowsTheRecordingInLargeSteps) {
  CaptureCallbackState st;
  st.buffer = std::make_shared<SampleBuffer>();
  st.channels = 2;
  st.reserve_step = 16000 * 60;
  const std::vector<float> long_block(640, 0.25f);
  const std::vector<float> short_block{0.5f, 0.0f, 1.0f, 1.0f};
  const auto t0 = std::chrono::steady_clock::time_point{};
  // 640 stereo samples fold to 320 mono ones, at indexes 0 to 319.
  st.on_data(SampleBlock{SampleFormat::F32, long_block.data(), long_block.size()}, t0);
  const std::size_t first_capacity = st.buffer->samples.capacity();
  EXPECT_GE(first_capacity, st.reserve_step);
  // A shorter block after a longer one appends only its own frames.
  st.on_data(SampleBlock{SampleFormat::F32, short_block.data(), short_block.size()}, t0);
  // Four stereo samples add two frames, (0.5 + 0.0) / 2 = 0.25 and 1.0, making 322. If the
  // leftovers of the longer fold were appended as well, the size would be larger.
  ASSERT_EQ(st.buffer->samples.size(), 322u);
  EXPECT_EQ(st.buffer->samples[319], 0.25f);
  EXPECT_EQ(st.buffer->samples[320], 0.25f);
  EXPECT_EQ(st.buffer->samples[321], 1.0f);
  EXPECT_EQ(st.buffer->samples.capacity(), first_capacity);
  // Past the first step the buffer grows again and keeps what it held.
  std::vector<float> more(2 * (first_capacity - 322 + 1), 0.125f);
  // The block holds capacity - 321 frames; with the 322 already there that is exactly one sample
  // more than fits, which forces a single growth.
  st.on_data(SampleBlock{SampleFormat::F32, more.data(), more.size()}, t0);
  EXPECT_EQ(st.buffer->samples.size(), first_capacity + 1);
  // Growth is by at least half of the old capacity, so a long recording is not reallocated and
  // copied for each new block.
  EXPECT_GE(st.buffer->samples.capacity(), first_capacity + first_capacity / 2);
  EXPECT_EQ(st.buffer->samples[321], 1.0f);
  EXPECT_EQ(st.buffer->samples.back(), 0.125f);
}

// A device that works unless the caller changes it: mono, 16 kHz, F32, with no buffers to deliver.
// The config lists channels, rate and format in that order.
FakeDeviceSpec mic(std::string id, std::string name, std::vector<FakeBuffer> buffers = {},
                   InputConfig config = {1, 16000, SampleFormat::F32}) {
  FakeDeviceSpec spec;
  spec.id = std::move(id);
  spec.name = std::move(name);
  spec.config = config;
  spec.buffers = std::move(buffers);
  return spec;
}

TEST(Capture, RecordsStereoI16AsMonoWithLevels) {
  FakeAudioHost host;
  const auto buf = FakeBuffer::of(10ms, SampleFormat::I16,
                                  std::vector<std::int16_t>{32767, -32768, 16384, 16384, 100});
  auto later = FakeBuffer::of(60ms, SampleFormat::I16, std::vector<std::int16_t>{16384, 16384});
  host.set_default(host.add(mic("m", "Mic", {buf, later}, {2, 44100, SampleFormat::I16})));
  // The level callback is run by the capture side, not by this test's own code, so the vector is
  // guarded while the recording goes on.
  std::mutex m;
  std::vector<float> levels;
  auto handle = start_capture(host, std::nullopt, [&](float l) {
    std::lock_guard lock(m);
    levels.push_back(l);
  });
  ASSERT_TRUE(handle.ok()) << handle.error().message();
  EXPECT_EQ(handle->sample_rate(), 44100u);
  // A stop before the scripted buffers have arrived could cut the recording short, so the test
  // waits for them first.
  host.wait_delivered();
  auto clip = stop_capture(std::move(handle).value());
  ASSERT_TRUE(clip.ok());
  EXPECT_EQ(clip->rate, 44100u);
  EXPECT_EQ(clip->samples, (std::vector<float>{-1.0f / 65536.0f, 0.5f, 100.0f / 32768.0f, 0.5f}));
  // Read without the lock, which relies on no callback coming once stop_capture has returned.
  EXPECT_EQ(levels.size(), 1u);  // only the buffer at 60 ms reports
  EXPECT_EQ(host.open_streams(), 0);
  EXPECT_EQ(host.last_stream_config()->channels, 2u);
  EXPECT_EQ(host.last_builder_thread(), "talvio-capture");
}

// A recording without samples is a success, not an error, and still tells the device's rate.
TEST(Capture, StopRightAfterStartGivesAnEmptyRecording) {
  FakeAudioHost host;
  host.set_default(host.add(mic("m", "Mic", {}, {1, 48000, SampleFormat::F32})));
  auto handle = start_capture(host, std::nullopt, nullptr);
  ASSERT_TRUE(handle.ok());
  auto clip = stop_capture(std::move(handle).value());
  ASSERT_TRUE(clip.ok());
  EXPECT_TRUE(clip->samples.empty());
  EXPECT_EQ(clip->rate, 48000u);
}

TEST(Capture, ChoosesTheDeviceByIdElseTheDefault) {
  FakeAudioHost host;
  const auto one = FakeBuffer::of(0ms, SampleFormat::F32, std::vector<float>{0.25f});
  FakeDeviceSpec unnamed = mic("x", "X");
  unnamed.id.reset();  // an unreadable id never matches
  host.add(unnamed);
  host.set_default(host.add(mic("default", "Default", {one}, {1, 16000, SampleFormat::F32})));
  host.add(mic("usb", "USB", {one}, {1, 22050, SampleFormat::F32}));
  // The rate shows which device was opened: 22050 is the USB one, 16000 the default.
  struct Case {
    std::optional<std::string> id;
    std::uint32_t rate;
  };
  for (const Case& c : {Case{"usb", 22050}, Case{"gone", 16000}, Case{std::nullopt, 16000},
                        Case{"", 16000}}) {
    // The handle is dropped at the end of each round, which stops its stream before the next
    // device is opened.
    auto h = start_capture(host, c.id, nullptr);
    ASSERT_TRUE(h.ok());
    EXPECT_EQ(h->sample_rate(), c.rate) << c.id.value_or("(none)");
  }
  // Listing failures while looking for the id count as an empty list.
  host.fail_listing(AudioHostError{K::Other, std::nullopt});
  // The USB device is still there with its 22050 Hz, but it cannot be found without a listing, so
  // the default's 16000 Hz is expected.
  auto h = start_capture(host, std::string("usb"), nullptr);
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(h->sample_rate(), 16000u);
}

// Each case breaks one stage of opening and checks both the message and the code. An error without
// text of its own gets the standard text of its kind, as in "kind text"; the busy message leaves
// out the host's text "x".
TEST(Capture, OpeningFailures) {
  struct Case {
    const char* name;
    FakeDeviceSpec spec;
    bool has_default;
    std::string message;
    std::string code;
  };
  // Starts from a working microphone and changes one thing, so a case can fail for that reason
  // alone.
  auto with = [](auto change) {
    FakeDeviceSpec s = mic("m", "Mic");
    change(s);
    return s;
  };
  const Case cases[] = {
      {"no default", mic("m", "Mic"), false, "no microphone was found", "noDevice"},
      {"i24", with([](auto& s) { s.config.format = SampleFormat::I24; }), true,
       "the microphone failed: the sample format i24 is not supported", "device"},
      {"u64", with([](auto& s) { s.config.format = SampleFormat::U64; }), true,
       "the microphone failed: the sample format u64 is not supported", "device"},
      {"not input", with([](auto& s) { s.input = false; }), true,
       "the microphone failed: Device does not support input", "device"},
      {"busy", with([](auto& s) { s.build_error = AudioHostError{K::DeviceBusy, "x"}; }), true,
       "the microphone is in use by another app", "busy"},
      {"gone", with([](auto& s) { s.config_error = AudioHostError{K::DeviceNotAvailable, std::nullopt}; }),
       true, "the chosen microphone is not connected", "deviceGone"},
      {"denied", with([](auto& s) { s.play_error = AudioHostError{K::PermissionDenied, std::nullopt}; }),
       true, "access to the microphone was refused", "permissionDenied"},
      {"kind text", with([](auto& s) { s.build_error = AudioHostError{K::UnsupportedConfiguration, std::nullopt}; }),
       true, "the microphone failed: The requested stream configuration is not supported by the device.",
       "device"},
  };
  for (const auto& c : cases) {
    FakeAudioHost host;
    const auto at = host.add(c.spec);
    if (c.has_default) host.set_default(at);
    // An id that matches nothing falls back to the default device.
    auto h = start_capture(host, std::string("unplugged"), nullptr);
    ASSERT_FALSE(h.ok()) << c.name;
    EXPECT_EQ(h.error().message(), c.message) << c.name;
    EXPECT_EQ(h.error().code(), c.code) << c.name;
    // This matters most for "denied", where it is playing that fails and not building: the stream
    // must not stay open.
    EXPECT_EQ(host.open_streams(), 0) << c.name;  // nothing left running
  }
}

TEST(Capture, StopTwiceAndDrop) {
  FakeAudioHost host;
  host.set_default(host.add(mic("m", "Mic")));
  {
    auto h = start_capture(host, std::nullopt, nullptr);
    ASSERT_TRUE(h.ok());
    EXPECT_EQ(host.open_streams(), 1);
  }  // dropped: stops and joins
  EXPECT_EQ(host.open_streams(), 0);
  // A default-made handle holds no recording, just like one already stopped; stopping it must give
  // an error.
  auto stopped = stop_capture(CaptureHandle{});
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error().message(), "the microphone failed: the recording was already stopped");
}

TEST(Capture, ErrorsWhileRunningKeepRecording) {
  FakeAudioHost host;
  auto b1 = FakeBuffer::of(0ms, SampleFormat::F32, std::vector<float>{0.1f});
  auto b2 = FakeBuffer::of(5ms, SampleFormat::F32, std::vector<float>{0.2f});
  // The error comes just before the buffer and is not marked as a lost stream, so the same stream
  // goes on and 0.2 is still recorded.
  b2.error_before = AudioHostError{K::BufferXrun, std::nullopt};
  host.set_default(host.add(mic("m", "Mic", {b1, b2})));
  auto h = start_capture(host, std::nullopt, nullptr);
  ASSERT_TRUE(h.ok());
  host.wait_delivered();
  auto clip = stop_capture(std::move(h).value());
  ASSERT_TRUE(clip.ok());
  EXPECT_EQ(clip->samples, (std::vector<float>{0.1f, 0.2f}));
}

// The stream is lost after its first buffer (the device or the sound server
// went away): opened again, the recording goes on in the same samples; not
// opened again, it ends by itself, keeps what it has and says so once.
TEST(Capture, ALostStreamIsOpenedAgainOrTheRecordingEndsSayingSo) {
  struct Case {
    const char* what;
    bool comes_back;
    std::vector<float> kept;
  };
  // The 0.2 is missing from both results, because the stream is lost just before that buffer would
  // come.
  for (const Case& c : {Case{"it comes back", true, {0.1f, 0.3f, 0.4f}}, Case{"it does not", false, {0.1f}}}) {
    SCOPED_TRACE(c.what);
    FakeAudioHost host;
    host.set_reopen_limit(0ms);  // one try
    auto lost = FakeBuffer::of(5ms, SampleFormat::F32, std::vector<float>{0.2f});
    AudioHostError gone{K::HostNotAvailable, std::string("Connection terminated")};
    // This flag, not the error's kind, is what makes the capture open the stream again.
    gone.stream_lost = true;
    lost.error_before = gone;
    FakeDeviceSpec spec = mic("m", "Mic", {FakeBuffer::of(0ms, SampleFormat::F32, std::vector<float>{0.1f}), lost});
    if (c.comes_back) {
      spec.rebuilt_buffers = {FakeBuffer::of(0ms, SampleFormat::F32, std::vector<float>{0.3f, 0.4f})};
    } else {
      spec.rebuild_error = AudioHostError{K::DeviceNotAvailable, std::nullopt};
    }
    host.set_default(host.add(spec));
    std::promise<CaptureError> ended;
    std::atomic<int> endings{0};
    ::testing::internal::CaptureStderr();
    // Setting a promise twice throws, so only the first call sets it; the counter still shows any
    // further call to the check below.
    auto h = start_capture(host, std::nullopt, nullptr, [&](const CaptureError& e) {
      if (endings++ == 0) ended.set_value(e);
    });
    ASSERT_TRUE(h.ok());
    if (c.comes_back) {
      host.wait_delivered(2);
    } else {
      auto why = ended.get_future();
      // The wait has a limit, so an ending that is never reported fails the test instead of
      // hanging it.
      ASSERT_EQ(why.wait_for(30s), std::future_status::ready);
      // The reason told is that of the failed reopening, not the "Connection terminated" that
      // began it; that text goes to stderr, checked below.
      EXPECT_EQ(why.get(), CaptureError::device_gone());
    }
    // Stopping still hands over the samples after the recording has ended by itself.
    auto clip = stop_capture(std::move(h).value());
    const std::string said = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(clip.ok());
    EXPECT_EQ(clip->samples, c.kept);
    EXPECT_EQ(clip->rate, 16000u);
    EXPECT_EQ(endings.load(), c.comes_back ? 0 : 1);
    EXPECT_NE(said.find("talvio: recording error: Connection terminated"), std::string::npos) << said;
    EXPECT_EQ(host.open_streams(), 0);
  }
}

TEST(Capture, AStopWhileALostStreamIsTriedAgainEndsTheRecording) {
  FakeAudioHost host;
  host.set_reopen_limit(1h);  // only the stop can end the tries
  auto lost = FakeBuffer::of(5ms, SampleFormat::F32, std::vector<float>{0.2f});
  AudioHostError gone{K::HostNotAvailable, std::string("Connection terminated")};
  gone.stream_lost = true;
  lost.error_before = gone;
  FakeDeviceSpec spec = mic("m", "Mic", {FakeBuffer::of(0ms, SampleFormat::F32, std::vector<float>{0.1f}), lost});
  spec.rebuild_error = AudioHostError{K::HostNotAvailable, std::string("Connection refused")};
  host.set_default(host.add(spec));
  bool ended = false;
  ::testing::internal::CaptureStderr();
  auto h = start_capture(host, std::nullopt, nullptr, [&](const CaptureError&) { ended = true; });
  ASSERT_TRUE(h.ok());
  // Without this wait the stop could come before the stream is lost, and the retrying would go
  // untested.
  host.wait_build_attempts(3);  // the first stream, and two tries again
  auto clip = stop_capture(std::move(h).value());
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(clip.ok());
  EXPECT_EQ(clip->samples, std::vector<float>{0.1f});
  // The ending callback is for recordings that end by themselves; one the caller stops must not
  // call it.
  EXPECT_FALSE(ended);
}

// The failure comes at the stop, after the samples were taken, so they and the rate must be
// available without a normal result from the thread.
TEST(Capture, AFailingThreadKeepsTheSamplesAlreadyRecorded) {
  FakeAudioHost host;
  FakeDeviceSpec spec = mic("m", "Mic", {FakeBuffer::of(0ms, SampleFormat::F32, std::vector<float>{0.5f, 0.25f})});
  spec.fail_on_stop = true;
  host.set_default(host.add(spec));
  auto h = start_capture(host, std::nullopt, nullptr);
  ASSERT_TRUE(h.ok());
  host.wait_delivered();
  auto clip = stop_capture(std::move(h).value());
  ASSERT_TRUE(clip.ok());
  EXPECT_EQ(clip->samples, (std::vector<float>{0.5f, 0.25f}));
  EXPECT_EQ(clip->rate, 16000u);
}

// start_capture waits to hear how the opening went; a thread that dies first must turn into an
// error, not an endless wait.
TEST(Capture, AThreadThatEndsBeforeReportingIsAnError) {
  FakeAudioHost host;
  FakeDeviceSpec spec = mic("m", "Mic");
  spec.fail_on_open = true;
  host.set_default(host.add(spec));
  auto h = start_capture(host, std::nullopt, nullptr);
  ASSERT_FALSE(h.ok());
  EXPECT_EQ(h.error().message(), "the microphone failed: the recording thread ended early");
  EXPECT_EQ(h.error().detail(), "the recording thread ended early");
}

// Outputs and devices with an unreadable id are left out, a missing name is replaced by the id
// ("b"), and two devices of the same name both stay, in the host's order.
TEST(ListInputDevices, DefaultMarkedInputsOnly) {
  FakeAudioHost host;
  host.add(mic("a", "Alpha"));
  FakeDeviceSpec out = mic("speaker", "Speaker");
  out.input = false;
  host.add(out);
  FakeDeviceSpec no_id = mic("", "");
  no_id.id.reset();
  host.add(no_id);
  FakeDeviceSpec no_name = mic("b", "");
  no_name.name.reset();
  host.set_default(host.add(no_name));
  host.add(mic("c", "Alpha"));
  auto list = list_input_devices(host);
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(*list, (std::vector<InputDevice>{{"a", "Alpha", false}, {"b", "b", true}, {"c", "Alpha", false}}));
  // The keys must keep this order; a plain nlohmann::json object would sort them and put isDefault
  // before name.
  EXPECT_EQ(input_device_to_json((*list)[1]).dump(), R"({"id":"b","name":"b","isDefault":true})");

  // Having no default device is no failure: the list is still given, with nothing marked.
  host.set_default(std::nullopt);
  auto none = list_input_devices(host);
  ASSERT_TRUE(none.ok());
  for (const auto& d : *none) EXPECT_FALSE(d.is_default);

  // Here a failed listing is returned as an error, unlike in start_capture, which goes on with the
  // default device.
  host.fail_listing(AudioHostError{K::HostNotAvailable, std::nullopt});
  auto failed = list_input_devices(host);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().code(), std::string("device"));
  EXPECT_EQ(failed.error().detail(),
            "The requested audio host is not available. The subsystem or daemon may not be installed or running.");
}

}  // namespace
}  // namespace talvio
