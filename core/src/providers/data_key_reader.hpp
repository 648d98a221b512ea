// The data keys read by a short-lived process instead of this one.
//
// The start fetches both data keys at once, so that what is typed or
// recorded later can be sealed even if the keyring locks or goes. Reading
// them here would load the credential-store module (libsecret, GIO,
// libgcrypt, libmount and more, about 2.6 MiB with their threads) into a
// program that may then sit idle in the tray for days. A reader process
// loads it instead, answers on its standard output and ends; the keys are
// cached by the program as any read key is (store/sealed.hpp).
//
// The reader is this program run with kDataKeyReaderArgument, the entry's
// user name and the time limit in milliseconds; it prints one line:
// "key <hex>", "none", "unavailable <why>", "refused <why>" or "not-text".
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "providers/key_store.hpp"
#include "util/result.hpp"

namespace talvio {

inline constexpr const char* kDataKeyReaderArgument = "--read-data-key";

using KeyAnswer = Result<std::optional<std::string>, KeyError>;

// Runs `command` (the program and its first arguments) with the entry's
// user name and `limit` after them and gives the credential store's answer
// as the reader got it. The error is why the reader itself gave none (it
// could not be started, it died, it was still silent `limit` and a few
// seconds later and was ended): the caller then reads the key itself.
Result<KeyAnswer, std::string> read_data_key_in_child(const std::vector<std::string>& command, KeyEntry entry,
                                                      std::chrono::milliseconds limit);

// The reader's side, for the program's main: `args` are the arguments after
// kDataKeyReaderArgument. Reads the entry of `service` from the credential
// store, prints the answer and gives the exit code.
int run_data_key_reader(const std::string& service, const std::vector<std::string>& args);

}  // namespace talvio
