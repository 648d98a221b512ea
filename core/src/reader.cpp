/*
 * Turns a text into sound in the default output: it is split into parts, each part is synthesized
 * in turn and its clip appended to one playback queue, and the reading ends when that queue has
 * played out. A reading is known by the generation number it raised at its start. Network steps
 * and waits are raced with a StopState that the next raise fires, while blocking jobs run to their
 * end and the number is compared afterwards. The output stream lives on a detached thread of its
 * own, which closes it once the last HoldSender is gone.
 */
#include "reader.hpp"

#include <pthread.h>

#include <condition_variable>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "providers/api_key_read.hpp"
#include "runtime/cancellable_spawn.hpp"
#include "text/unicode.hpp"
#include "tts/mod.hpp"
#include "tts/voices.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace talvio {

namespace {

// A one-shot event a coroutine can await; fired from any thread.
class Event {
 public:
  // The first call takes the waiter out under the lock and wakes it after releasing it; later
  // calls find `fired_` set and do nothing, so several sources may race to fire one event.
  void fire() {
    std::unique_ptr<Waiter> waiter;
    {
      std::lock_guard lock(mutex_);
      if (fired_) return;
      fired_ = true;
      waiter = std::move(waiter_);
    }
    if (waiter) waiter->wake();
  }

  // Suspends until fire(), or resumes at once if that already happened. There is room for one
  // waiter: a second wait before the fire would replace the first. The event must outlive the
  // wait, as the initiation holds a bare `this`.
  awaitable<void> wait() {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [this](auto handler) {
          auto w = std::make_unique<Holder<decltype(handler)>>(std::move(handler));
          // Checking the flag and storing the waiter under one lock closes the gap between them: a
          // concurrent fire() either finds the waiter stored or is seen here.
          std::unique_lock lock(mutex_);
          if (fired_) {
            lock.unlock();
            w->wake();
            return;
          }
          waiter_ = std::move(w);
        },
        asio::use_awaitable);
  }

 private:
  // Hides the completion handler's type, which is known only inside the initiation, so that a
  // plain member can hold it.
  struct Waiter {
    virtual ~Waiter() = default;
    virtual void wake() = 0;
  };
  template <class H>
  struct Holder final : Waiter {
    explicit Holder(H h) : handler(std::move(h)) {}
    void wake() override {
      // Fetched before the handler is moved into the lambda. Posting, rather than calling, resumes
      // the coroutine on its own executor and not on the stack of whichever thread fired.
      auto ex = asio::get_associated_executor(handler);
      asio::post(ex, [h = std::move(handler)]() mutable { std::move(h)(); });
    }
    H handler;
  };

  std::mutex mutex_;
  bool fired_ = false;
  std::unique_ptr<Waiter> waiter_;
};

}  // namespace

// The stop signal of one reading.
class StopState {
 public:
  // Remembers the stop even when no step is attached, so one that falls between two steps is not
  // lost. The copied pointer keeps the event alive while it is fired outside the lock.
  void fire() {
    std::shared_ptr<Event> current;
    {
      std::lock_guard lock(mutex_);
      fired_ = true;
      current = current_;
    }
    if (current) current->fire();
  }
  bool fired() const {
    std::lock_guard lock(mutex_);
    return fired_;
  }
  // Makes `event` the one that a stop fires, in place of any earlier one. After a stop it is fired
  // at once, so a step that starts late is given up without waiting.
  void attach(std::shared_ptr<Event> event) {
    std::unique_lock lock(mutex_);
    if (fired_) {
      lock.unlock();
      event->fire();
      return;
    }
    current_ = std::move(event);
  }
  // Lets go of the finished step's event; `fired_` stays as it is, so the next attach still learns
  // of a stop that came meanwhile.
  void detach() {
    std::lock_guard lock(mutex_);
    current_.reset();
  }

 private:
  mutable std::mutex mutex_;
  bool fired_ = false;
  std::shared_ptr<Event> current_;
};

// ---- generation ---------------------------------------------------------------

std::uint64_t ReadingGeneration::current() const {
  std::shared_lock lock(mutex_);
  return value_;
}

// Collects the living subscribers under the lock and fires them after it, so that the events' own
// mutexes are not taken inside this one. The list is emptied because a subscription serves for one
// raise.
std::uint64_t ReadingGeneration::bump() {
  std::vector<std::shared_ptr<StopState>> wake;
  std::uint64_t now = 0;
  {
    std::unique_lock lock(mutex_);
    now = ++value_;
    for (auto& weak : subscribers_) {
      if (auto s = weak.lock()) wake.push_back(std::move(s));
    }
    subscribers_.clear();
  }
  for (auto& s : wake) s->fire();
  return now;
}

// The new signal knows nothing of earlier raises, so a caller that already holds a number must
// compare it again after subscribing, as read_aloud does.
std::shared_ptr<StopState> ReadingGeneration::subscribe() {
  auto state = std::make_shared<StopState>();
  std::unique_lock lock(mutex_);
  // Drop the subscriptions of readings that have ended.
  std::erase_if(subscribers_, [](const std::weak_ptr<StopState>& w) { return w.expired(); });
  // Held weakly: the reading owns its signal, and this list does not keep it alive after the
  // reading ends.
  subscribers_.push_back(state);
  return state;
}

// ---- player -------------------------------------------------------------------

class HoldSender {
 public:
  // Shared by the sender and the playback thread, so that either may end first.
  struct Channel {
    std::mutex mutex;
    std::condition_variable cv;
    bool senders_gone = false;
  };
  explicit HoldSender(std::shared_ptr<Channel> c) : channel_(std::move(c)) {}
  // Setting the flag under the mutex keeps the playback thread from missing it between its check
  // and its sleep. The destructor does not wait for the output to close.
  ~HoldSender() {
    std::lock_guard lock(channel_->mutex);
    channel_->senders_gone = true;
    channel_->cv.notify_all();
  }

 private:
  std::shared_ptr<Channel> channel_;
};

namespace {

// Carries the result of the opening from the playback thread to start_player. It is shared because
// the thread may still write to it after start_player has given up.
struct Report {
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<Result<std::shared_ptr<PlaybackQueue>, std::string>> message;
  bool closed = false;  // the thread ended without sending
};

// Opens, holds and closes the stream on the calling thread, handing out just its queue through
// `report`.
void run_output_stream(const std::shared_ptr<AudioOutput>& output, const std::shared_ptr<Report>& report,
                       const std::shared_ptr<HoldSender::Channel>& hold) {
  auto opened = output->open_default_output();
  if (!opened.ok()) {
    std::lock_guard lock(report->mutex);
    report->message.emplace(err(std::move(opened).error()));
    report->cv.notify_all();
    return;
  }
  std::unique_ptr<OutputStream> stream = std::move(opened).value();
  {
    std::lock_guard lock(report->mutex);
    report->message.emplace(stream->queue());
    report->cv.notify_all();
  }
  // If start_player timed out, its HoldSender is already destroyed and the flag set: an opening
  // that succeeds late passes this wait at once and is closed again.
  std::unique_lock lock(hold->mutex);
  hold->cv.wait(lock, [&] { return hold->senders_gone; });
  lock.unlock();
  stream.reset();  // closes the output; any sound stops
}

void playback_thread_main(std::shared_ptr<AudioOutput> output, std::shared_ptr<Report> report,
                          std::shared_ptr<HoldSender::Channel> hold) {
  // 15 characters, the longest thread name Linux accepts; a longer one would be refused and the
  // thread left unnamed.
  pthread_setname_np(pthread_self(), "talvio-playback");
  // An exception leaving a thread's function would end the process. Swallowed here, it shows as
  // `closed` without a message, which wakes start_player instead of leaving it to its time limit.
  try {
    run_output_stream(output, report, hold);
  } catch (...) {
  }
  std::lock_guard lock(report->mutex);
  report->closed = true;
  report->cv.notify_all();
}

}  // namespace

// Whole seconds are shortened, the rest stays in milliseconds: 10000 gives "10 s", 1500 gives
// "1500 ms", and 0 gives "0 s".
std::string duration_text(std::chrono::milliseconds d) {
  const auto ms = d.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
  return std::to_string(ms) + " ms";
}

Result<Player, std::string> start_player(const std::shared_ptr<AudioOutput>& output, std::chrono::milliseconds limit) {
  auto report = std::make_shared<Report>();
  auto hold_channel = std::make_shared<HoldSender::Channel>();
  // The sole sender until a Player takes it over: every error return below destroys it and thereby
  // tells the thread to close whatever it opened.
  auto hold = std::make_shared<HoldSender>(hold_channel);
  try {
    // Detached, since a hung opening could not be joined within the limit. The thread gets shared
    // pointers by value and so needs nothing from this frame.
    std::thread(playback_thread_main, output, report, hold_channel).detach();
  } catch (const std::system_error& e) {
    return err(std::string(e.what()));
  }
  std::unique_lock lock(report->mutex);
  const bool answered = report->cv.wait_for(lock, limit, [&] { return report->message || report->closed; });
  if (!answered) {
    return err("the sound server did not open the output within " + duration_text(limit));
  }
  // The thread ended without reporting, as it does when the opening throws.
  if (!report->message) return err(std::string("receiving on a closed channel"));
  auto message = std::move(*report->message);
  if (!message.ok()) return err(std::move(message).error());
  return Player{std::move(hold), std::move(message).value()};
}

// Empties the queue but keeps the player and its open output for the next reading. play() undoes
// an earlier pause, which would otherwise silence the clips that follow.
void player_stop(PlayerSlot& slot) {
  slot.paused = false;
  std::lock_guard lock(slot.lock);
  if (slot.player) {
    slot.player->queue->clear();
    slot.player->queue->play();
  }
}

namespace {
// Copies the pointer under the lock, so callers can use the queue without it, even if the slot
// drops its player meanwhile.
std::shared_ptr<PlaybackQueue> queue_of(PlayerSlot& slot) {
  std::lock_guard lock(slot.lock);
  return slot.player ? slot.player->queue : nullptr;
}
}  // namespace

// The flag is set before the queue is looked up: a clip being appended at the same time either
// sees the flag, or its player is already there to be paused here. With no player yet, the flag
// alone pauses the first clip.
void player_pause(PlayerSlot& slot) {
  slot.paused = true;
  if (auto q = queue_of(slot)) q->pause();
}

void player_resume(PlayerSlot& slot) {
  slot.paused = false;
  if (auto q = queue_of(slot)) q->play();
}

// A slot without a player counts as finished.
bool playback_finished(PlayerSlot& slot) {
  auto q = queue_of(slot);
  return !q || q->pending() == 0;
}

// Blocks on the slot's mutex and perhaps on the sound server, so it belongs on the blocking pool.
// The generation is compared again after each stretch in which the lock was released, and the
// append happens under the same lock as the last comparison.
Result<bool, std::string> play_samples(PlayerSlot& slot, AudioClip clip, const ReadingGeneration& generation,
                                       std::uint64_t g, const std::shared_ptr<AudioOutput>& output,
                                       std::chrono::milliseconds open_limit) {
  if (clip.rate == 0) return false;
  std::unique_lock lock(slot.lock);
  if (generation.current() != g) return false;
  if (slot.player) {
    if (auto failure = slot.player->queue->failure()) {
      // Example: reading 7 appended a clip and the output failed. Another clip of reading 7 gets
      // the failure, since sound was lost; the first clip of reading 8 just gets a new output.
      const bool ours = slot.last_generation == g;
      slot.player.reset();  // the playback thread closes the dead stream
      if (ours) return err(std::move(*failure));
    }
  }
  if (!slot.player) {
    // The wait releases the lock. Afterwards there may be a player to use, or none if the other
    // opening failed, in which case this call opens one itself.
    slot.opened.wait(lock, [&] { return !slot.opening; });  // another opening is bounded too
    if (generation.current() != g) return false;
    if (!slot.player) {
      // The flag admits one opening at a time while the lock is released, so that a stop or pause
      // can take the lock meanwhile.
      slot.opening = true;
      lock.unlock();
      auto started = start_player(output, open_limit);
      lock.lock();
      // Done for success and failure alike, before the result is looked at; otherwise those
      // waiting on `opened` would sleep on after a failed opening.
      slot.opening = false;
      slot.opened.notify_all();
      // A reading stopped or superseded while its output was opening is
      // over whatever the opening gave: its failure is nobody's to hear.
      if (!started.ok()) {
        if (generation.current() != g) return false;
        return err(std::move(started).error());
      }
      // Stored even if the reading was superseded, so the next one finds the output open.
      slot.player = std::move(started).value();
    }
    // A stop during the opening found nothing to clear: refuse the clip.
    if (generation.current() != g) return false;
  }
  // Pausing comes before the append, so that a clip added to a paused slot does not start to
  // sound.
  if (slot.paused) slot.player->queue->pause();
  slot.player->queue->append(std::move(clip));
  slot.last_generation = g;
  return true;
}

// ---- speech control -------------------------------------------------------------

SpeechControl::SpeechControl(ProviderAccess access, KeyStorePtr keys, std::shared_ptr<AudioOutput> out)
    : provider_access(std::move(access)), key_store(std::move(keys)), output(std::move(out)) {}

// The order matters: play_samples compares the generation under the slot's lock, so after the
// raise a clip is either refused or was appended before the clear. Clearing first would let an old
// clip slip in between.
std::uint64_t SpeechControl::stop_reading() {
  const std::uint64_t g = bump_generation();
  player_stop(*player_slot);
  return g;
}

void SpeechControl::pause_reading() { player_pause(*player_slot); }
void SpeechControl::resume_reading() { player_resume(*player_slot); }
// The qualifier is needed because the member's name hides the free function here.
bool SpeechControl::playback_finished() { return talvio::playback_finished(*player_slot); }

PartLimits part_limits_for(TtsProvider provider) {
  switch (provider) {
    case TtsProvider::OpenAi: return {1500, std::nullopt};
    case TtsProvider::Google: return {2500, 4800};
    default: return {2500, std::nullopt};
  }
}

// Without a default case a compiler can warn about an outcome that was added but not handled; the
// last return serves values outside the enumeration.
std::string_view text_of(ReadOutcome outcome) {
  switch (outcome) {
    case ReadOutcome::Done: return "done";
    case ReadOutcome::Stopped: return "stopped";
    case ReadOutcome::NeedsConsent: return "needsConsent";
  }
  return "done";
}

// ---- the reading loop -------------------------------------------------------------

namespace {

// The outcome of a step raced with the stop signal, shared with the step,
// which may outlive an abandoned race.
template <class T>
struct RaceSlot {
  std::mutex mutex;
  std::optional<T> value;
  // What the step threw instead of giving a value.
  std::optional<std::string> failure;
  // Fired by the step when it ends or by the stop signal, whichever is first; `value` and
  // `failure` tell the two apart.
  std::shared_ptr<Event> done = std::make_shared<Event>();
};

// Counts a step as running for as long as its coroutine exists, whether or
// not it ever starts.
class RunningStep {
 public:
  explicit RunningStep(std::shared_ptr<std::atomic<int>> n) : n_(std::move(n)) { ++*n_; }
  // The source is left with a null pointer and its destructor then skips the decrement, so a step
  // moved into its coroutine is still counted once.
  RunningStep(RunningStep&& other) noexcept : n_(std::move(other.n_)) {}
  RunningStep(const RunningStep&) = delete;
  RunningStep& operator=(const RunningStep&) = delete;
  RunningStep& operator=(RunningStep&&) = delete;
  ~RunningStep() {
    if (n_) --*n_;
  }

 private:
  std::shared_ptr<std::atomic<int>> n_;
};

// Runs the step and stores its outcome before firing `done`, so the awakened race finds it. After
// an abandoned race the outcome goes into the shared slot unread.
template <class T>
awaitable<void> run_step(awaitable<T> step, std::shared_ptr<RaceSlot<T>> slot, [[maybe_unused]] RunningStep running) {
  // A step that throws completes the race as well: left to the detached
  // spawn, the exception would vanish and the reading wait for a stop.
  std::optional<T> value;
  std::optional<std::string> failure;
  try {
    value.emplace(co_await std::move(step));
  } catch (...) {
    failure = describe_exception(std::current_exception());
  }
  {
    std::lock_guard lock(slot->mutex);
    slot->value = std::move(value);
    slot->failure = std::move(failure);
  }
  slot->done->fire();
}

// What a race ends with: the step's value, a stop, or the step's failure.
template <class T>
struct Raced {
  std::optional<T> value;           // none: stopped or failed
  std::optional<std::string> failure;
  // A step that returned an error Result still has a value here; `failure` is for exceptions
  // alone.
  bool stopped() const { return !value && !failure; }
};

// The step's value, or nothing when the stop signal came first. The step is
// then abandoned: it is cancelled where it waits, which stops an HTTP
// request in flight and drops a WebSocket, so the service stops working
// (and billing) for a reading nobody listens to.
template <class T>
awaitable<Raced<T>> race_with_stop(StopState& stop, awaitable<T> step,
                                   const std::shared_ptr<std::atomic<int>>& running) {
  auto slot = std::make_shared<RaceSlot<T>>();
  // The step runs on a strand of its own, the executor on which its cancellation has to be
  // emitted.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  const auto cancel =
      spawn_cancellable(strand, run_step<T>(std::move(step), slot, RunningStep(running)), [](std::exception_ptr) {});
  // If the stop has already fired, this fires `done` at once and the step just started is
  // cancelled below.
  stop.attach(slot->done);
  co_await slot->done->wait();
  stop.detach();
  {
    std::lock_guard lock(slot->mutex);
    // An outcome that is there wins even if a stop came too. A clip obtained that way is still
    // refused by play_samples, which compares the generation.
    if (slot->value || slot->failure) co_return Raced<T>{std::move(slot->value), std::move(slot->failure)};
  }
  cancel.cancel();
  co_return Raced<T>{};
}

// The result carries no meaning; race_with_stop needs a type it can hold in an optional, which
// void is not.
awaitable<bool> sleep_for(Millis wait) {
  asio::steady_timer timer(co_await asio::this_coro::executor, wait);
  co_await timer.async_wait(asio::use_awaitable);
  co_return true;
}


// Owns everything it uses, so that it may outlive an abandoned reading.
awaitable<Result<AudioClip, ProviderError>> owned_synthesis(TtsProvider provider, std::string text, std::string voice,
                                                            float speed, ProviderAccess access, std::string key,
                                                            std::shared_ptr<std::vector<std::string>> request_ids) {
  // Awaiting here, rather than returning the awaitable, keeps this frame and the parameters in it
  // alive until the synthesis ends.
  co_return co_await synthesize(provider, std::move(text), std::move(voice), speed, access, std::move(key),
                                *request_ids);
}

awaitable<Result<std::string, ProviderError>> owned_voice_pick(ProviderAccess access, std::string key,
                                                               ResponseLanguage language) {
  co_return co_await pick_mistral_voice(access, std::move(key), language);
}

// Gives a voice already known the same awaitable type as a pick, so both take the same path
// through the race.
awaitable<Result<std::string, ProviderError>> ready_voice_result(std::string voice) { co_return voice; }

// What the end of a reading looks at, read in one blocking job.
struct EndCheck {
  std::shared_ptr<PlaybackQueue> queue;
  std::optional<std::string> failure;
  bool finished = false;
};

// Until the queue says it played out or failed, or `poll` passed.
awaitable<bool> wait_for_idle(std::shared_ptr<PlaybackQueue> queue, Millis poll) {
  // Shared with both callbacks, since either may run after this coroutine has ended; the later
  // fire does nothing.
  auto woken = std::make_shared<Event>();
  asio::steady_timer timer(co_await asio::this_coro::executor, poll);
  // Fires on expiry and on cancellation alike. Event itself does not react to cancellation, so an
  // abandoned wait lives on until the timer or the queue fires it, and is counted in
  // `running_steps` until then.
  timer.async_wait([woken](const boost::system::error_code&) { woken->fire(); });
  if (queue) queue->when_idle([woken] { woken->fire(); });
  co_await woken->wait();
  timer.cancel();
  co_return true;
}

// The failures worth another try after a wait; any other kind ends the reading at once.
bool is_passing(const ProviderError& e) {
  using K = ProviderError::Kind;
  return e.kind == K::RateLimited || e.kind == K::Overloaded || e.kind == K::Timeout || e.kind == K::Network;
}

SpeechError speech_error(SpeechError::Kind kind) {
  SpeechError e;
  e.kind = kind;
  return e;
}

SpeechError provider_failure(ProviderError p) {
  SpeechError e = speech_error(SpeechError::Kind::Provider);
  e.provider = std::move(p);
  return e;
}

SpeechError task_failure(std::string text) {
  SpeechError e = speech_error(SpeechError::Kind::Task);
  e.text = std::move(text);
  return e;
}

// A step raced with the stop signal threw: the reading ends with that
// failure, unless it was stopped meanwhile.
Result<ReadOutcome, SpeechError> step_failed(const SpeechControl& control, std::uint64_t g, std::string text) {
  if (control.reading_superseded(g)) return ReadOutcome::Stopped;
  return err(task_failure(std::move(text)));
}

}  // namespace

// `control` and `runtime` are references and must outlive the coroutine, while the request and the
// callback are its own. The checks before stop_reading leave an earlier reading playing when this
// one is refused.
awaitable<Result<ReadOutcome, SpeechError>> read_aloud(ReadRequest request, SpeechControl& control,
                                                       ProgressCallback progress, Runtime& runtime) {
  const std::string text(text::trim(request.text));
  if (text.empty()) co_return err(speech_error(SpeechError::Kind::NoText));
  // Consent has three states: unset asks for it, false is a refusal, true goes on.
  if (!request.consent) co_return ReadOutcome::NeedsConsent;
  if (!*request.consent) co_return err(speech_error(SpeechError::Kind::Declined));

  // Nor does it stop a reading that a later page began.
  if (request.wanted && !request.wanted()) co_return ReadOutcome::Stopped;
  const std::uint64_t g = control.stop_reading();
  const std::shared_ptr<StopState> stop = control.generation->subscribe();
  // A raise between our own and the subscription also supersedes us.
  if (control.reading_superseded(g)) co_return ReadOutcome::Stopped;
  if (request.wanted && !request.wanted()) co_return ReadOutcome::Stopped;

  const KeyGroup group = key_group(request.provider);
  // Three layers are unpacked in turn: the job that reads may fail, the key store may report an
  // error, and the store may hold no key for the group.
  auto key_read = co_await read_api_key_later(runtime, control.key_store, group);
  if (!key_read.ok()) co_return err(task_failure(std::move(key_read).error()));
  if (!key_read->ok()) {
    SpeechError e = speech_error(SpeechError::Kind::KeyStore);
    e.key = std::move(key_read->error());
    co_return err(std::move(e));
  }
  if (!key_read->value()) {
    SpeechError e = speech_error(SpeechError::Kind::MissingKey);
    e.group = group;
    co_return err(std::move(e));
  }
  const std::string key = *key_read->value();

  std::string voice = voice_for(request.voices, request.provider);
  const bool pick_voice = request.provider == TtsProvider::Mistral && voice.empty();
  // The split and the language guess take time in proportion to the text
  // (a text file may hold 4 MB), so they run on the blocking pool and leave
  // the workers to the other commands.
  struct Prepared {
    std::vector<std::string> parts;
    ResponseLanguage language = ResponseLanguage::Auto;
  };
  // `text` is captured by reference because it lives in this coroutine's frame, which waits for
  // the job.
  auto prepare_job = [&text, limits = part_limits_for(request.provider), pick_voice] {
    Prepared prepared;
    prepared.parts = split_speech_parts(text, limits);
    if (pick_voice) prepared.language = guess_language(text);
    return prepared;
  };
  auto prepared = co_await runtime.run_blocking(std::move(prepare_job));
  if (!prepared.ok()) co_return err(task_failure(std::move(prepared).error()));
  const std::vector<std::string> parts = std::move(prepared->parts);
  // The stop signal does not interrupt a blocking job, so a stop during the split is noticed here.
  if (control.reading_superseded(g)) co_return ReadOutcome::Stopped;

  {
    auto step = pick_voice ? owned_voice_pick(control.provider_access, key, prepared->language)
                           : ready_voice_result(voice);
    auto raced = co_await race_with_stop(*stop, std::move(step), control.running_steps);
    if (raced.failure) co_return step_failed(control, g, std::move(*raced.failure));
    if (raced.stopped()) co_return ReadOutcome::Stopped;
    auto& chosen = *raced.value;
    if (!chosen.ok()) co_return err(provider_failure(std::move(chosen).error()));
    voice = std::move(chosen).value();
  }

  const float speed = request.speed;
  // One list for all parts and tries, shared so that an abandoned synthesis can still write to it.
  auto request_ids = std::make_shared<std::vector<std::string>>();
  const std::uint64_t n = parts.size();
  // Counted from 1 for the callback: three parts report (1, 3), (2, 3) and (3, 3), and the text is
  // at i - 1.
  for (std::uint64_t i = 1; i <= n; ++i) {
    if (control.reading_superseded(g)) co_return ReadOutcome::Stopped;
    if (progress) progress(i, n);
    // Each part starts with the full list of waits. Two waits allow three tries; a passing failure
    // of the third is reported.
    std::vector<Millis> waits = control.retry_waits;
    std::size_t next_wait = 0;
    AudioClip clip;
    while (true) {
      auto step = owned_synthesis(request.provider, parts[i - 1], voice, speed, control.provider_access, key,
                                  request_ids);
      auto raced = co_await race_with_stop(*stop, std::move(step), control.running_steps);
      if (raced.failure) co_return step_failed(control, g, std::move(*raced.failure));
      if (raced.stopped()) co_return ReadOutcome::Stopped;
      auto& got = *raced.value;
      if (got.ok()) {
        clip = std::move(got).value();
        break;
      }
      ProviderError failure = std::move(got).error();
      if (!is_passing(failure) || next_wait >= waits.size()) co_return err(provider_failure(std::move(failure)));
      auto waited = co_await race_with_stop(*stop, sleep_for(waits[next_wait++]), control.running_steps);
      if (waited.failure) co_return step_failed(control, g, std::move(*waited.failure));
      if (waited.stopped()) co_return ReadOutcome::Stopped;
    }

    // The job owns shared pointers and the clip instead of referring to `control`; it is mutable
    // so that the clip can be moved out.
    auto play_job = [slot = control.player_slot, generation = control.generation, output = control.output,
                     limit = control.open_timeout, clip = std::move(clip), g]() mutable {
      return play_samples(*slot, std::move(clip), *generation, g, output, limit);
    };
    auto played = co_await runtime.run_blocking(std::move(play_job));
    if (!played.ok()) co_return err(task_failure(std::move(played).error()));
    if (!played->ok()) {
      SpeechError e = speech_error(SpeechError::Kind::NoOutputDevice);
      e.text = std::move(played->error());
      co_return err(std::move(e));
    }
    if (!played->value()) co_return ReadOutcome::Stopped;
  }

  // With the clips queued, this alternates between looking at the queue and waiting for it, until
  // it is finished, fails or the reading is stopped.
  while (true) {
    auto check_job = [slot = control.player_slot] {
      EndCheck c;
      c.queue = queue_of(*slot);
      c.failure = c.queue ? c.queue->failure() : std::nullopt;
      c.finished = !c.queue || c.queue->pending() == 0;
      return c;
    };
    auto checked = co_await runtime.run_blocking(std::move(check_job));
    std::shared_ptr<PlaybackQueue> queue;
    // If the job itself failed, `queue` stays null and the wait below is just the poll interval
    // before another look.
    if (checked.ok()) {
      // A stop empties the queue, which looks the same as having played out; the generation tells
      // Stopped from Done. It is read once so that both decisions below agree.
      const bool superseded = control.reading_superseded(g);
      if (checked->failure && !superseded) {
        SpeechError e = speech_error(SpeechError::Kind::NoOutputDevice);
        e.text = std::move(*checked->failure);
        co_return err(std::move(e));
      }
      if (checked->finished || checked->failure) co_return superseded ? ReadOutcome::Stopped : ReadOutcome::Done;
      queue = std::move(checked->queue);
    }
    auto waited =
        co_await race_with_stop(*stop, wait_for_idle(std::move(queue), control.playback_poll), control.running_steps);
    if (waited.failure) co_return step_failed(control, g, std::move(*waited.failure));
    if (waited.stopped()) co_return ReadOutcome::Stopped;
  }
}

}  // namespace talvio
