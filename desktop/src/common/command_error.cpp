/*
 * Turns the error a command failed with into the JSON object the page receives.
 * serialize_command_error asks four visitors over the same variant for the kind, the message, an
 * optional detail and an optional code with its extras, and command_error_json makes text of the
 * result. The helpers above them unpack nested errors: a dictation error may sit inside Kept and
 * Pending wrappers, and a store error may hold a seal error that holds a key error. Nothing is
 * shared or changed between calls, so the visitors can run in any order.
 */
#include "common/command_error.hpp"

namespace talvio::desktop {

namespace {

// Merges several lambdas into one callable for std::visit. Overload resolution picks the lambda
// for the held type, and a `const auto&` lambda is chosen only when no lambda names that type.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
// Lets Overload{...} deduce its bases from the lambdas, whose types have no names to write out.
template <class... F>
Overload(F...) -> Overload<F...>;

// NotText yields no detail; each other kind passes on its text.
std::optional<std::string> key_error_detail(const KeyError& e) {
  if (e.kind == KeyError::Kind::NotText) return std::nullopt;
  return e.text;
}

// An Io error gives its bare text, any other kind its whole message, so an unsent error comes with
// a detail in either case.
std::optional<std::string> unsent_detail(const UnsentError& e) {
  if (e.kind == UnsentError::Kind::Io) return e.text;
  return e.message();
}

// Only a key store failure has a nested error to quote. For the other kinds the page has the
// message and the code.
std::optional<std::string> seal_detail(const SealError& e) {
  if (e.kind == SealError::Kind::KeyStore) return key_error_detail(e.key_error);
  return std::nullopt;
}

// History and draft errors share their shape; only the codes differ.
template <class StoreError>
std::optional<std::string> store_detail(const StoreError& e) {
  // Used for both store types, so it may name only kinds and members that both have. A kind found
  // in one of them alone ends in the default and must be handled by the caller first, as TooLarge
  // is for drafts.
  switch (e.kind) {
    case StoreError::Kind::Io: return e.text;
    case StoreError::Kind::Crypto: return seal_detail(e.seal);
    case StoreError::Kind::Damaged: return e.text;
    default: break;
  }
  return std::nullopt;
}

// Walks through Kept and Pending wrappers to the error that says what went wrong.
const DictationError& innermost(const DictationError& e) {
  // A pointer, because the walk has to move on and a reference cannot be rebound. The result
  // points into the chain that `e` owns and is valid only while `e` lives. A wrapper with no inner
  // error ends the walk and is returned itself.
  const DictationError* at = &e;
  while ((at->kind == DictationError::Kind::Kept || at->kind == DictationError::Kind::Pending) && at->inner) {
    at = at->inner.get();
  }
  return *at;
}

std::optional<std::string> dictation_detail(const DictationError& outer) {
  // The walk passes through Kept and Pending only. A Storage error can have an inner error too,
  // but the walk stops at it, so that inner one is read in the switch below.
  const DictationError& e = innermost(outer);
  switch (e.kind) {
    case DictationError::Kind::Provider: return e.provider.detail();
    case DictationError::Kind::KeyStore: return key_error_detail(e.key);
    // A send whose recording could be kept nowhere: why it was not sent.
    case DictationError::Kind::Storage: return e.inner ? e.inner->message() : unsent_detail(e.storage);
    default: return std::nullopt;
  }
}

// Walks the same chain as innermost, but collects what the wrappers carry on the way down. For
// example, Pending with id 7 around Kept around a provider error gives pending 7, the kept record
// and the provider's code, all in one result.
CommandErrorCode dictation_code(const DictationError& outer) {
  CommandErrorCode out;
  const DictationError* at = &outer;
  while ((at->kind == DictationError::Kind::Kept || at->kind == DictationError::Kind::Pending) && at->inner) {
    // The outermost wrapper of each sort wins: a value already set is not replaced by one found
    // deeper.
    if (at->kind == DictationError::Kind::Kept && !out.kept) out.kept = at->kept;
    if (at->kind == DictationError::Kind::Pending && !out.pending) out.pending = at->pending_id;
    at = at->inner.get();
  }
  switch (at->kind) {
    case DictationError::Kind::Empty: out.code = "empty"; break;
    case DictationError::Kind::NoRecording: out.code = "noRecording"; break;
    case DictationError::Kind::Sending: out.code = "alreadySending"; break;
    case DictationError::Kind::MissingKey:
      out.code = "missingKey";
      out.group = at->group;
      break;
    case DictationError::Kind::Unreadable: out.code = "damaged"; break;
    case DictationError::Kind::Provider: out.code = at->provider.code(); break;
    case DictationError::Kind::KeyStore: out.code = "keychain"; break;
    case DictationError::Kind::Storage:
      out.code = "storage";
      out.held = at->held;
      break;
    // These leave the code unset, and the page then gets no "code" member. Kept and Pending arrive
    // here only when they wrap nothing, since the loop above steps through them otherwise.
    case DictationError::Kind::Task:
    case DictationError::Kind::Kept:
    case DictationError::Kind::Pending: break;
  }
  return out;
}

// The AI and read-aloud errors share most of their codes.
template <class ServiceError>
CommandErrorCode service_code(const ServiceError& e) {
  CommandErrorCode out;
  using K = typename ServiceError::Kind;
  switch (e.kind) {
    case K::NoText: out.code = "emptyText"; break;
    case K::Declined: out.code = "consentDeclined"; break;
    case K::MissingKey:
      out.code = "missingKey";
      out.group = e.group;
      break;
    case K::Provider: out.code = e.provider.code(); break;
    case K::KeyStore: out.code = "keychain"; break;
    // Kinds with no shared code stay without one here; NoOutputDevice passes through and gets its
    // code below.
    default: break;
  }
  // Decided at compile time: for AssistantError the branch is dropped, so its Kind does not need a
  // NoOutputDevice.
  if constexpr (std::is_same_v<ServiceError, SpeechError>) {
    if (e.kind == K::NoOutputDevice) out.code = "playback";
  }
  return out;
}

// For errors that have a code and nothing else to report; the other members keep their defaults.
CommandErrorCode only(const char* code) {
  CommandErrorCode out;
  out.code = code;
  return out;
}

}  // namespace

// There is no catch-all here on purpose of the type check: a type added to the variant does not
// compile until it is given a kind. Kinds are coarser than types: a decode failure, a non-audio
// file and a text file error are all "file".
const char* command_error_kind(const CommandError& error) {
  return std::visit(Overload{
                        [](const SettingsError&) { return "settings"; },
                        [](const AppError&) { return "app"; },
                        [](const CaptureError&) { return "audio"; },
                        [](const DecodeError&) { return "file"; },
                        [](const NotAudio&) { return "file"; },
                        [](const DictationError&) { return "dictation"; },
                        [](const AssistantError&) { return "ai"; },
                        [](const SpeechError&) { return "speech"; },
                        [](const TextFileError&) { return "file"; },
                        [](const ProviderError&) { return "dictation"; },
                        [](const KeyError&) { return "keys"; },
                        [](const HistoryError&) { return "history"; },
                        [](const DraftError&) { return "app"; },
                        [](const UnsentError&) { return "unsent"; },
                        [](const NotRecording&) { return "audio"; },
                        [](const EmptyKey&) { return "keys"; },
                        [](const MissingKey&) { return "dictation"; },
                        [](const TaskFailed&) { return "app"; },
                        [](const ShortcutError&) { return "shortcut"; },
                    },
                    error.value());
}

// Types not named here must offer message(), or the catch-all does not compile. The lambdas build
// std::string explicitly because std::visit needs one return type from all of them.
std::string command_error_message(const CommandError& error) {
  return std::visit(Overload{
                        [](const AppError& e) { return e.text; },
                        [](const NotAudio&) { return std::string("only audio files can be opened"); },
                        [](const NotRecording&) { return std::string("no recording is running"); },
                        [](const EmptyKey&) { return std::string("the key is empty"); },
                        [](const MissingKey& e) {
                          return "no API key is stored for " + std::string(text_of(e.group));
                        },
                        [](const TaskFailed& e) { return "a background task failed: " + e.text; },
                        [](const auto& e) { return std::string(e.message()); },
                    },
                    error.value());
}

// Gives the underlying cause where there is one beyond the message. Each lambda states its return
// type, since a text, a nullopt and an optional would otherwise deduce to different types and
// std::visit would reject them.
std::optional<std::string> command_error_detail(const CommandError& error) {
  using Opt = std::optional<std::string>;
  return std::visit(Overload{
                        [](const CaptureError& e) -> Opt { return e.detail(); },
                        [](const DecodeError& e) -> Opt { return e.detail(); },
                        [](const DictationError& e) -> Opt { return dictation_detail(e); },
                        [](const AssistantError& e) -> Opt {
                          if (e.kind == AssistantError::Kind::Provider) return e.provider.detail();
                          if (e.kind == AssistantError::Kind::KeyStore) return key_error_detail(e.key);
                          return std::nullopt;
                        },
                        [](const SpeechError& e) -> Opt {
                          if (e.kind == SpeechError::Kind::Provider) return e.provider.detail();
                          if (e.kind == SpeechError::Kind::NoOutputDevice) return e.text;
                          if (e.kind == SpeechError::Kind::KeyStore) return key_error_detail(e.key);
                          return std::nullopt;
                        },
                        [](const TextFileError& e) -> Opt {
                          if (e.kind == TextFileError::Kind::Io) return e.text;
                          return std::nullopt;
                        },
                        [](const ProviderError& e) -> Opt { return e.detail(); },
                        [](const KeyError& e) -> Opt { return key_error_detail(e); },
                        [](const HistoryError& e) -> Opt { return store_detail(e); },
                        [](const DraftError& e) -> Opt {
                          // Taken before store_detail, whose default would drop this text.
                          if (e.kind == DraftError::Kind::TooLarge) return e.text;
                          return store_detail(e);
                        },
                        [](const UnsentError& e) -> Opt { return unsent_detail(e); },
                        [](const ShortcutError& e) -> Opt {
                          // Only these two kinds pass on their text; the others are told apart by
                          // their code.
                          if (e.kind == ShortcutError::Kind::Invalid || e.kind == ShortcutError::Kind::Taken) {
                            return e.text;
                          }
                          return std::nullopt;
                        },
                        [](const auto&) -> Opt { return std::nullopt; },
                    },
                    error.value());
}

// The catch-all leaves settings errors, app errors and failed tasks without a code. A new type
// also lands there without a compile error, so it needs its own lambda if the page is to tell it
// apart.
CommandErrorCode command_error_code(const CommandError& error) {
  return std::visit(
      Overload{
          [](const CaptureError& e) { return only(e.code()); },
          [](const DecodeError& e) { return only(e.code()); },
          [](const NotAudio&) { return only("notAudio"); },
          [](const DictationError& e) { return dictation_code(e); },
          [](const AssistantError& e) { return service_code(e); },
          [](const SpeechError& e) { return service_code(e); },
          [](const TextFileError& e) {
            switch (e.kind) {
              case TextFileError::Kind::NotTextFile: return only("notTextFile");
              case TextFileError::Kind::TooLarge: return only("textTooLarge");
              case TextFileError::Kind::NotText: return only("notText");
              case TextFileError::Kind::Io: return only("fileUnreadable");
            }
            // Reached only by a value outside the enumerators listed above.
            return CommandErrorCode{};
          },
          [](const ProviderError& e) { return only(e.code()); },
          [](const KeyError&) { return only("keychain"); },
          [](const HistoryError& e) {
            // Only a crypto failure is looked into further: a missing key and data that cannot be
            // decrypted both become "locked", while a key store failure is "keychain".
            if (e.kind != HistoryError::Kind::Crypto) return only("storage");
            switch (e.seal.kind) {
              case SealError::Kind::KeyStore: return only("keychain");
              case SealError::Kind::MissingKey: return only("locked");
              case SealError::Kind::WrongKeyLength: return only("storage");
              case SealError::Kind::Undecryptable: return only("locked");
            }
            return only("storage");
          },
          [](const DraftError& e) {
            // Only the key store is singled out among seal failures; the others come out as
            // "storage", unlike in the history case above.
            if (e.kind == DraftError::Kind::Crypto && e.seal.kind == SealError::Kind::KeyStore) {
              return only("keychain");
            }
            // Not a disk's fault: freeing space or a folder would not help.
            if (e.kind == DraftError::Kind::TooLarge) return only("draftTooLarge");
            return only("storage");
          },
          [](const UnsentError&) { return only("storage"); },
          [](const NotRecording&) { return only("notRecording"); },
          [](const EmptyKey&) { return only("emptyKey"); },
          [](const MissingKey& e) {
            CommandErrorCode out = only("missingKey");
            out.group = e.group;
            return out;
          },
          [](const ShortcutError& e) {
            switch (e.kind) {
              case ShortcutError::Kind::Invalid: return only("shortcutInvalid");
              case ShortcutError::Kind::NeedsModifier: return only("shortcutNeedsModifier");
              case ShortcutError::Kind::Reserved: return only("shortcutReserved");
              case ShortcutError::Kind::Taken: return only("shortcutTaken");
            }
            return CommandErrorCode{};
          },
          [](const auto&) { return CommandErrorCode{}; },
      },
      error.value());
}

// Ordered, so the members stay as written here: id, createdAt, seconds. unsent_list adds "held"
// after them for recordings that are only in memory.
nlohmann::ordered_json unsent_recording_json(const UnsentRecording& recording) {
  nlohmann::ordered_json out;
  out["id"] = recording.id;
  out["createdAt"] = recording.created_at;
  out["seconds"] = recording.seconds;
  return out;
}

// "kind" and "message" are in every result, the other members only when they are set. A Kept
// wrapper around a key store failure gives kind "dictation", code "keychain" and a "kept" object.
// unsent_list adds its recordings to this object before dumping it.
nlohmann::json serialize_command_error(const CommandError& error) {
  // A plain (sorted) object: the members come out in name order.
  nlohmann::json out = nlohmann::json::object();
  out["kind"] = command_error_kind(error);
  out["message"] = command_error_message(error);
  if (auto detail = command_error_detail(error)) out["detail"] = *detail;
  CommandErrorCode code = command_error_code(error);
  if (code.code) out["code"] = *code.code;
  if (code.group) out["group"] = std::string(text_of(*code.group));
  if (code.kept) {
    // The whole value is one sorted object, the kept record included.
    out["kept"] = {{"id", code.kept->id}, {"createdAt", code.kept->created_at}, {"seconds", code.kept->seconds}};
  }
  if (code.pending) out["pending"] = *code.pending;
  // Appears only as true; its absence means false.
  if (code.held) out["held"] = true;
  return out;
}

std::string command_error_json(const CommandError& error) {
  // Error texts may hold bytes that are not valid UTF-8. The replace handler puts a replacement
  // character there, where the default one would throw and the page would get no error object.
  return serialize_command_error(error).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace talvio::desktop
