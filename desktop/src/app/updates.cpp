/*
 * Backs the page's update operations with a table of numbered handles. A check stores the offer it
 * found, a download turns that offer into a verified archive with a handle of its own and links
 * the two, and an install unpacks the linked archive into the tree. The table, the handle counter
 * and the mark of ended pages share one mutex, which is not held across a co_await, so download
 * and install look the update up again once they resume.
 */
#include "app/updates.hpp"

#include <mutex>

#include <nlohmann/json.hpp>

#include "app/app_info.hpp"
#include "common/diagnostics.hpp"
#include "app/update_settings.hpp"
#include "update/download_file.hpp"

namespace talvio::desktop {

UpdateService::UpdateService(update::Updater updater, std::optional<update::InstallTree> tree, std::string disabled)
    : updater_(std::move(updater)), tree_(std::move(tree)), disabled_(std::move(disabled)) {}

// Callers dereference tree_ only after this has returned nothing.
std::optional<std::string> UpdateService::refusal() const {
  // A tree this process cannot write belongs to the system (a package
  // manager's prefix): nothing is fetched and nothing written.
  if (!tree_ || !update::tree_writable(*tree_)) return std::string(kNotInstalledText);
  // Asked second: a copy outside a writable tree gets the not-installed text even when updates are
  // disabled as well.
  if (!disabled_.empty()) return disabled_;
  return std::nullopt;
}

// The test for an ended page and the insertion share one lock with close_pages_through, so an
// entry is either stored before the sweep, which removes it, or refused after it. Handle numbers
// start at 1 and are not reused, so a closed handle does not come to name a later entry.
std::optional<std::uint64_t> UpdateService::add(Entry entry) {
  std::lock_guard lock(mutex_);
  if (page_ended(entry.page)) return std::nullopt;
  const std::uint64_t rid = next_rid_++;
  entries_.emplace(rid, std::move(entry));
  return rid;
}

std::size_t UpdateService::open_handles() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

awaitable<Result<std::string, std::string>> UpdateService::check(Millis timeout, std::vector<HttpHeader> headers,
                                                                 std::uint64_t page) {
  if (auto refused = refusal()) co_return err(std::move(*refused));
  auto found = co_await updater_.check(timeout, std::move(headers), update::current_version(*tree_));
  if (!found.ok()) co_return err(std::move(found).error());
  if (!found->has_value()) co_return std::string("null");
  const update::UpdateOffer& offer = **found;
  nlohmann::ordered_json out;
  out["version"] = offer.version;
  out["currentVersion"] = offer.current_version;
  out["date"] = offer.date;
  out["body"] = offer.notes;
  std::string raw = offer.raw_json;
  Entry entry;
  entry.offer = offer;
  entry.page = page;
  const auto rid = add(std::move(entry));
  if (!rid) co_return err(std::string(kEndedPageText));
  out["rid"] = *rid;
  // The manifest goes on as the text it came as (it parsed, within bounds),
  // not rebuilt: the page does not use it.
  std::string text = out.dump();
  // Drops the closing brace so that the raw manifest can follow as the last member:
  // {"version":"1.3.0","rid":4} becomes {"version":"1.3.0","rid":4,"rawJson":{...}}. The comma is
  // valid because the object already has members.
  text.pop_back();
  text += ",\"rawJson\":" + raw + "}";
  co_return text;
}

awaitable<Result<std::uint64_t, std::string>> UpdateService::download(std::uint64_t rid, Millis timeout,
                                                                     std::vector<HttpHeader> headers) {
  // Copied out under the lock, since the entry may be closed while the download waits.
  std::optional<update::UpdateOffer> offer;
  std::uint64_t page = 0;
  {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(rid);
    if (it == entries_.end() || !it->second.offer) co_return err("no update with the handle " + std::to_string(rid));
    offer = it->second.offer;
    page = it->second.page;
  }
  if (auto refused = refusal()) co_return err(std::move(*refused));
  auto incoming = update::IncomingFile::create(*tree_, offer->version);
  if (!incoming.ok()) co_return err(std::move(incoming).error());
  auto fetched = co_await updater_.download(std::move(*offer), timeout, std::move(headers), incoming->path());
  if (!fetched.ok()) co_return err(std::move(fetched).error());
  Entry kept;
  // The bytes inherit the update's page, so the end of that page removes both entries.
  kept.page = page;
  kept.bytes =
      std::make_shared<const Downloaded>(Downloaded{std::move(incoming).value(), std::move(fetched).value()});
  const auto added = add(std::move(kept));
  if (!added) co_return err(std::string(kEndedPageText));
  const std::uint64_t bytes_rid = *added;
  // add() has let go of the mutex, which is not recursive, so the update may have been closed
  // since; it has to be found again before the bytes are linked.
  std::lock_guard lock(mutex_);
  auto it = entries_.find(rid);
  if (it == entries_.end()) {
    // Closed while downloading: nothing keeps the bytes.
    entries_.erase(bytes_rid);
    co_return err("the update was closed during its download");
  }
  // A repeated download replaces the link: if update 1 held bytes 2 and the new bytes are 3, entry
  // 2 is erased and 1 then points to 3.
  if (it->second.bytes_rid) entries_.erase(*it->second.bytes_rid);
  it->second.bytes_rid = bytes_rid;
  co_return bytes_rid;
}

awaitable<Status<std::string>> UpdateService::install(Runtime& runtime, std::uint64_t rid,
                                                      std::optional<std::uint64_t> bytes_rid) {
  std::string version;
  std::shared_ptr<const Downloaded> bytes;
  {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(rid);
    if (it == entries_.end() || !it->second.offer) co_return err("no update with the handle " + std::to_string(rid));
    version = it->second.offer->version;
    // Without an explicit handle the update's own link is used. An explicit one must equal that
    // link: with bytes 3 linked, passing 5 is answered like an install before any download.
    const auto kept = bytes_rid ? bytes_rid : it->second.bytes_rid;
    auto b = kept ? entries_.find(*kept) : entries_.end();
    if (b == entries_.end() || !b->second.bytes || it->second.bytes_rid != kept) {
      co_return err(std::string(kInstallBeforeDownloadText));
    }
    // This share keeps the archive alive through the installation even if the page closes its
    // handle meanwhile.
    bytes = b->second.bytes;
  }
  if (auto refused = refusal()) co_return err(std::move(*refused));
  auto tree = *tree_;
  auto job = [tree, version, bytes]() -> Status<std::string> {
    // Unpacked from the descriptor it was verified through.
    return update::install_archive(tree, version, bytes->archive);
  };
  auto done = co_await runtime.run_blocking(std::move(job));
  // Installed or not, the archive is used up; its file goes now rather than
  // whenever the last copy of the handle is let go.
  std::error_code ignored;
  std::filesystem::remove(bytes->incoming.path(), ignored);
  {
    std::lock_guard lock(mutex_);
    if (auto it = entries_.find(rid); it != entries_.end() && it->second.bytes_rid) {
      entries_.erase(*it->second.bytes_rid);
      it->second.bytes_rid.reset();
    }
  }
  // Two layers of failure: the outer one means the job itself did not finish, the inner one is the
  // error install_archive returned.
  if (!done.ok()) co_return err("the installation stopped: " + done.error());
  if (!done->ok()) co_return err(std::move(*done).error());
  co_return Status<std::string>{};
}

// The mark only rises: after 5, a late call with 3 leaves it at 5, so pages 4 and 5 stay ended.
void UpdateService::close_pages_through(std::uint64_t page) {
  std::lock_guard lock(mutex_);
  std::erase_if(entries_, [page](const auto& entry) { return entry.second.page <= page; });
  if (!closed_through_ || *closed_through_ < page) closed_through_ = page;
}

Status<std::string> UpdateService::close(std::uint64_t rid) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(rid);
  if (it == entries_.end()) return err("no resource with the handle " + std::to_string(rid));
  if (it->second.bytes_rid) entries_.erase(*it->second.bytes_rid);
  entries_.erase(rid);
  // An update's kept bytes closed on their own leave the update without.
  for (auto& [id, entry] : entries_) {
    if (entry.bytes_rid == rid) entry.bytes_rid.reset();
  }
  return {};
}

Result<std::shared_ptr<UpdateService>, std::string> make_update_service(const std::filesystem::path& program,
                                                                       HttpClientPtr client) {
  const UpdateSettings& settings = update_settings();
  // A developer's build carries the committed key, whose secret half was
  // not kept: nothing could ever verify, so nothing is fetched, and the key
  // is not even read.
  update::PublicKey key;
  if (!settings.placeholder_key) {
    auto parsed = update::parse_public_key_setting(settings.pubkey);
    if (!parsed.ok()) return err(std::move(parsed).error());
    key = *parsed;
  }
  update::UpdaterConfig config{settings.endpoint, key, kAppVersion, update::this_platform(),
                               settings.test_ca_file, settings.require_signed_version};
  std::string disabled;
  if (settings.placeholder_key) {
    disabled = kNoUpdateKeyText;
    static std::once_flag said;
    // Logged once per process, however many services are made.
    std::call_once(said, [] { log_line(kNoUpdateKeyText); });
  }
  // A program outside any install tree still gets a service; refusal() then answers its calls.
  return std::make_shared<UpdateService>(update::Updater(std::move(config), std::move(client)),
                                         update::find_install_tree(program), std::move(disabled));
}

}  // namespace talvio::desktop
