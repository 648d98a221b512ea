#include "text/base64.hpp"

#include <array>
#include <optional>

namespace talvio::text {

namespace {

constexpr char kAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> make_table() {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}
constexpr auto kTable = make_table();

template <class Out>
void encode_into(const unsigned char* p, std::size_t n, Out& out) {
  out.reserve((n + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    const std::uint32_t v = (std::uint32_t{p[i]} << 16) | (std::uint32_t{p[i + 1]} << 8) | p[i + 2];
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  if (n - i == 1) {
    const std::uint32_t v = std::uint32_t{p[i]} << 16;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back('=');
    out.push_back('=');
  } else if (n - i == 2) {
    const std::uint32_t v = (std::uint32_t{p[i]} << 16) | (std::uint32_t{p[i + 1]} << 8);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back('=');
  }
}

Base64Error fail(std::string_view why, std::size_t at) {
  return Base64Error{"invalid base64: " + std::string(why) + " at offset " + std::to_string(at)};
}

template <class Out>
Result<Out, Base64Error> decode_into(std::string_view text) {
  const std::size_t n = text.size();
  if (n % 4 != 0) {
    // Point at the first byte that is not an alphabet symbol if there is
    // one, since that is the more useful report.
    for (std::size_t i = 0; i < n; ++i) {
      if (kTable[static_cast<unsigned char>(text[i])] < 0 && text[i] != '=') {
        return err(fail("invalid symbol", i));
      }
    }
    return err(fail("length is not a multiple of 4", n));
  }
  std::size_t pad = 0;
  if (n >= 1 && text[n - 1] == '=') pad = 1;
  if (n >= 2 && text[n - 1] == '=' && text[n - 2] == '=') pad = 2;
  const std::size_t data_len = n - pad;
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  // The first symbol that is not in the alphabet, from `from` on.
  auto bad_symbol = [&](std::size_t from) -> std::optional<Base64Error> {
    for (std::size_t i = from; i < data_len; ++i) {
      if (kTable[in[i]] < 0) return fail(text[i] == '=' ? "misplaced padding" : "invalid symbol", i);
    }
    return std::nullopt;
  };

  // The bytes are written in place rather than appended one by one: a
  // speech answer carries hundreds of kilobytes of them. The symbols of the
  // whole quanta are checked on the way (a negative table entry marks a
  // stranger) and, if one was found, looked for again to name the first.
  Out out;
  out.resize(n / 4 * 3 - pad);
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  const std::size_t full = pad ? n - 4 : n;
  std::int32_t strangers = 0;
  for (std::size_t i = 0; i < full; i += 4) {
    const std::int32_t a = kTable[in[i]], b = kTable[in[i + 1]], c = kTable[in[i + 2]], d = kTable[in[i + 3]];
    strangers |= a | b | c | d;
    const std::uint32_t v = (static_cast<std::uint32_t>(a) << 18) | (static_cast<std::uint32_t>(b) << 12) |
                            (static_cast<std::uint32_t>(c) << 6) | static_cast<std::uint32_t>(d);
    o[0] = static_cast<unsigned char>(v >> 16);
    o[1] = static_cast<unsigned char>(v >> 8);
    o[2] = static_cast<unsigned char>(v);
    o += 3;
  }
  if (auto e = bad_symbol(strangers < 0 ? 0 : full)) return err(std::move(*e));
  // A third "=" from the end would be padding inside the last quantum.
  if (pad == 2 && n >= 3 && text[n - 3] == '=') return err(fail("misplaced padding", n - 3));

  auto sym = [&](std::size_t i) { return static_cast<std::uint32_t>(kTable[in[i]]); };
  const std::size_t i = full;
  if (pad == 2) {
    if (sym(i + 1) & 0x0F) return err(fail("non-zero trailing bits", i + 1));
    const std::uint32_t v = (sym(i) << 18) | (sym(i + 1) << 12);
    o[0] = static_cast<unsigned char>(v >> 16);
  } else if (pad == 1) {
    if (sym(i + 2) & 0x03) return err(fail("non-zero trailing bits", i + 2));
    const std::uint32_t v = (sym(i) << 18) | (sym(i + 1) << 12) | (sym(i + 2) << 6);
    o[0] = static_cast<unsigned char>(v >> 16);
    o[1] = static_cast<unsigned char>(v >> 8);
  }
  return out;
}

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  encode_into(bytes.data(), bytes.size(), out);
  return out;
}

std::string base64_encode(std::string_view bytes) {
  std::string out;
  encode_into(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), out);
  return out;
}

Result<std::vector<std::uint8_t>, Base64Error> base64_decode(std::string_view text) {
  return decode_into<std::vector<std::uint8_t>>(text);
}

Result<std::string, Base64Error> base64_decode_to_string(std::string_view text) {
  return decode_into<std::string>(text);
}

}  // namespace talvio::text
