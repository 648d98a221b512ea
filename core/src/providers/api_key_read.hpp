// A group's API key read on the runtime's credential pool without holding
// the caller's thread: callers that overlap share one ask of the store when
// the store shares its reads (SharedKeyReads), so a burst of sends on a
// frozen keyring waits one bound, not one bound each.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "providers/key_store.hpp"
#include "runtime/runtime.hpp"

namespace talvio {

// As read_api_key; the outer failure is the read's job lost or thrown.
awaitable<Result<Result<std::optional<std::string>, KeyError>, std::string>> read_api_key_later(Runtime& runtime,
                                                                                               KeyStorePtr keys,
                                                                                               KeyGroup group);

}  // namespace talvio
