// Texts the page holds that no write has carried yet. The page writes its
// fields a moment after each change, but says each change at once with a
// cheap note (draft_changed, no texts): from then on the back-end knows that
// the page holds texts it has not got, until a write that the page made
// after that change has come in and landed (on a disk, or held in memory,
// where the end names them anyway). An end whose page cannot answer (its
// render process stopped, or busy with a large write) then names those
// texts as lost instead of ending as if nothing were missing.
//
// The order is the order of arrival: the page reads the texts of a write as
// it sends it, so a write that came in before the latest change does not
// carry it, and does not clear it.
#pragma once

#include <cstdint>

#include "commands/command.hpp"

namespace talvio::desktop::commands {

// The note itself: the fields of the calling page changed.
Answer draft_changed(AppHandle& app, const Args& args);

// A change of the texts of `page`, come in at `arrival`.
void texts_changed(std::uint64_t page, std::uint64_t arrival);
// A write of `page` that came in at `arrival` landed: it carries every
// change that came in before it.
void texts_carried(std::uint64_t page, std::uint64_t arrival);
// Whether `page` (any page) changed its texts after its latest write that
// landed came in.
bool texts_unwritten(std::uint64_t page);
bool texts_unwritten_anywhere();
// The page's end is over: what it did not write was named then.
void forget_texts_changes(std::uint64_t page);

}  // namespace talvio::desktop::commands
