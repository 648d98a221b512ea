// How the text of a string value is read.
//
// What the program stores itself (settings, history, the draft) and what
// the page sends is read strictly: text that is not well-formed (a lone
// surrogate escape such as "\ud800", an ill-formed UTF-8 sequence) is a
// syntax error. A provider's answer is read with each such piece of a string value as one
// U+FFFD, as a browser reads it: a word of a transcript the service got
// wrong must not cost the whole transcript. Keys, numbers and nesting stay
// strict either way.
#pragma once

namespace talvio::json {

enum class TextValues {
  strict,
  // Each lone surrogate escape, and each maximal ill-formed UTF-8
  // subsequence, of a string value read as U+FFFD.
  replace_ill_formed,
};

}  // namespace talvio::json
