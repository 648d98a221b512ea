// Every CommandError variant, as the page receives it.
#include "common/command_error.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>
#include <vector>

using namespace talvio;
using namespace talvio::desktop;

namespace {

// One row: an error and the exact JSON text expected for it. The name appears only in a failure
// message.
struct Case {
  const char* name;
  CommandError error;
  const char* json;
};

// Shared by the rows whose recording was kept. Its fields are given as id, creation time and
// seconds, but appear in the JSON by key order: createdAt, id, seconds.
UnsentRecording kept_recording() { return {"1700000000-2500-0", 1700000000, 2.5}; }

// Builds the rows afresh on each call. Every row is written as its own error type and converted to
// CommandError, so the table also checks that these conversions exist.
std::vector<Case> cases() {
  // Stands as the cause in one kept row, where its code and message come through. In the two
  // SpeechError rows it only fills a member that their kind does not use: with NoOutputDevice the
  // JSON shows just the "no sink" detail, and neither this error nor the key error beside it.
  const auto invalid_key = ProviderError::invalid_key();
  // The status goes into the message and only "boom" into the detail. As the reason of an unkept
  // recording, its whole message, "the provider answered 500: boom", becomes the detail beside the
  // storage failure's own code and message; with std::nullopt as the reason the detail stays the
  // storage failure's.
  const auto api = ProviderError::api(500, "boom");
  // Keys are in alphabetical order in every expected text, and kind and message are always there.
  // Code, detail, group, kept, pending and held appear only where they apply; the settings, app
  // and task rows have no code at all. Wrapped errors are flattened: pending(4, kept_as(recording,
  // api)) gives one object with the provider's code, detail and message, kept from the inner
  // wrapper and pending 4 from the outer. The same cause can get another code by its owner: a
  // missing data key is "locked" for the history but "storage" for the draft.
  return {
      {"settings io", SettingsError::io("/c/settings.json", "Permission denied"),
       R"({"kind":"settings","message":"could not read or write the settings file /c/settings.json: Permission denied"})"},
      {"app", AppError{"window not found"}, R"({"kind":"app","message":"window not found"})"},
      {"capture no device", CaptureError::no_device(),
       R"({"code":"noDevice","kind":"audio","message":"no microphone was found"})"},
      {"capture device", CaptureError::device("stream broke"),
       R"({"code":"device","detail":"stream broke","kind":"audio","message":"the microphone failed: stream broke"})"},
      {"decode unreadable", DecodeError::unreadable("No such file or directory"),
       R"({"code":"fileUnreadable","detail":"No such file or directory","kind":"file","message":"the file could not be opened: No such file or directory"})"},
      {"decode no audio", DecodeError::no_audio(),
       R"({"code":"fileNoAudio","kind":"file","message":"the file contains no audio"})"},
      {"not audio", NotAudio{}, R"({"code":"notAudio","kind":"file","message":"only audio files can be opened"})"},
      {"dictation missing key", DictationError::missing_key(KeyGroup::Mistral),
       R"({"code":"missingKey","group":"mistral","kind":"dictation","message":"no API key is stored for mistral"})"},
      {"dictation unreadable", DictationError::unreadable(),
       R"({"code":"damaged","kind":"dictation","message":"the recording could not be read"})"},
      {"dictation kept invalid key", DictationError::kept_as(kept_recording(), DictationError::from_provider(invalid_key)),
       R"({"code":"invalidKey","kept":{"createdAt":1700000000,"id":"1700000000-2500-0","seconds":2.5},"kind":"dictation","message":"the API key was rejected"})"},
      {"dictation pending around kept",
       DictationError::pending(4, DictationError::kept_as(kept_recording(), DictationError::from_provider(api))),
       R"({"code":"api","detail":"boom","kept":{"createdAt":1700000000,"id":"1700000000-2500-0","seconds":2.5},"kind":"dictation","message":"the provider answered 500: boom","pending":4})"},
      {"dictation pending storage",
       DictationError::pending(2, DictationError::from_storage(UnsentError::io("/d/unsent", "No space left on device"))),
       R"({"code":"storage","detail":"No space left on device","kind":"dictation","message":"could not read or write kept recordings in /d/unsent: No space left on device","pending":2})"},
      // A send that failed and could keep its recording nowhere: the storage
      // failure, the send's reason as the detail, and held.
      {"dictation held, not sent and not kept",
       DictationError::unkept(UnsentError::io("/d/unsent", "No space left on device"), DictationError::from_provider(api)),
       R"({"code":"storage","detail":"the provider answered 500: boom","held":true,"kind":"dictation","message":"could not read or write kept recordings in /d/unsent: No space left on device"})"},
      {"dictation held, declined and not kept",
       DictationError::unkept(UnsentError::io("/d/unsent", "No space left on device"), std::nullopt),
       R"({"code":"storage","detail":"No space left on device","held":true,"kind":"dictation","message":"could not read or write kept recordings in /d/unsent: No space left on device"})"},
      {"dictation task", DictationError::task("lost"),
       R"({"kind":"dictation","message":"a background task failed: lost"})"},
      {"ai declined", AssistantError{AssistantError::Kind::Declined},
       R"({"code":"consentDeclined","kind":"ai","message":"sending to a service is declined"})"},
      {"speech no output", SpeechError{SpeechError::Kind::NoOutputDevice, KeyGroup::OpenAi, invalid_key, KeyError::not_text(), "no sink"},
       R"({"code":"playback","detail":"no sink","kind":"speech","message":"no output device could be opened: no sink"})"},
      {"speech key store not text", SpeechError{SpeechError::Kind::KeyStore, KeyGroup::OpenAi, invalid_key, KeyError::not_text(), ""},
       R"({"code":"keychain","kind":"speech","message":"the stored API key is not text"})"},
      {"text file too large", TextFileError{TextFileError::Kind::TooLarge, ""},
       R"({"code":"textTooLarge","kind":"file","message":"the file is larger than 4 MB"})"},
      {"text file io", TextFileError{TextFileError::Kind::Io, "Is a directory"},
       R"({"code":"fileUnreadable","detail":"Is a directory","kind":"file","message":"the file could not be opened: Is a directory"})"},
      {"provider api", api,
       R"({"code":"api","detail":"boom","kind":"dictation","message":"the provider answered 500: boom"})"},
      {"provider timeout", ProviderError::timeout(),
       R"({"code":"timeout","kind":"dictation","message":"the provider did not answer in time"})"},
      {"key store refused", KeyError::refused("locked collection"),
       R"({"code":"keychain","detail":"locked collection","kind":"keys","message":"the credential store refused: locked collection"})"},
      {"history missing key", HistoryError::crypto(SealError::missing_key()),
       R"({"code":"locked","kind":"history","message":"the key for this data is missing from the credential store"})"},
      {"history wrong key length", HistoryError::crypto(SealError::wrong_key_length()),
       R"({"code":"storage","kind":"history","message":"the stored key has the wrong length"})"},
      {"history key store", HistoryError::crypto(SealError::key_store(KeyError::unavailable("no bus"))),
       R"({"code":"keychain","detail":"no bus","kind":"history","message":"no credential store is available on this system: no bus"})"},
      {"history damaged", HistoryError::damaged("expected value at line 1 column 1"),
       R"({"code":"storage","detail":"expected value at line 1 column 1","kind":"history","message":"the history file is damaged: expected value at line 1 column 1"})"},
      {"draft missing key", DraftError::crypto(SealError::missing_key()),
       R"({"code":"storage","kind":"app","message":"the key for this data is missing from the credential store"})"},
      {"draft key store", DraftError::crypto(SealError::key_store(KeyError::refused("no"))),
       R"({"code":"keychain","detail":"no","kind":"app","message":"the credential store refused: no"})"},
      {"draft too large", DraftError::too_large("67108900 bytes, at most 67108864"),
       R"({"code":"draftTooLarge","detail":"67108900 bytes, at most 67108864","kind":"app","message":"the texts are larger than a draft can hold: 67108900 bytes, at most 67108864"})"},
      {"unsent no recording", UnsentError::no_recording("x-1"),
       R"({"code":"storage","detail":"no kept recording has the id x-1","kind":"unsent","message":"no kept recording has the id x-1"})"},
      {"unsent crypto", UnsentError::crypto(SealError::undecryptable()),
       R"({"code":"storage","detail":"the data cannot be decrypted","kind":"unsent","message":"the data cannot be decrypted"})"},
      {"not recording", NotRecording{}, R"({"code":"notRecording","kind":"audio","message":"no recording is running"})"},
      {"empty key", EmptyKey{}, R"({"code":"emptyKey","kind":"keys","message":"the key is empty"})"},
      {"missing key", MissingKey{KeyGroup::Google},
       R"({"code":"missingKey","group":"google","kind":"dictation","message":"no API key is stored for google"})"},
      {"task failed", TaskFailed{"panicked"}, R"({"kind":"app","message":"a background task failed: panicked"})"},
      {"shortcut needs modifier", ShortcutError::needs_modifier(),
       R"({"code":"shortcutNeedsModifier","kind":"shortcut","message":"a shortcut needs Cmd, Ctrl or Alt, unless it is a function key"})"},
      {"shortcut taken", ShortcutError::taken("BadAccess"),
       R"({"code":"shortcutTaken","detail":"BadAccess","kind":"shortcut","message":"the shortcut could not be registered: BadAccess"})"},
  };
}

}  // namespace

TEST(CommandError, EachVariantAsThePageReadsIt) {
  // The vector returned by cases() is a temporary that the range-for keeps alive for the whole
  // loop, so the references into it stay valid.
  for (const Case& c : cases()) {
    // The whole text is compared, so a key that is added, dropped or moved fails the row.
    // EXPECT_EQ lets the remaining rows run, and the name tells which one failed.
    EXPECT_EQ(command_error_json(c.error), c.json) << c.name;
  }
}

// The page keeps a sentence for every code; the list it is checked against
// is the file beside the error code, so the two cannot drift apart.
TEST(CommandError, CodesAreExactlyThePublishedList) {
  // The macro is joined with the literal at compile time, so the list is read from the source
  // tree, which must be present where the test runs.
  std::ifstream file(TALVIO_SOURCE_DIR "/desktop/src/common/error_codes.txt");
  // Stops here if the list cannot be opened; going on would compare against an empty set and
  // report every code as unpublished.
  ASSERT_TRUE(file.good());
  std::set<std::string> published;
  for (std::string line; std::getline(file, line);) {
    // One code to a line. Blank lines are skipped, but nothing is trimmed, so a stray space would
    // make a different code.
    if (!line.empty()) published.insert(line);
  }
  // A new code means a new line in the list, a new number here and an error below that produces
  // it.
  EXPECT_EQ(published.size(), 44u);

  // Forty-six errors are collected for the 44 codes, since different errors may share one:
  // DecodeError::unreadable and the Io kind of TextFileError both give fileUnreadable. The set
  // folds such repeats.
  std::set<std::string> produced;
  // Taking a CommandError lets each error type below be passed as it is and converted on the way
  // in.
  auto collect = [&](const CommandError& e) {
    // The code is optional; an error without one, as TaskFailed is, would add nothing to the set.
    if (auto code = command_error_code(e).code) produced.insert(*code);
  };
  // The "x" given here and below only fills a text that ends up in the detail or message; the code
  // depends on the variant alone.
  for (auto e : {CaptureError::no_device(), CaptureError::device_gone(), CaptureError::permission_denied(),
                 CaptureError::busy(), CaptureError::device("x")}) {
    collect(e);
  }
  for (auto e : {DecodeError::unreadable("x"), DecodeError::unsupported("x"), DecodeError::no_audio(),
                 DecodeError::damaged("x")}) {
    collect(e);
  }
  collect(NotAudio{});
  // One error from each of thirteen factories, the largest group of codes. The status 400 here and
  // the 500 in the table belong to the same variant, api, so either would do.
  std::vector<ProviderError> providers = {
      ProviderError::invalid_key(), ProviderError::forbidden("x"), ProviderError::rate_limited(),
      ProviderError::overloaded("x"), ProviderError::timeout(), ProviderError::quota("x"),
      ProviderError::api(400, "x"), ProviderError::network("x"), ProviderError::bad_answer("x"),
      ProviderError::no_language(), ProviderError::no_transcript(), ProviderError::declined(),
      ProviderError::no_answer()};
  for (const auto& p : providers) collect(p);
  // Only the kind is set, the other members keep their defaults, because the kind is what selects
  // the code.
  for (auto k : {AssistantError::Kind::NoText, AssistantError::Kind::Declined, AssistantError::Kind::MissingKey,
                 AssistantError::Kind::KeyStore}) {
    collect(AssistantError{k});
  }
  // Gives "playback", the code for an output device that could not be opened.
  collect(SpeechError{SpeechError::Kind::NoOutputDevice});
  for (auto k : {TextFileError::Kind::NotTextFile, TextFileError::Kind::TooLarge, TextFileError::Kind::NotText,
                 TextFileError::Kind::Io}) {
    collect(TextFileError{k, ""});
  }
  // Gives "locked". It has to be wrapped in a HistoryError, because the same SealError inside a
  // DraftError gives "storage".
  collect(HistoryError::crypto(SealError::missing_key()));
  collect(DraftError::too_large("x"));
  // Gives "storage", the code that other failures of the kept recordings share; the id appears
  // only in the detail and the message.
  collect(UnsentError::no_recording("x"));
  collect(NotRecording{});
  collect(EmptyKey{});
  collect(MissingKey{KeyGroup::OpenAi});
  for (auto e : {ShortcutError::invalid("x"), ShortcutError::needs_modifier(), ShortcutError::reserved(),
                 ShortcutError::taken("x")}) {
    collect(e);
  }
  // Only the codes a DictationError has of its own are needed here. Its pending and kept_as
  // wrappers pass on the code of the error inside them, such as "invalidKey" or "api" in the table
  // above, so they would add nothing new.
  collect(DictationError::empty());
  collect(DictationError::no_recording(1));
  collect(DictationError::already_sending("1-2-3"));
  collect(DictationError::unreadable());

  // Equality checks both directions: a produced code absent from the list fails, and so does a
  // listed code that nothing above produces. A new error variant is covered only once it is
  // collected above.
  EXPECT_EQ(produced, published);
}
