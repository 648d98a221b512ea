#include "dictation/dictation.hpp"

#include <cstdio>
#include <exception>

#include "audio/split.hpp"
#include "text/unicode.hpp"

namespace talvio {

Dictation::Dictation(ProviderClient client, KeyStorePtr keys, std::shared_ptr<UnsentStore> unsent)
    : client_(std::move(client)), keys_(std::move(keys)), unsent_(std::move(unsent)) {}

std::uint64_t Dictation::add_pending(std::string wav, double seconds) {
  // The id is drawn before the lock, so two recordings finishing at once
  // still get different ids.
  const std::uint64_t id = next_id_.fetch_add(1);
  PendingRecording recording{std::make_shared<const std::string>(std::move(wav)), seconds};
  std::lock_guard lock(pending_mutex_);
  pending_.insert_or_assign(id, std::move(recording));
  return id;
}

std::uint64_t Dictation::add_recording(const AudioClip& clip, double seconds, const Encoder& encode) {
  std::string wav;
  try {
    wav = encode(clip);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "talvio: the recording is held at %u Hz: %s\n", clip.rate, e.what());
    wav = write_wav(clip.samples, clip.rate);
  }
  return add_pending(std::move(wav), seconds);
}

Result<PendingRecording, DictationError> Dictation::take_pending(std::uint64_t id) {
  std::lock_guard lock(pending_mutex_);
  auto found = pending_.find(id);
  if (found == pending_.end()) return err(DictationError::no_recording(id));
  PendingRecording recording = std::move(found->second);
  pending_.erase(found);
  return recording;
}

std::optional<double> Dictation::pending_seconds(std::uint64_t id) const {
  std::lock_guard lock(pending_mutex_);
  auto found = pending_.find(id);
  if (found == pending_.end()) return std::nullopt;
  return found->second.seconds;
}

bool Dictation::has_pending(std::uint64_t id) const {
  std::lock_guard lock(pending_mutex_);
  return pending_.contains(id);
}

void Dictation::discard_pending(std::uint64_t id) {
  PendingRecording dropped;
  {
    std::lock_guard lock(pending_mutex_);
    auto found = pending_.find(id);
    if (found == pending_.end()) return;
    dropped = std::move(found->second);
    pending_.erase(found);
  }
  // The bytes are released here, outside the lock.
}

void Dictation::restore_pending(std::uint64_t id, PendingRecording recording) {
  std::lock_guard lock(pending_mutex_);
  pending_.insert_or_assign(id, std::move(recording));
}

std::size_t Dictation::pending_count() const {
  std::lock_guard lock(pending_mutex_);
  return pending_.size();
}

awaitable<Result<UnsentRecording, DictationError>> Dictation::keep_pending(Runtime& runtime, std::uint64_t id,
                                                                           PendingRecording recording,
                                                                           std::uint64_t created_at) {
  auto job = [store = unsent_, wav = recording.wav, seconds = recording.seconds, created_at] {
    return store->keep(*wav, seconds, created_at);
  };
  auto kept = co_await runtime.run_blocking(std::move(job));
  if (!kept.ok()) {
    restore_pending(id, std::move(recording));
    co_return err(DictationError::task(std::move(kept).error()));
  }
  auto stored = std::move(kept).value();
  if (!stored.ok()) {
    restore_pending(id, std::move(recording));
    co_return err(DictationError::from_storage(std::move(stored).error()));
  }
  co_return std::move(stored).value();
}

awaitable<Result<std::optional<UnsentRecording>, DictationError>> Dictation::find_unsent(Runtime& runtime,
                                                                                         std::string id) {
  auto job = [store = unsent_] { return store->list(); };
  auto listed = co_await runtime.run_blocking(std::move(job));
  if (!listed.ok()) co_return err(DictationError::task(std::move(listed).error()));
  auto list = std::move(listed).value();
  if (!list.ok()) co_return err(DictationError::from_storage(std::move(list).error()));
  for (auto& recording : list.value()) {
    if (recording.id == id) co_return std::optional<UnsentRecording>(std::move(recording));
  }
  co_return std::optional<UnsentRecording>();
}

awaitable<Result<std::string, DictationError>> Dictation::read_unsent(Runtime& runtime, std::string id) {
  auto job = [store = unsent_, id = std::move(id)] { return store->read(id); };
  auto read = co_await runtime.run_blocking(std::move(job));
  if (!read.ok()) co_return err(DictationError::task(std::move(read).error()));
  auto bytes = std::move(read).value();
  if (!bytes.ok()) co_return err(DictationError::from_storage(std::move(bytes).error()));
  co_return std::move(bytes).value();
}

awaitable<Status<DictationError>> Dictation::remove_unsent(Runtime& runtime, std::string id) {
  auto job = [store = unsent_, id = std::move(id)] { return store->remove(id); };
  auto removed = co_await runtime.run_blocking(std::move(job));
  if (!removed.ok()) co_return err(DictationError::task(std::move(removed).error()));
  auto status = std::move(removed).value();
  if (!status.ok()) co_return err(DictationError::from_storage(std::move(status).error()));
  co_return Unit{};
}

namespace {

PipelineServices pipeline_services(const Dictation& dictation) {
  return PipelineServices{dictation.client().access, dictation.client().waits, dictation.keys()};
}

using SendResult = Result<DictationOutcome, DictationError>;

// Holds a recording taken out of the registry while it is being sent. Unless
// the send settles where the recording went (sent, kept on disk, or dropped
// as too short), the destructor puts it back under its id: an exception
// anywhere in the send (above all a failed allocation while the sound is
// converted or encoded) or a send abandoned half-way never loses it.
class TakenRecording {
 public:
  TakenRecording(Dictation& dictation, std::uint64_t id, PendingRecording recording)
      : dictation_(dictation), id_(id), recording_(std::move(recording)) {}
  TakenRecording(const TakenRecording&) = delete;
  TakenRecording& operator=(const TakenRecording&) = delete;
  ~TakenRecording() {
    if (settled_) return;
    try {
      dictation_.restore_pending(id_, std::move(recording_));
    } catch (...) {
      std::fprintf(stderr, "talvio: could not put recording %llu back\n", static_cast<unsigned long long>(id_));
    }
  }

  const PendingRecording& recording() const { return recording_; }
  void settle() { settled_ = true; }

 private:
  Dictation& dictation_;
  std::uint64_t id_;
  PendingRecording recording_;
  bool settled_ = false;
};

// The text of a taken recording; an exception on the way becomes a failed
// task, so the recording takes the same road as any other failed send.
awaitable<Result<std::string, DictationError>> transcribe_taken(Runtime& runtime, const Dictation& dictation,
                                                                const PendingRecording& recording,
                                                                const SendRequest& request) {
  try {
    PipelineServices services = pipeline_services(dictation);
    co_return co_await transcribe_recording(runtime, std::move(services), recording.wav, recording.seconds,
                                            request.settings, request.locale, request.speaker_word);
  } catch (const std::exception& e) {
    co_return err(DictationError::task(e.what()));
  }
}

awaitable<SendResult> send_pending(Runtime& runtime, Dictation& dictation, std::uint64_t id, SendRequest& request) {
  // Too short to be anything: dropped whatever the consent answer is, so a
  // mis-click never asks the consent question or lands in the kept list.
  if (auto seconds = dictation.pending_seconds(id); seconds && !(*seconds >= MIN_RECORDING_SECONDS)) {
    dictation.discard_pending(id);
    co_return err(DictationError::empty());
  }

  if (!request.consent) {
    if (dictation.has_pending(id)) co_return DictationOutcome::needs_consent();
    co_return err(DictationError::no_recording(id));
  }

  auto taken = dictation.take_pending(id);
  if (!taken.ok()) co_return err(std::move(taken).error());
  TakenRecording guard(dictation, id, std::move(taken).value());

  if (!*request.consent) {
    auto kept = co_await dictation.keep_pending(runtime, id, guard.recording(), request.now);
    if (!kept.ok()) co_return err(DictationError::pending(id, std::move(kept).error()));
    guard.settle();
    co_return DictationOutcome::held(std::move(kept).value());
  }

  auto text = co_await transcribe_taken(runtime, dictation, guard.recording(), request);
  if (text.ok()) {
    guard.settle();
    co_return DictationOutcome::transcribed(std::move(text).value());
  }
  DictationError reason = std::move(text).error();
  if (reason.kind == DictationError::Kind::Empty) {
    guard.settle();
    co_return err(std::move(reason));
  }

  auto kept = co_await dictation.keep_pending(runtime, id, guard.recording(), request.now);
  if (kept.ok()) {
    guard.settle();
    co_return err(DictationError::kept_as(std::move(kept).value(), std::move(reason)));
  }
  std::fprintf(stderr, "talvio: could not keep recording %llu: %s\n", static_cast<unsigned long long>(id),
               kept.error().message().c_str());
  co_return err(DictationError::pending(id, std::move(reason)));
}

awaitable<SendResult> send_unsent(Runtime& runtime, Dictation& dictation, std::string id, SendRequest& request) {
  if (!request.consent || !*request.consent) {
    // Nothing is sent and the kept recording stays where it is.
    auto found = co_await dictation.find_unsent(runtime, id);
    if (!found.ok()) co_return err(std::move(found).error());
    if (!found.value()) co_return err(DictationError::no_kept_recording(std::move(id)));
    co_return DictationOutcome::needs_consent();
  }

  auto bytes = co_await dictation.read_unsent(runtime, id);
  if (!bytes.ok()) co_return err(std::move(bytes).error());
  auto wav = std::make_shared<const std::string>(std::move(bytes).value());

  auto found = co_await dictation.find_unsent(runtime, id);
  if (!found.ok()) co_return err(std::move(found).error());
  const double seconds = found.value() ? found.value()->seconds : 0.0;

  PipelineServices services = pipeline_services(dictation);
  auto text = co_await transcribe_recording(runtime, std::move(services), wav, seconds, request.settings,
                                            request.locale, request.speaker_word);
  // A failure leaves the kept recording on disk and in the list.
  if (!text.ok()) co_return err(std::move(text).error());

  // A blank answer is no reason to give up the only copy of the sound.
  if (!text::trim(text.value()).empty()) {
    auto removed = co_await dictation.remove_unsent(runtime, id);
    if (!removed.ok()) {
      std::fprintf(stderr, "talvio: sent %s, but could not remove it: %s\n", id.c_str(),
                   removed.error().message().c_str());
    }
  }
  co_return DictationOutcome::transcribed(std::move(text).value());
}

}  // namespace

awaitable<Result<DictationOutcome, DictationError>> send_recording(Runtime& runtime, Dictation& dictation,
                                                                   SendRequest request) {
  if (auto* pending = std::get_if<SendSource::Pending>(&request.source.value)) {
    const std::uint64_t id = pending->id;
    co_return co_await send_pending(runtime, dictation, id, request);
  }
  std::string id = std::get<SendSource::Unsent>(request.source.value).id;
  co_return co_await send_unsent(runtime, dictation, std::move(id), request);
}

}  // namespace talvio
