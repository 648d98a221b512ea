// Splitting a 4 MB text into speech parts and guessing its language, the
// two steps a reading or an AI action runs over the whole text before its
// first request, beside a plain scan of the same bytes (counting its
// characters). Five texts of 4,194,304 bytes, the largest text file that
// can be read aloud: prose in paragraphs that each fit a part, one paragraph
// of sentences, one paragraph of words without any sentence mark, one word
// without any white space, and one-letter words ("a a a ...").
#include <benchmark/benchmark.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "llm/language.hpp"
#include "speech_parts.hpp"
#include "text/utf8.hpp"

namespace {

using talvio::PartLimits;

constexpr std::size_t kTextBytes = 4 * 1024 * 1024;

enum class Shape { Paragraphs, Sentences, Words, OneWord, Letters };

// Mixed German and English words with an umlaut now and then, so that the
// language guess has stop words and letters to count.
std::string make_text(Shape shape) {
  static constexpr std::string_view kWords[] = {
      "der",   "Morgen", "und",    "the",   "reading", "ist",   "nicht",  "schön", "with",  "über",
      "Texte", "speech", "parts",  "für",   "alle",    "Tage",  "werden", "long",  "words", "Grüße"};
  std::string out;
  out.reserve(kTextBytes + 64);
  std::size_t n = 0;
  while (out.size() < kTextBytes) {
    if (shape == Shape::OneWord) {
      out += kWords[n % 20];
    } else if (shape == Shape::Letters) {
      out += n % 2 == 0 ? 'a' : ' ';
    } else {
      if (!out.empty()) out += ' ';
      out += kWords[(n * 7 + n / 20) % 20];
      if (shape != Shape::Words && n % 13 == 12) out += '.';
      if (shape == Shape::Paragraphs && n % 91 == 90) out += "\n\n";
    }
    ++n;
  }
  // Exactly the size, cut on a character boundary and padded with ASCII.
  out.resize(kTextBytes);
  while (!talvio::text::is_valid_utf8(out)) out.pop_back();
  out.resize(kTextBytes, 'x');
  return out;
}

const std::string& text_of(Shape shape) {
  static const std::string texts[] = {make_text(Shape::Paragraphs), make_text(Shape::Sentences),
                                      make_text(Shape::Words), make_text(Shape::OneWord),
                                      make_text(Shape::Letters)};
  return texts[static_cast<int>(shape)];
}

void set_label(benchmark::State& state, Shape shape) {
  static constexpr const char* kNames[] = {"paragraphs", "sentences", "words", "one word", "letters"};
  state.SetLabel(kNames[static_cast<int>(shape)]);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kTextBytes));
}

// The reference: one pass over the bytes, decoding every character.
void BM_PlainScan(benchmark::State& state) {
  const Shape shape = static_cast<Shape>(state.range(0));
  const std::string& text = text_of(shape);
  for (auto _ : state) benchmark::DoNotOptimize(talvio::text::scalar_count(text));
  set_label(state, shape);
}
BENCHMARK(BM_PlainScan)->DenseRange(0, 4)->Unit(benchmark::kMillisecond);

// The limits of the OpenAI voices (1500 characters) and of Google's (2500
// characters and 4800 bytes), as the reading loop uses them.
void BM_SplitSpeechParts(benchmark::State& state) {
  const Shape shape = static_cast<Shape>(state.range(0));
  const PartLimits limits = state.range(1) == 0 ? PartLimits{1500, std::nullopt} : PartLimits{2500, 4800};
  const std::string& text = text_of(shape);
  std::size_t parts = 0;
  for (auto _ : state) {
    auto split = talvio::split_speech_parts(text, limits);
    parts = split.size();
    benchmark::DoNotOptimize(split);
  }
  set_label(state, shape);
  state.counters["parts"] = static_cast<double>(parts);
}
BENCHMARK(BM_SplitSpeechParts)->ArgsProduct({{0, 1, 2, 3, 4}, {0, 1}})->Unit(benchmark::kMillisecond);

// The same split through a predicate that must see every candidate built
// in full: what the limits spare.
void BM_SplitSpeechPartsByPredicate(benchmark::State& state) {
  const Shape shape = static_cast<Shape>(state.range(0));
  const PartLimits limits{1500, std::nullopt};
  const std::string& text = text_of(shape);
  auto fits = [&limits](std::string_view candidate) { return talvio::part_fits(limits, candidate); };
  for (auto _ : state) benchmark::DoNotOptimize(talvio::split_speech_parts(text, fits));
  set_label(state, shape);
}
BENCHMARK(BM_SplitSpeechPartsByPredicate)->DenseRange(0, 4)->Unit(benchmark::kMillisecond);

void BM_GuessLanguage(benchmark::State& state) {
  const Shape shape = static_cast<Shape>(state.range(0));
  const std::string& text = text_of(shape);
  for (auto _ : state) benchmark::DoNotOptimize(talvio::guess_language(text));
  set_label(state, shape);
}
BENCHMARK(BM_GuessLanguage)->Arg(0)->Arg(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
