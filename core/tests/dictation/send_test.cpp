// Sending a recording: the consent table for pending and kept recordings,
// and where a recording is after every failure.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "support.hpp"

namespace talvio::dictation_test {
namespace {

using testing::FakeReply;

TEST(PendingRegistry, IdsCountFromOneAndAreNeverReused) {
  DictationFixture f;
  EXPECT_EQ(f.dictation->add_pending(wav_of_seconds(1), 1), 1u);
  EXPECT_EQ(f.dictation->add_pending(wav_of_seconds(1), 1), 2u);
  f.dictation->discard_pending(2);
  f.dictation->discard_pending(99);  // unknown: nothing happens
  EXPECT_EQ(f.dictation->add_pending(wav_of_seconds(1), 1), 3u);
  EXPECT_EQ(f.dictation->pending_count(), 2u);
  EXPECT_EQ(f.dictation->pending_seconds(3), 1.0);
  EXPECT_FALSE(f.dictation->pending_seconds(2));
}

// The encoding of a stopped recording throws: it is held all the same, at
// the rate it was captured at, and a send converts it.
TEST(PendingRegistry, AThrowingEncoderStillHoldsTheRecording) {
  DictationFixture f;
  f.give_key(KeyGroup::Mistral);
  f.server.on("POST", "/v1/audio/transcriptions", FakeReply::json(R"({"text":"held anyway"})"));
  const AudioClip clip{std::vector<float>(48000, 0.05f), 48000};
  ::testing::internal::CaptureStderr();
  const auto id = f.dictation->add_recording(clip, 1.0, [](const AudioClip&) -> std::string { throw std::bad_alloc(); });
  const std::string logged = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(logged.find("talvio: the recording is held at 48000 Hz"), std::string::npos) << logged;
  auto held = f.dictation->held_recording(id);
  ASSERT_TRUE(held);
  auto read = read_wav(*held->wav);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->rate, 48000u);
  EXPECT_EQ(read->samples.size(), 48000u);
  auto sent = f.send(pending(id), true);
  ASSERT_TRUE(sent.ok()) << sent.error().message();
  EXPECT_EQ(sent->text, "held anyway");
}

TEST(SendPending, ShortRecordingIsDroppedWhateverTheConsent) {
  for (std::optional<bool> consent : {std::optional<bool>(), std::optional<bool>(false), std::optional<bool>(true)}) {
    DictationFixture f;
    auto id = f.dictation->add_pending(wav_of_seconds(0.25), 0.25);
    auto sent = f.send(pending(id), consent);
    ASSERT_FALSE(sent.ok());
    EXPECT_EQ(sent.error().kind, DictationError::Kind::Empty);
    EXPECT_EQ(f.dictation->pending_count(), 0u);
    EXPECT_TRUE(f.kept().empty());
    EXPECT_EQ(f.server.request_count(), 0u);
  }
  DictationFixture f;
  auto id = f.dictation->add_pending(wav_of_seconds(0.3), 0.3);
  auto sent = f.send(pending(id), std::nullopt);
  ASSERT_TRUE(sent.ok());
  EXPECT_EQ(sent->kind, DictationOutcome::Kind::NeedsConsent);
}

TEST(SendPending, NotAskedAsksAndKeepsTheRecordingPending) {
  DictationFixture f;
  auto id = f.dictation->add_pending(wav_of_seconds(1), 1);
  auto sent = f.send(pending(id), std::nullopt);
  ASSERT_TRUE(sent.ok());
  EXPECT_EQ(sent->kind, DictationOutcome::Kind::NeedsConsent);
  EXPECT_TRUE(f.dictation->has_pending(id));

  for (std::optional<bool> consent : {std::optional<bool>(), std::optional<bool>(false), std::optional<bool>(true)}) {
    auto unknown = f.send(pending(42), consent);
    ASSERT_FALSE(unknown.ok());
    EXPECT_EQ(unknown.error().kind, DictationError::Kind::NoRecording);
    EXPECT_EQ(unknown.error().message(), "there is no recording 42");
  }
  EXPECT_EQ(f.server.request_count(), 0u);
}

TEST(SendPending, DeclinedKeepsItOnDisk) {
  DictationFixture f;
  auto id = f.dictation->add_pending(wav_of_seconds(2.5), 2.5);
  auto sent = f.send(pending(id), false, {}, 1700000123);
  ASSERT_TRUE(sent.ok()) << sent.error().message();
  ASSERT_EQ(sent->kind, DictationOutcome::Kind::Held);
  EXPECT_EQ(sent->recording.created_at, 1700000123u);
  EXPECT_EQ(sent->recording.seconds, 2.5);
  EXPECT_EQ(f.kept(), std::vector<UnsentRecording>{sent->recording});
  EXPECT_FALSE(f.dictation->has_pending(id));
  EXPECT_EQ(f.server.request_count(), 0u);

  auto again = f.send(pending(id), false);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().kind, DictationError::Kind::NoRecording);
}

// Declined, and the recording can be kept nowhere: it is held in memory as
// an end holds one, listed with the kept ones, and kept under that listing
// once room returns.
TEST(SendPending, DeclinedWithNowhereToKeepItIsHeldListed) {
  DictationFixture f;
  // No data key exists yet and none can be stored, so sealing fails.
  f.keys->inject(MemoryKeyStore::Failure::RefuseWrites);
  const std::string wav = wav_of_seconds(1);
  auto id = f.dictation->add_pending(wav, 1);
  ::testing::internal::CaptureStderr();
  auto sent = f.send(pending(id), false);
  ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error().kind, DictationError::Kind::Storage);
  EXPECT_FALSE(sent.error().inner);
  const auto listed = f.dictation->listed_held();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(f.dictation->held_listed_as(listed[0].id), id);
  auto back = f.dictation->held_recording(id);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back->wav, wav);

  f.keys->inject(MemoryKeyStore::Failure::None);
  EXPECT_EQ(f.dictation->keep_held(1700000500), 1u);
  EXPECT_EQ(f.kept(), listed);
  EXPECT_EQ(f.dictation->held_count(), 0u);
}

Dictation::Clock::time_point at_once() { return Dictation::Clock::now(); }

// A recording being sent or answered stays in the registry for a wind-up:
// claimed, it is the wind-up's, and the send that had it settles nothing
// and puts nothing back; one the send gave up on is pending again.
TEST(PendingRegistry, AWindUpClaimsPendingSendingAndAnsweredRecordings) {
  DictationFixture f;
  const auto waiting = f.dictation->add_pending(wav_of_seconds(1), 1);
  const auto sending = f.dictation->add_pending(wav_of_seconds(2), 2);
  const auto abandoned = f.dictation->add_pending(wav_of_seconds(3), 3);
  const auto answered = f.dictation->add_pending(wav_of_seconds(4), 4);
  ASSERT_TRUE(f.dictation->begin_sending(sending).ok());
  ASSERT_TRUE(f.dictation->begin_sending(abandoned).ok());
  ASSERT_TRUE(f.dictation->begin_sending(answered).ok());
  EXPECT_FALSE(f.dictation->begin_sending(sending).ok()) << "a recording was sent twice at once";
  EXPECT_FALSE(f.dictation->has_pending(sending));
  f.dictation->abandon_sending(abandoned);
  EXPECT_TRUE(f.dictation->has_pending(abandoned));
  EXPECT_TRUE(f.dictation->answer_sending(answered));
  EXPECT_FALSE(f.dictation->has_pending(answered));

  auto claimed = f.dictation->claim(std::nullopt, at_once(), 1700000000);
  ASSERT_EQ(claimed.size(), 4u);
  EXPECT_EQ(claimed[0].id, waiting);
  EXPECT_EQ(claimed[1].id, sending);
  EXPECT_EQ(claimed[1].recording.seconds, 2.0);
  EXPECT_EQ(claimed[3].id, answered);
  // Claimed, they stay until the end settles each; nobody else can.
  EXPECT_EQ(f.dictation->held_count(), 4u);
  EXPECT_EQ(f.dictation->pending_count(), 0u);
  EXPECT_FALSE(f.dictation->end_sending(sending));
  EXPECT_FALSE(f.dictation->answer_sending(sending));
  f.dictation->abandon_sending(sending);
  EXPECT_FALSE(f.dictation->confirm_answered(answered, kNoOwner)) << "a claimed recording was confirmed";
  EXPECT_FALSE(f.dictation->begin_sending(waiting).ok()) << "a claimed recording was sent";
  f.dictation->discard_pending(waiting);
  EXPECT_EQ(f.dictation->held_count(), 4u) << "a claimed recording was discarded";
  for (const auto& one : claimed) f.dictation->kept_claimed(one.id);
  EXPECT_EQ(f.dictation->held_count(), 0u);
}

// A send whose recording its page's end claims, held or kept: its upload is
// cancelled (the service sees the client hang up) and not repeated, and the
// send settles nothing: a held recording is the end's to keep, a kept file
// stays where it is.
TEST(PendingRegistry, AClaimedSendsTransferIsCancelled) {
  for (const bool kept : {false, true}) {
    SCOPED_TRACE(kept ? "a kept recording's send" : "a held recording's send");
    DictationFixture f;
    f.give_key(KeyGroup::Mistral);
    f.server.on("POST", kMistralPath, mistral_text("nobody reads this").after(std::chrono::minutes(10)));
    const auto id = f.dictation->add_pending(wav_of_seconds(1), 1, /*owner=*/1);
    SendSource source = pending(id);
    if (kept) {
      auto declined = f.send(pending(id), false);
      ASSERT_TRUE(declined.ok()) << declined.error().message();
      source = unsent_source(declined->recording.id);
    }
    // Asked by page 1, whose wind-up then claims it.
    auto sent = std::async(std::launch::async, [&f, source] {
      SendRequest request{source, {}, "en-US", "Speaker", 1700000000, true};
      request.owner = 1;
      return run_task(f.runtime, send_recording(f.runtime, *f.dictation, std::move(request)));
    });
    for (int i = 0; i < 6000 && f.server.request_count() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(f.server.request_count(), 1u);
    // Another page's wind-up leaves it alone.
    EXPECT_TRUE(f.dictation->claim(std::uint64_t{7}, at_once(), 1700000000).empty());
    EXPECT_EQ(f.server.hangups(), 0u) << "another page's wind-up stopped the upload";
    auto claimed = f.dictation->claim(std::uint64_t{1}, at_once(), 1700000000);
    EXPECT_EQ(claimed.size(), kept ? 0u : 1u);
    EXPECT_TRUE(f.server.wait_hangups(1, std::chrono::seconds(30))) << "the upload went on";
    ASSERT_EQ(sent.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_FALSE(sent.get().ok());
    EXPECT_EQ(f.server.request_count(), 1u) << "the cancelled upload was repeated";
    // The send settled nothing: what the end claimed is still the end's.
    EXPECT_EQ(f.dictation->held_count(), kept ? 0u : 1u);
    for (const auto& one : claimed) f.dictation->kept_claimed(one.id);
    EXPECT_EQ(f.dictation->held_count(), 0u);
    EXPECT_EQ(f.kept().size(), kept ? 1u : 0u);
  }
}

// An answered recording leaves only when its page confirms it; a page's
// wind-up claims its own page's recordings and those no page owns, never
// another page's; microphone recordings come first; scraps are dropped.
TEST(PendingRegistry, ClaimsByOwnerOrderAndConfirmation) {
  DictationFixture f;
  const auto file1 = f.dictation->add_pending(wav_of_seconds(1), 1, 1, RecordingOrigin::File);
  const AudioClip clip{std::vector<float>(16000, 0.05f), 16000};
  const auto mic1 = f.dictation->add_recording(clip, 1.0, encode_recording, 1);
  const auto scrap = f.dictation->add_recording(AudioClip{std::vector<float>(800, 0.0f), 16000}, 0.05,
                                                encode_recording, 1);
  const auto other = f.dictation->add_pending(wav_of_seconds(1), 1, 2, RecordingOrigin::Microphone);
  const auto confirmed = f.dictation->add_pending(wav_of_seconds(1), 1, 1, RecordingOrigin::Microphone);
  const auto orphan = f.dictation->add_pending(wav_of_seconds(1), 1, 1, RecordingOrigin::File);
  ASSERT_TRUE(f.dictation->begin_sending(confirmed).ok());
  ASSERT_TRUE(f.dictation->answer_sending(confirmed));
  EXPECT_FALSE(f.dictation->confirm_answered(confirmed, 2)) << "another page's draft confirmed it";
  EXPECT_TRUE(f.dictation->confirm_answered(confirmed, 1));
  EXPECT_FALSE(f.dictation->confirm_answered(confirmed, 1));

  auto first = f.dictation->claim(std::uint64_t{1}, at_once(), 1700000000);
  ASSERT_EQ(first.size(), 3u);
  EXPECT_EQ(first[0].id, mic1);
  EXPECT_EQ(first[0].origin, RecordingOrigin::Microphone);
  EXPECT_EQ(first[1].id, file1);
  EXPECT_EQ(first[2].id, orphan);
  EXPECT_FALSE(f.dictation->held_recording(scrap)) << "a scrap was kept";
  EXPECT_TRUE(f.dictation->has_pending(other)) << "a page's wind-up took another page's recording";

  // One that could not be kept is no page's, and listed with the kept
  // recordings until the next page's end tries again.
  f.dictation->kept_claimed(first[0].id);
  f.dictation->kept_claimed(first[1].id);
  f.dictation->hold_again(first[2].id);
  const auto listed = f.dictation->listed_held();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].created_at, 1700000000u);
  EXPECT_EQ(listed[0].seconds, 1.0);
  EXPECT_TRUE(parse_unsent_id(listed[0].id)) << listed[0].id;
  EXPECT_EQ(f.dictation->held_listed_as(listed[0].id), orphan);
  auto second = f.dictation->claim(std::uint64_t{2}, at_once(), 1700000100);
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(second[0].id, other);
  EXPECT_EQ(second[1].id, orphan);
  for (const auto& one : second) f.dictation->kept_claimed(one.id);
  EXPECT_EQ(f.dictation->held_count(), 0u);

  // Sent by a page, one no page owned becomes that page's: a late wind-up
  // of another page leaves its answered text's recording alone.
  const auto unowned = f.dictation->add_pending(wav_of_seconds(1), 1, kNoOwner, RecordingOrigin::Microphone);
  ASSERT_TRUE(f.dictation->begin_sending(unowned, 3).ok());
  ASSERT_TRUE(f.dictation->answer_sending(unowned));
  EXPECT_TRUE(f.dictation->claim(std::uint64_t{2}, at_once(), 1700000200).empty()) << "another page's wind-up took it";
  EXPECT_EQ(f.dictation->claim(std::uint64_t{3}, at_once(), 1700000200).size(), 1u);
}

// One send of a kept recording at a time; its file goes only on the
// page's confirmation, and a page end leaves it on disk.
TEST(PendingRegistry, SendsOfAKeptRecording) {
  DictationFixture f;
  EXPECT_TRUE(f.dictation->begin_sending_unsent("1-2-3", 1));
  EXPECT_FALSE(f.dictation->begin_sending_unsent("1-2-3", 2));
  EXPECT_FALSE(f.dictation->confirm_unsent("1-2-3", 1)) << "confirmed before it was answered";
  f.dictation->answer_unsent("1-2-3");
  EXPECT_FALSE(f.dictation->begin_sending_unsent("1-2-3", 2)) << "sent again while its text waits";
  EXPECT_FALSE(f.dictation->confirm_unsent("1-2-3", 2)) << "another page's draft confirmed it";
  EXPECT_TRUE(f.dictation->confirm_unsent("1-2-3", 1));
  EXPECT_TRUE(f.dictation->begin_sending_unsent("1-2-3", 2));
  f.dictation->release_unsent("1-2-3");

  // Claimed while its send runs: still being sent until the send returns,
  // and then answered or not, the file stays.
  EXPECT_TRUE(f.dictation->begin_sending_unsent("4-5-6", 3));
  EXPECT_TRUE(f.dictation->claim(std::uint64_t{3}, at_once(), 1700000000).empty());
  EXPECT_FALSE(f.dictation->begin_sending_unsent("4-5-6", 4));
  f.dictation->answer_unsent("4-5-6");
  EXPECT_FALSE(f.dictation->confirm_unsent("4-5-6", 3));
  EXPECT_TRUE(f.dictation->begin_sending_unsent("4-5-6", 4));
}

TEST(SendPending, GivenTranscribes) {
  DictationFixture f;
  f.give_key(KeyGroup::Mistral);
  f.server.on("POST", kMistralPath, mistral_text("hello world"));
  auto id = f.dictation->add_pending(wav_of_seconds(1), 1);
  auto sent = f.send(pending(id), true);
  ASSERT_TRUE(sent.ok()) << sent.error().message();
  EXPECT_EQ(sent->kind, DictationOutcome::Kind::Transcribed);
  EXPECT_EQ(sent->text, "hello world");
  EXPECT_EQ(f.dictation->pending_count(), 0u);
  EXPECT_TRUE(f.kept().empty());
  // Held until the page has the text on disk.
  EXPECT_EQ(f.dictation->held_count(), 1u);
  EXPECT_TRUE(f.dictation->confirm_answered(id, kNoOwner));
  EXPECT_EQ(f.dictation->held_count(), 0u);
}

TEST(SendPending, FailedSendIsKeptAndSaysSo) {
  DictationFixture f;  // no API key stored
  auto id = f.dictation->add_pending(wav_of_seconds(1), 1);
  auto sent = f.send(pending(id), true, choices(SttProvider::Gemini), 1700000200);
  ASSERT_FALSE(sent.ok());
  const DictationError& e = sent.error();
  EXPECT_EQ(e.kind, DictationError::Kind::Kept);
  EXPECT_EQ(e.message(), "no API key is stored for google");
  ASSERT_TRUE(e.inner);
  EXPECT_EQ(e.inner->kind, DictationError::Kind::MissingKey);
  EXPECT_EQ(e.inner->group, KeyGroup::Google);
  EXPECT_EQ(e.kept.created_at, 1700000200u);
  EXPECT_EQ(f.kept(), std::vector<UnsentRecording>{e.kept});
  EXPECT_EQ(f.dictation->pending_count(), 0u);

  // Sent again later with a key: transcribed and removed from the list.
  f.give_key(KeyGroup::Google);
  f.server.on("POST", kGeminiPath, gemini_text("later text"));
  auto later = f.send(unsent_source(e.kept.id), true, choices(SttProvider::Gemini));
  ASSERT_TRUE(later.ok()) << later.error().message();
  EXPECT_EQ(later->text, "later text");
  // The file stays until the page confirms the text is safe.
  EXPECT_EQ(f.kept().size(), 1u);
  EXPECT_TRUE(f.dictation->confirm_unsent(e.kept.id, kNoOwner));
}

// The service fails and the recording can be kept nowhere: it is held as
// an end holds one (listed, tried again, named at the end), the error is the
// storage failure with the service's reason beside it, the retry keeps it
// under its listed id once room returns, and a send of that id then sends
// the kept file.
TEST(SendPending, FailedSendWithNowhereToKeepItIsHeldUntilRoomReturns) {
  DictationFixture f;
  f.give_key(KeyGroup::Mistral);
  f.keys->inject(MemoryKeyStore::Failure::RefuseWrites);
  f.server.on("POST", kMistralPath, {FakeReply::json(R"({"error":{"message":"down"}})", 500), mistral_text("second try")});
  auto id = f.dictation->add_pending(wav_of_seconds(1), 1);

  ::testing::internal::CaptureStderr();
  auto sent = f.send(pending(id), true);
  const std::string stderr_text = ::testing::internal::GetCapturedStderr();

  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error().kind, DictationError::Kind::Storage);
  ASSERT_TRUE(sent.error().inner);
  EXPECT_EQ(sent.error().inner->kind, DictationError::Kind::Provider);
  EXPECT_EQ(sent.error().inner->provider.kind, ProviderError::Kind::Overloaded);
  EXPECT_EQ(stderr_text.rfind("talvio: could not keep recording " + std::to_string(id) + ": ", 0), 0u) << stderr_text;
  const auto listed = f.dictation->listed_held();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(f.dictation->held_listed_as(listed[0].id), id);
  // Nothing kept on disk yet, and still nothing while the keep fails.
  EXPECT_TRUE(f.kept().empty());
  EXPECT_EQ(f.dictation->keep_held(1700000100), 0u);
  EXPECT_EQ(f.dictation->listed_held(), listed);

  f.keys->inject(MemoryKeyStore::Failure::None);
  EXPECT_EQ(f.dictation->keep_held(1700000200), 1u);
  EXPECT_EQ(f.kept(), listed);
  EXPECT_EQ(f.dictation->held_count(), 0u);

  auto resend = f.send(unsent_source(listed[0].id), true);
  ASSERT_TRUE(resend.ok()) << resend.error().message();
  EXPECT_EQ(resend->text, "second try");
}

// A key store whose reads wait, while the gate is shut, until it opens:
// a keep then stays "being written" for as long as the test wants.
class GatedKeys : public KeyStore {
 public:
  explicit GatedKeys(std::shared_ptr<MemoryKeyStore> inner) : inner_(std::move(inner)) {}
  Result<std::optional<std::string>, KeyError> get(KeyEntry entry) override {
    {
      std::unique_lock lock(mutex_);
      ++entered_;
      changed_.notify_all();
      changed_.wait(lock, [&] { return open_; });
    }
    return inner_->get(entry);
  }
  Status<KeyError> set(KeyEntry entry, std::string_view bytes) override { return inner_->set(entry, bytes); }
  Status<KeyError> remove(KeyEntry entry) override { return inner_->remove(entry); }
  Result<bool, KeyError> exists(KeyEntry entry) override { return inner_->exists(entry); }

  void shut() {
    std::lock_guard lock(mutex_);
    open_ = false;
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  // Waits until more than `after` reads have begun.
  void wait_for_reads(int after) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return entered_ > after; });
  }
  int reads() {
    std::lock_guard lock(mutex_);
    return entered_;
  }

 private:
  std::shared_ptr<MemoryKeyStore> inner_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = true;
  int entered_ = 0;
};

// A held recording whose keep by the retry is under way: a send of it
// waits for that keep and then sends the kept file (not "already being
// sent"), and a wait for another recording's keep is not a wait for this one.
TEST(SendPending, ASendWhileTheRetryKeepsItWaitsAndSendsTheKeptFile) {
  DictationFixture f;
  f.give_key(KeyGroup::Mistral);
  auto gated = std::make_shared<GatedKeys>(f.keys);
  auto store = std::make_shared<UnsentStore>(f.folder.path() / "gated", DataKey(gated, KeyEntry::unsent_key()));
  Dictation dictation(f.dictation->client(), f.keys, store);
  f.server.on("POST", kMistralPath, mistral_text("kept text"));

  // Held as an end holds what it could not keep: listed, owned by no page.
  const auto id = dictation.add_pending(wav_of_seconds(1), 1, 1, RecordingOrigin::Microphone);
  const auto other = dictation.add_pending(wav_of_seconds(1), 1, 2, RecordingOrigin::Microphone);
  auto claimed = dictation.claim(std::uint64_t{1}, Dictation::Clock::now(), 1700000000);
  ASSERT_EQ(claimed.size(), 1u);
  dictation.hold_again(claimed[0].id);
  const auto listed = dictation.listed_held();
  ASSERT_EQ(listed.size(), 1u);

  // The retry keeps it, and stays in its key read until the gate opens.
  gated->shut();
  const int reads = gated->reads();
  std::size_t kept = 0;
  std::thread retry([&] { kept = dictation.keep_held(1700000100); });
  gated->wait_for_reads(reads);
  ASSERT_TRUE(dictation.being_kept(id));
  // A wait for another recording is not a wait for this keep.
  EXPECT_TRUE(dictation.wait_for_keep(other, PendingRegistry::Clock::now()));
  EXPECT_FALSE(dictation.wait_for_keep(id, PendingRegistry::Clock::now()));

  std::promise<Result<DictationOutcome, DictationError>> answered;
  auto answer = answered.get_future();
  std::thread click([&] {
    SendRequest again{unsent_source(listed[0].id), choices(SttProvider::Mistral), "en-US", "Speaker", 1700000200, true};
    answered.set_value(run_task(f.runtime, send_recording(f.runtime, dictation, std::move(again))));
  });
  // The send is waiting for the keep (or, wrongly, has answered already).
  while (dictation.keep_waiters() == 0 && answer.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    std::this_thread::yield();
  }
  gated->open();
  retry.join();
  click.join();
  auto sent = answer.get();
  ASSERT_TRUE(sent.ok()) << sent.error().message();
  EXPECT_EQ(sent->kind, DictationOutcome::Kind::Transcribed);
  EXPECT_EQ(sent->text, "kept text");
  EXPECT_EQ(kept, 1u);
  // Sent from the kept file: it goes once the page confirms the text.
  EXPECT_TRUE(dictation.confirm_unsent(listed[0].id, kNoOwner));
  EXPECT_EQ(dictation.held_count(), 1u);  // `other`, never sent
}

TEST(SendUnsent, WithoutConsentNothingMoves) {
  DictationFixture f;
  auto kept = f.unsent->keep(wav_of_seconds(1), 1, 1700000000);
  ASSERT_TRUE(kept.ok());
  for (std::optional<bool> consent : {std::optional<bool>(), std::optional<bool>(false)}) {
    auto sent = f.send(unsent_source(kept->id), consent);
    ASSERT_TRUE(sent.ok());
    EXPECT_EQ(sent->kind, DictationOutcome::Kind::NeedsConsent);
    auto missing = f.send(unsent_source("1-2-3"), consent);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().kind, DictationError::Kind::NoRecording);
    EXPECT_EQ(missing.error().message(), "there is no recording 1-2-3");
  }
  EXPECT_EQ(f.kept().size(), 1u);
  EXPECT_EQ(f.server.request_count(), 0u);
}

TEST(SendUnsent, GivenConsent) {
  DictationFixture f;
  f.give_key(KeyGroup::Mistral);
  auto keep = [&] {
    auto kept = f.unsent->keep(wav_of_seconds(1), 1, 1700000000);
    EXPECT_TRUE(kept.ok());
    return kept.value();
  };

  // No such recording (not even a possible id).
  auto missing = f.send(unsent_source("../settings"), true);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind, DictationError::Kind::NoRecording);
  EXPECT_EQ(missing.error().message(), "there is no recording ../settings");

  // A blank answer keeps the recording; a text removes it.
  const UnsentRecording blank = keep();
  f.server.on("POST", kMistralPath, {mistral_text(" "), mistral_text("words"), FakeReply::json("{}", 500)});
  auto first = f.send(unsent_source(blank.id), true);
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(first->kind, DictationOutcome::Kind::Transcribed);
  EXPECT_EQ(first->text, "");
  EXPECT_EQ(f.kept(), std::vector<UnsentRecording>{blank});
  auto second = f.send(unsent_source(blank.id), true);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->text, "words");
  EXPECT_EQ(f.kept(), std::vector<UnsentRecording>{blank});
  EXPECT_TRUE(f.dictation->confirm_unsent(blank.id, kNoOwner));
  ASSERT_TRUE(f.unsent->remove(blank.id).ok());

  // A failure is answered as it is and the recording stays.
  const UnsentRecording failing = keep();
  auto third = f.send(unsent_source(failing.id), true);
  ASSERT_FALSE(third.ok());
  EXPECT_EQ(third.error().kind, DictationError::Kind::Provider);
  EXPECT_EQ(f.kept(), std::vector<UnsentRecording>{failing});
}

}  // namespace
}  // namespace talvio::dictation_test
