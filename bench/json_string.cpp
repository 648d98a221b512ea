// Reading a speech service's answer: one JSON object whose only large member
// is the sound as a 640 KB Base64 string (10 s of 16-bit mono at 24 kHz is
// 480 KB of WAV). The strict reader beside nlohmann::json::parse of the same
// text as the reference, and the Base64 decoding that follows.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "json/reader.hpp"
#include "text/base64.hpp"

namespace talvio {
namespace {

const std::string& sound_base64() {
  static const std::string text = [] {
    std::string bytes(480 * 1024, '\0');
    std::uint32_t x = 12345;
    for (auto& b : bytes) {
      x = x * 1664525u + 1013904223u;
      b = static_cast<char>(x >> 24);
    }
    return text::base64_encode(bytes);
  }();
  return text;
}

const std::string& answer() {
  static const std::string text =
      R"({"audio_data":")" + sound_base64() + R"(","content_type":"audio/wav","usage":{"characters":212}})";
  return text;
}

void set_bytes(benchmark::State& state, std::size_t size) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(size));
}

// The strict reader, pulling the one string as a record reader does.
void BM_ReaderPullString(benchmark::State& state) {
  const std::string& text = answer();
  for (auto _ : state) {
    json::Reader r(text);
    if (!r.begin_object("struct")) state.SkipWithError("no object");
    auto key = r.next_key();
    auto audio = r.read_string();
    if (!key || !audio) state.SkipWithError("not read");
    benchmark::DoNotOptimize(audio->data());
  }
  set_bytes(state, text.size());
}
BENCHMARK(BM_ReaderPullString)->Unit(benchmark::kMicrosecond);

// The strict reader into a DOM value.
void BM_ReaderParseValue(benchmark::State& state) {
  const std::string& text = answer();
  for (auto _ : state) {
    auto v = json::parse_value(text);
    if (!v) state.SkipWithError("not parsed");
    benchmark::DoNotOptimize(v->size());
  }
  set_bytes(state, text.size());
}
BENCHMARK(BM_ReaderParseValue)->Unit(benchmark::kMicrosecond);

// The reference: nlohmann-json on its own (no strict checks, no positions).
void BM_NlohmannParse(benchmark::State& state) {
  const std::string& text = answer();
  for (auto _ : state) {
    auto v = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(v.size());
  }
  set_bytes(state, text.size());
}
BENCHMARK(BM_NlohmannParse)->Unit(benchmark::kMicrosecond);

void BM_Base64Decode(benchmark::State& state) {
  const std::string& text = sound_base64();
  for (auto _ : state) {
    auto bytes = text::base64_decode_to_string(text);
    if (!bytes) state.SkipWithError("not decoded");
    benchmark::DoNotOptimize(bytes->data());
  }
  set_bytes(state, text.size());
}
BENCHMARK(BM_Base64Decode)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace talvio

BENCHMARK_MAIN();
