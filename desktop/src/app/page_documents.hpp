// Which page (document) each command belongs to. Every document the window
// shows in turn gets a page number of its own, bound to the tag its bridge
// puts on every call, so a command is judged by the document that sent it,
// not by the moment it arrives: a late call of an ended document never
// passes for the next one's.
//
// A page ends once: when its main-frame navigation starts (a reload), when
// its render process dies, or when a second document announces itself on
// it (a navigation the shell did not see start).
#pragma once

#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

namespace talvio::desktop {

class PageDocuments {
 public:
  // Page numbers start at 1; 0 is no page.
  std::uint64_t current() const;
  // Whether a document of the page shown has connected.
  bool has_document() const;

  // A main-frame navigation begins. The page shown ends when a document of
  // it had connected; its number, or 0 when none had (the first load, or a
  // navigation that replaces one that never connected).
  std::uint64_t navigation_started();

  // The page's render process ended (or the shell replaces the page for
  // another reason): the page shown ends, whether or not a document of it
  // connected; its number.
  std::uint64_t replace();

  // A document's bridge connected with `tag`. `page` is the tag's page;
  // `ended` the page this ended (0: none): the one shown, when another
  // document of it had connected already. A tag seen before changes
  // nothing.
  struct Started {
    std::uint64_t page = 0;
    std::uint64_t ended = 0;
  };
  Started document_started(const std::string& tag);

  // The page of a call id "{tag}-{n}" (or of a bare tag); 0 when the tag
  // never announced itself.
  std::uint64_t page_of_call(std::string_view call_id) const;

  // Whether the page `page` is the one shown, or ended and its end is not
  // over yet. An ended page's writes of its texts are taken until then:
  // the one it made as its unload began may be judged only after its
  // number moved on. Counted from the moment it ends, under the same lock.
  bool still_taken(std::uint64_t page) const;
  // The end of `page` is over.
  void end_over(std::uint64_t page);

 private:
  void mark_ending_locked(std::uint64_t page);

  mutable std::mutex mutex_;
  std::uint64_t current_ = 1;
  bool connected_ = false;
  std::unordered_map<std::string, std::uint64_t> tags_;
  std::set<std::uint64_t> ending_;
};

}  // namespace talvio::desktop
