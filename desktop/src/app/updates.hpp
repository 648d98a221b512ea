// The updater the page drives through its granted operations: check,
// download, install and close handles. An update found by a check and the
// bytes a download kept are handles (small numbers) the page holds until it
// closes them. Installing writes into the program's install tree; a program
// that runs from anywhere else (a system package, a build folder) gets no
// updates from here.
#pragma once

#include <utility>  // before Asio

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "runtime/runtime.hpp"
#include "update/install_tree.hpp"
#include "update/updater.hpp"
#include "util/result.hpp"

namespace talvio::desktop {

inline constexpr const char* kNotInstalledText =
    "This copy of Talvio was not installed by its own installer; its updates come from the system's package "
    "manager.";
inline constexpr const char* kNoUpdateKeyText =
    "This build of Talvio has no update key; it does not look for updates.";
inline constexpr const char* kEndedPageText = "the page that asked has ended";
inline constexpr const char* kInstallBeforeDownloadText = "Update.install called before Update.download";

class UpdateService {
 public:
  // `tree` is the install tree the running program belongs to, if any;
  // `disabled`, when not empty, is the answer to every check and install.
  UpdateService(update::Updater updater, std::optional<update::InstallTree> tree, std::string disabled = {});

  // JSON of the found update ({rid, version, currentVersion, date, body,
  // rawJson}) or "null".
  // `page`: the page that asked; its handles are closed when it ends.
  awaitable<Result<std::string, std::string>> check(Millis timeout, std::vector<HttpHeader> headers,
                                                    std::uint64_t page = 0);
  // The handle of the kept bytes (streamed into a file of the tree and
  // verified there); bytes kept by an earlier download of the same update
  // are released.
  awaitable<Result<std::uint64_t, std::string>> download(std::uint64_t rid, Millis timeout,
                                                         std::vector<HttpHeader> headers);
  // Installs the kept bytes into the tree; afterwards they are released.
  awaitable<Status<std::string>> install(Runtime& runtime, std::uint64_t rid, std::optional<std::uint64_t> bytes_rid);
  // Releases an update (with its kept bytes) or kept bytes.
  Status<std::string> close(std::uint64_t rid);
  // Releases every handle made for the pages up to and including `page`
  // (pages that have ended): a download still running for one of them
  // keeps nothing.
  void close_pages_through(std::uint64_t page);

  // How many handles are open (tests).
  std::size_t open_handles() const;

 private:
  // A downloaded, verified archive in its own file in the tree, held open
  // as it was verified; the file goes with the last holder, and until then
  // another program's prune leaves it alone.
  struct Downloaded {
    update::IncomingFile incoming;
    update::ArchiveFile archive;
  };
  struct Entry {
    std::optional<update::UpdateOffer> offer;             // an update handle
    std::shared_ptr<const Downloaded> bytes;              // a bytes handle
    std::optional<std::uint64_t> bytes_rid;               // an update's kept bytes
    std::uint64_t page = 0;                               // the page it was made for
  };
  // None when the entry's page has ended.
  std::optional<std::uint64_t> add(Entry entry);
  std::optional<std::string> refusal() const;

  update::Updater updater_;
  std::optional<update::InstallTree> tree_;
  std::string disabled_;
  mutable std::mutex mutex_;
  std::uint64_t next_rid_ = 1;
  std::map<std::uint64_t, Entry> entries_;
  // The last page whose handles were closed: a check or a download of such
  // a page that ends later keeps nothing.
  std::optional<std::uint64_t> closed_through_;
  bool page_ended(std::uint64_t page) const { return closed_through_ && page <= *closed_through_; }
};

// The service of the program at `program` (its real path), with the build's
// update settings and the shared HTTP client; the error when the settings
// are unusable.
Result<std::shared_ptr<UpdateService>, std::string> make_update_service(const std::filesystem::path& program,
                                                                       HttpClientPtr client);

}  // namespace talvio::desktop
