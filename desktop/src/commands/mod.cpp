/*
 * Maps the command names the page uses to their handlers. Entries are built by two small helpers,
 * one for inline and one for task handlers, and kept in one constant array that both accessors
 * read. Nothing changes the array after set-up, so lookups need no lock.
 */
#include "commands/mod.hpp"

#include <array>

#include "commands/ai.hpp"
#include "commands/dictation.hpp"
#include "commands/draft.hpp"
#include "commands/files.hpp"
#include "commands/history.hpp"
#include "commands/keys.hpp"
#include "commands/restart.hpp"
#include "commands/settings.hpp"
#include "commands/shell.hpp"
#include "commands/shortcut.hpp"
#include "commands/speech.hpp"
#include "commands/unsent.hpp"

namespace talvio::desktop::commands {

namespace {

// Fills one handler slot and nulls the other. Building entries only through this and task_command
// keeps the rule that exactly one is set.
constexpr CommandSpec inline_command(std::string_view name, InlineHandler handler) {
  return CommandSpec{name, handler, nullptr};
}
constexpr CommandSpec task_command(std::string_view name, TaskHandler handler) {
  return CommandSpec{name, nullptr, handler};
}

// The size is written out, so it has to change with the list. One entry too many does not compile,
// but one too few does: the last slot would then have an empty name and two null handlers, and a
// lookup of the empty name would find it.
const std::array<CommandSpec, 41> kCommands = {
    inline_command("app_info", app_info),
    inline_command("settings_get", settings_get),
    inline_command("window_hide", window_hide),
    inline_command("ui_language_applied", ui_language_applied),
    inline_command("dictation_discard", dictation_discard),
    inline_command("draft_changed", draft_changed),
    task_command("login_items_open", login_items_open),
    task_command("key_page_open", key_page_open),
    task_command("key_save", key_save),
    task_command("key_check", key_check),
    task_command("key_delete", key_delete),
    task_command("keys_status", keys_status),
    task_command("stt_models", stt_models),
    task_command("llm_models", llm_models),
    task_command("tts_voices", tts_voices),
    task_command("text_pick", text_pick),
    task_command("speech_read", speech_read),
    task_command("speech_stop", speech_stop),
    task_command("speech_pause", speech_pause),
    task_command("speech_resume", speech_resume),
    task_command("ai_run", ai_run),
    task_command("ai_summary", ai_summary),
    task_command("recording_start", recording_start),
    task_command("recording_stop", recording_stop),
    task_command("dictation_send", dictation_send),
    task_command("unsent_list", unsent_list),
    task_command("unsent_delete", unsent_delete),
    task_command("consent_set", consent_set),
    task_command("audio_devices", audio_devices),
    task_command("file_pick", file_pick),
    task_command("file_open", file_open),
    task_command("settings_set", settings_set),
    task_command("shortcut_set", shortcut_set),
    task_command("history_list", history_list),
    task_command("history_add", history_add),
    task_command("history_delete", history_delete),
    task_command("history_clear", history_clear),
    task_command("draft_save", draft_save),
    task_command("draft_take", draft_take),
    task_command("window_mark_restart", window_mark_restart),
    task_command("window_unmark_restart", window_unmark_restart),
};

}  // namespace

// The span points into the static array and owns nothing.
std::span<const CommandSpec> command_table() { return kCommands; }

const CommandSpec* find_command(std::string_view name) {
  // Exact, byte-wise and case-sensitive; string_view equality compares the
  // lengths before the bytes.
  for (const CommandSpec& spec : kCommands) {
    // The first match wins, so a second entry with the same name would never be reached. The
    // pointer leads into the table and must not be freed.
    if (spec.name == name) return &spec;
  }
  // An unknown name gives null, which the caller has to test before using a handler.
  return nullptr;
}

}  // namespace talvio::desktop::commands
