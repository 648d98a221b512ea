#include "dictation/dictation.hpp"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "audio/split.hpp"
#include "dictation/pipeline.hpp"
#include "runtime/cancellable_spawn.hpp"
#include "store/key_wait.hpp"
#include "text/unicode.hpp"

namespace talvio {

Dictation::Dictation(ProviderClient client, KeyStorePtr keys, std::shared_ptr<UnsentStore> unsent)
    : client_(std::move(client)), keys_(std::move(keys)), unsent_(std::move(unsent)) {}

awaitable<Result<UnsentRecording, DictationError>> Dictation::keep_pending(Runtime& runtime, std::uint64_t id,
                                                                           std::uint64_t created_at,
                                                                           bool hold_unkept) {
  auto begun = begin_keeping(id, created_at);
  if (!begun) co_return err(DictationError::no_recording(id));
  PendingRecording recording = std::move(*begun);
  // Whatever happens below, the entry leaves the Keeping state: a wind-up
  // waits for that.
  struct Finish {
    Dictation& dictation;
    std::uint64_t id;
    bool hold_unkept;
    bool written = false;
    ~Finish() { (void)dictation.finish_keeping(id, written, hold_unkept); }
  } finish{*this, id, hold_unkept};
  auto job = [store = unsent_, wav = recording.wav, seconds = recording.seconds, created_at] {
    return store->keep(*wav, seconds, created_at);
  };
  // A key not at hand is waited for without a thread: a frozen keyring
  // holds neither the blocking pool nor, past its one ask, the other keeps.
  auto kept = co_await run_sealed(runtime, unsent_->key(), std::move(job));
  if (!kept.ok()) co_return err(DictationError::task(std::move(kept).error()));
  auto stored = std::move(kept).value();
  if (!stored.ok()) co_return err(DictationError::from_storage(std::move(stored).error()));
  finish.written = true;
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
  auto read = co_await run_sealed(runtime, unsent_->key(), std::move(job));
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

std::size_t Dictation::keep_held(std::uint64_t created_at) {
  std::size_t kept = 0;
  for (const auto& held : listed_held_entries()) {
    const auto listed = parse_unsent_id(held.listed.id);
    auto begun = begin_keeping(held.id, created_at);
    if (!begun) continue;
    bool written = false;
    try {
      written = listed ? unsent_->keep(*begun->wav, begun->seconds, listed->created_at, listed->n).ok()
                       : unsent_->keep(*begun->wav, begun->seconds, created_at).ok();
    } catch (...) {
      // Held again below, like any keep that failed.
    }
    (void)finish_keeping(held.id, written);
    if (written) ++kept;
  }
  return kept;
}

namespace {

// How long a send of a held recording waits for the keep that writes it.
constexpr std::chrono::seconds kKeepWait{10};

PipelineServices pipeline_services(const Dictation& dictation) {
  return PipelineServices{dictation.client().access, dictation.client().waits, dictation.keys()};
}

using SendResult = Result<DictationOutcome, DictationError>;

// Marks a recording as being sent for as long as the send has it. Unless the
// send settles where the recording went (sent, kept on disk, or dropped as
// too short), the destructor makes it pending again under its id: an
// exception anywhere in the send (above all a failed allocation while the
// sound is converted or encoded) or a send abandoned half-way never loses it.
class SendingRecording {
 public:
  SendingRecording(Dictation& dictation, std::uint64_t id, PendingRecording recording)
      : dictation_(dictation), id_(id), recording_(std::move(recording)) {}
  SendingRecording(const SendingRecording&) = delete;
  SendingRecording& operator=(const SendingRecording&) = delete;
  ~SendingRecording() {
    if (!released_) dictation_.abandon_sending(id_);
  }

  const PendingRecording& recording() const { return recording_; }
  // The send has settled it (a wind-up that took it over meanwhile keeps it).
  void settle() {
    released_ = true;
    dictation_.end_sending(id_);
  }
  // Its text goes to the page; it stays until the page confirms it.
  void answer() {
    released_ = true;
    dictation_.answer_sending(id_);
  }
  // keep_pending takes the entry over from here.
  void hand_to_keep() { released_ = true; }

 private:
  Dictation& dictation_;
  std::uint64_t id_;
  PendingRecording recording_;
  bool released_ = false;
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

// The transcription of a recording being sent (`id`: its registry id, or a
// kept recording's id), stopped when a wind-up claims the send: its
// transfer is cancelled (and no repetition follows), since nobody would
// read the text. It runs on a strand of its own, where the cancellation is
// emitted too.
template <class Id>
awaitable<Result<std::string, DictationError>> transcribe_cancellable(Runtime& runtime, Dictation& dictation,
                                                                      const Id& id,
                                                                      const PendingRecording& recording,
                                                                      const SendRequest& request) {
  auto strand = asio::make_strand(runtime.workers());
  // Wrapped: what the spawn hands back must be default-constructible.
  auto wrapped = [](Runtime& runtime, const Dictation& dictation, const PendingRecording& recording,
                    const SendRequest& request) -> awaitable<std::optional<Result<std::string, DictationError>>> {
    co_return co_await transcribe_taken(runtime, dictation, recording, request);
  };
  auto on_start = [&dictation, &id](auto cancel) { dictation.on_claim_cancel(id, [cancel] { cancel.cancel(); }); };
  try {
    auto text = co_await await_cancellable(strand, wrapped(runtime, dictation, recording, request), on_start);
    co_return std::move(*text);
  } catch (const std::exception& e) {
    co_return err(DictationError::task(e.what()));
  }
}

// What a send answers when the recording it had to keep could be kept
// nowhere (the keep held it in memory, listed with the kept ones, for the
// retry of what is held): the storage failure, with `reason` (why it was
// not sent) beside it. NoRecording: an end claimed it meanwhile and keeps
// it itself; it is pending under its id as far as this send knows.
DictationError unkept_error(const Dictation& dictation, std::uint64_t id, DictationError keep_failure,
                            std::optional<DictationError> reason) {
  if (keep_failure.kind == DictationError::Kind::NoRecording) {
    return DictationError::pending(id, reason ? std::move(*reason) : std::move(keep_failure));
  }
  std::fprintf(stderr, "talvio: could not keep recording %llu: %s; it is held in memory, listed under History\n",
               static_cast<unsigned long long>(id), keep_failure.message().c_str());
  UnsentError storage = keep_failure.kind == DictationError::Kind::Storage
                            ? std::move(keep_failure.storage)
                            : UnsentError::io(dictation.unsent()->dir().string(), keep_failure.message());
  return DictationError::unkept(std::move(storage), std::move(reason));
}

// Keeps the recording being sent on disk and answers it as held; one that
// can be kept nowhere is held in memory, listed with the kept ones.
awaitable<SendResult> keep_as_held(Runtime& runtime, Dictation& dictation, SendingRecording& guard,
                                   std::uint64_t id, std::uint64_t now) {
  guard.hand_to_keep();
  auto kept = co_await dictation.keep_pending(runtime, id, now, true);
  if (!kept.ok()) co_return err(unkept_error(dictation, id, std::move(kept).error(), std::nullopt));
  co_return DictationOutcome::held(std::move(kept).value());
}

awaitable<SendResult> send_pending(Runtime& runtime, Dictation& dictation, std::uint64_t id, SendRequest& request) {
  // Too short to be anything: dropped whatever the consent answer is, so a
  // mis-click never asks the consent question or lands in the kept list.
  if (dictation.discard_if_scrap(id)) co_return err(DictationError::empty());

  if (!request.consent) {
    if (dictation.has_pending(id)) co_return DictationOutcome::needs_consent();
    co_return err(DictationError::no_recording(id));
  }

  auto taken = dictation.begin_sending(id, request.owner);
  if (!taken.ok()) co_return err(std::move(taken).error());
  SendingRecording guard(dictation, id, std::move(taken).value());

  if (!*request.consent) co_return co_await keep_as_held(runtime, dictation, guard, id, request.now);

  auto text = co_await transcribe_cancellable(runtime, dictation, id, guard.recording(), request);
  if (text.ok() && (!request.wanted || request.wanted())) {
    guard.answer();
    co_return DictationOutcome::transcribed(std::move(text).value());
  }
  // Its page has ended: the text would reach nobody, so the recording is
  // kept as if the send had been declined.
  if (text.ok()) co_return co_await keep_as_held(runtime, dictation, guard, id, request.now);
  DictationError reason = std::move(text).error();
  if (reason.kind == DictationError::Kind::Empty) {
    guard.settle();
    co_return err(std::move(reason));
  }

  guard.hand_to_keep();
  // Nowhere to keep it: held in memory like what an end could not keep,
  // listed, tried again as room returns and named at the program's end.
  auto kept = co_await dictation.keep_pending(runtime, id, request.now, true);
  if (kept.ok()) {
    co_return err(DictationError::kept_as(std::move(kept).value(), std::move(reason)));
  }
  co_return err(unkept_error(dictation, id, std::move(kept).error(), std::move(reason)));
}

// Holds a kept recording as being sent for as long as the send has it;
// unless its text went to the page, the send leaves it on disk and free for
// the next send.
class SendingUnsent {
 public:
  SendingUnsent(Dictation& dictation, std::string id) : dictation_(dictation), id_(std::move(id)) {}
  SendingUnsent(const SendingUnsent&) = delete;
  SendingUnsent& operator=(const SendingUnsent&) = delete;
  ~SendingUnsent() {
    if (!answered_) dictation_.release_unsent(id_);
  }
  // Removed from disk once the page confirms it has the text.
  void answer() {
    answered_ = true;
    dictation_.answer_unsent(id_);
  }

 private:
  Dictation& dictation_;
  std::string id_;
  bool answered_ = false;
};

awaitable<SendResult> send_unsent(Runtime& runtime, Dictation& dictation, std::string id, SendRequest& request) {
  auto found = co_await dictation.find_unsent(runtime, id);
  if (!found.ok()) co_return err(std::move(found).error());
  if (!found.value()) co_return err(DictationError::no_kept_recording(std::move(id)));
  // Nothing is sent and the kept recording stays where it is.
  if (!request.consent || !*request.consent) co_return DictationOutcome::needs_consent();

  // Two sends of one kept recording would upload and pay for it twice.
  if (!dictation.begin_sending_unsent(id, request.owner)) co_return err(DictationError::already_sending(id));
  SendingUnsent guard(dictation, id);
  const double seconds = found.value()->seconds;

  auto bytes = co_await dictation.read_unsent(runtime, id);
  if (!bytes.ok()) {
    // Removed meanwhile (by another page's send, say).
    if (bytes.error().kind == DictationError::Kind::Storage &&
        bytes.error().storage.kind == UnsentError::Kind::NoRecording) {
      co_return err(DictationError::no_kept_recording(std::move(id)));
    }
    co_return err(std::move(bytes).error());
  }
  const PendingRecording recording{std::make_shared<const std::string>(std::move(bytes).value()), seconds};

  // An end that claims this page's sends stops the upload: the file stays.
  auto text = co_await transcribe_cancellable(runtime, dictation, id, recording, request);
  // A failure leaves the kept recording on disk and in the list.
  if (!text.ok()) co_return err(std::move(text).error());

  // A blank answer is no reason to give up the only copy of the sound, nor
  // a text that nobody waits for any more. Otherwise the file goes once the
  // page has the text on disk.
  if (!text::trim(text.value()).empty() && (!request.wanted || request.wanted())) guard.answer();
  co_return DictationOutcome::transcribed(std::move(text).value());
}

}  // namespace

awaitable<Result<DictationOutcome, DictationError>> send_recording(Runtime& runtime, Dictation& dictation,
                                                                   SendRequest request) {
  // Asked by a page that has ended: nobody waits for the answer, and the
  // recording stays where it is for the wind-up of that page.
  if (request.wanted && !request.wanted()) {
    if (auto* pending = std::get_if<SendSource::Pending>(&request.source.value)) {
      co_return err(DictationError::no_recording(pending->id));
    }
    co_return err(DictationError::no_kept_recording(std::get<SendSource::Unsent>(request.source.value).id));
  }
  if (auto* pending = std::get_if<SendSource::Pending>(&request.source.value)) {
    const std::uint64_t id = pending->id;
    co_return co_await send_pending(runtime, dictation, id, request);
  }
  std::string id = std::get<SendSource::Unsent>(request.source.value).id;
  // Listed among the kept recordings, but still held in memory (keeping it
  // failed at its page's end, or after its send): sent as the held
  // recording it is.
  if (auto held = dictation.held_listed_as(id)) {
    // A retry is writing it right now, under this id: once written it is
    // the kept file to send, and held again it is sent from memory.
    if (dictation.being_kept(*held)) {
      auto wait = [&dictation, which = *held] {
        return dictation.wait_for_keep(which, PendingRegistry::Clock::now() + kKeepWait);
      };
      (void)co_await runtime.run_blocking(std::move(wait));
      held = dictation.held_listed_as(id);
    }
  }
  if (auto held = dictation.held_listed_as(id)) {
    // Listed, but a send (or an end) has it already: the same answer as for
    // a kept recording on its way.
    if (!dictation.has_pending(*held)) co_return err(DictationError::already_sending(std::move(id)));
    co_return co_await send_pending(runtime, dictation, *held, request);
  }
  co_return co_await send_unsent(runtime, dictation, std::move(id), request);
}

}  // namespace talvio
