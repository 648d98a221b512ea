/*
 * Turns labelled segments into text in several passes over one time-sorted list. Speaking time is
 * summed per label to choose the main labels, then each segment of another label borrows the label
 * of the nearest main segment. The resulting labels are numbered, neighbours with one number are
 * merged into runs, and the runs are written out. Labels and segments are held as views and
 * pointers into the caller's vector, which must stay unchanged during the call.
 */
#include "speakers.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <optional>

#include "text/unicode.hpp"

namespace talvio {

namespace {

// The IEEE 754 total order as a signed integer key, so that NaN starts
// never break the sort.
std::int64_t total_order_key(double v) {
  auto bits = std::bit_cast<std::int64_t>(v);
  // Negative doubles grow in magnitude as their bits grow, so all bits but the sign are flipped to
  // reverse them. -0.0 becomes -1, just before +0.0 at 0.
  return bits < 0 ? bits ^ INT64_MAX : bits;
}

struct SpeakingTime {
  std::string_view label;
  double seconds;
};

template <class List>
std::optional<std::size_t> find_label(const List& list, std::string_view label) {
  for (std::size_t i = 0; i < list.size(); ++i)
    if (std::string_view(list[i]) == label) return i;
  return std::nullopt;
}

// The gap between two segments, 0 when they touch or overlap; a NaN term
// is ignored.
double gap(const SpeakerSegment& m, const SpeakerSegment& s) {
  const double a = m.start - s.end;
  const double b = s.start - m.end;
  double g;
  if (std::isnan(a) && std::isnan(b)) g = 0.0;
  else if (std::isnan(a)) g = b;
  else if (std::isnan(b)) g = a;
  else g = std::max(a, b);
  // Overlap makes both differences negative, hence 0. For m 0–2 and s 5–6, a is -6 and b is 3, so
  // the gap is 3.
  return g > 0.0 ? g : 0.0;
}

std::string speaker_line(std::string_view word, std::uint64_t number, std::string_view text) {
  std::string line(word);
  line += ' ';
  line += std::to_string(number);
  line += ": ";
  line += text;
  return line;
}

}  // namespace

std::string format_speakers(const std::vector<SpeakerSegment>& segments,
                            std::string_view speaker_word) {
  // Spoken segments in time order (stable: equal starts keep input order).
  std::vector<const SpeakerSegment*> sorted;
  for (const auto& s : segments)
    if (!text::is_blank(s.text)) sorted.push_back(&s);
  if (sorted.empty()) return {};
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) {
    return total_order_key(a->start) < total_order_key(b->start);
  });

  // Speaking time per label, in order of first appearance.
  std::vector<std::string_view> labels;
  std::vector<double> seconds;
  for (const auto* s : sorted) {
    double d = s->end - s->start;
    // One NaN would spoil the total and every share. The label is still recorded, with no time
    // added.
    if (std::isnan(d) || d < 0.0) d = 0.0;
    if (auto at = find_label(labels, s->label)) {
      seconds[*at] += d;
    } else {
      labels.push_back(s->label);
      seconds.push_back(d);
    }
  }
  double total = 0.0;
  for (double v : seconds) total += v;

  std::vector<std::string_view> main_labels;
  // With 100 s in total, a label with 2 s is main and one with 1.5 s is not. A zero total skips
  // the division.
  if (total > 0.0)
    for (std::size_t i = 0; i < labels.size(); ++i)
      if (seconds[i] / total >= MAIN_SPEAKER_SHARE) main_labels.push_back(labels[i]);
  // Reached when nobody has measurable time, or when all shares are too small, as with 60 equal
  // speakers at about 0.017 each.
  if (main_labels.empty()) main_labels = labels;

  std::vector<const SpeakerSegment*> main_segments;
  for (const auto* s : sorted)
    if (find_label(main_labels, s->label)) main_segments.push_back(s);

  // Numbers in order of first appearance of the (assigned) labels, and the
  // runs of consecutive segments with one number.
  std::vector<std::string_view> numbering;
  std::vector<std::pair<std::uint64_t, std::string>> runs;
  for (const auto* s : sorted) {
    std::string_view label = s->label;
    if (!find_label(main_labels, label) && !main_segments.empty()) {
      const SpeakerSegment* best = main_segments.front();
      double best_gap = gap(*best, *s);
      for (std::size_t m = 1; m < main_segments.size(); ++m) {
        const double g = gap(*main_segments[m], *s);
        // Strictly less, so on a tie the earlier main segment wins.
        if (g < best_gap) {
          best_gap = g;
          best = main_segments[m];
        }
      }
      label = best->label;
    }
    // Looked up after the reassignment, so a folded label never uses up a number.
    auto at = find_label(numbering, label);
    if (!at) {
      numbering.push_back(label);
      at = numbering.size() - 1;
    }
    const std::uint64_t number = *at + 1;
    const std::string_view piece = text::trim(s->text);
    // Only the last run is compared: numbers 1, 1, 2, 1 give three runs, keeping the order of
    // turns.
    if (!runs.empty() && runs.back().first == number) {
      runs.back().second += ' ';
      runs.back().second += piece;
    } else {
      runs.emplace_back(number, std::string(piece));
    }
  }

  bool several = false;
  for (const auto& r : runs) several = several || r.first != runs.front().first;
  std::string out;
  for (const auto& r : runs) {
    if (several) {
      if (!out.empty()) out += "\n\n";
      out += speaker_line(speaker_word, r.first, r.second);
    } else {
      if (!out.empty()) out += ' ';
      out += r.second;
    }
  }
  return out;
}

}  // namespace talvio
