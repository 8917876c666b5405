/*
 * Builds and reads the small texts of a sign-in exchange: base64, form encoding and two JSON
 * records. The functions work on whole strings and keep nothing between calls. The two decoders
 * answer malformed input with nullopt, which ParseForm turns into a fallback to the undecoded
 * text. The ordered pairs it returns are what FormValue searches. The JSON builders pass the
 * strings they are given through JsonQuote before joining them.
 */
#include "fake_google/oauth_text.h"

#include <cctype>
#include <cstdint>
#include <ctime>

#include "fake_google/json_text.h"

namespace fake_google {
namespace {

// A character's position is its 6-bit value, for encoding and decoding alike: 'A' is 0, 'a' is 26,
// '/' is 63.
constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// '=' is not in the alphabet and gives -1 like any other stranger, so Base64Decode has to handle
// padding before it calls this.
int Base64Value(char c) {
  for (int i = 0; i < 64; ++i) {
    if (kBase64Alphabet[i] == c) return i;
  }
  return -1;
}

}  // namespace

std::string Base64Encode(std::string_view bytes) {
  std::string out;
  // Every started group of three bytes takes four characters: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (size_t i = 0; i < bytes.size(); i += 3) {
    // The cast to unsigned char keeps a byte of 0x80 or more from being sign-extended over the
    // other bits of the chunk.
    uint32_t chunk = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) chunk |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) chunk |= static_cast<unsigned char>(bytes[i + 2]);
    out.push_back(kBase64Alphabet[(chunk >> 18) & 63]);
    out.push_back(kBase64Alphabet[(chunk >> 12) & 63]);
    out.push_back(i + 1 < bytes.size() ? kBase64Alphabet[(chunk >> 6) & 63] : '=');
    out.push_back(i + 2 < bytes.size() ? kBase64Alphabet[chunk & 63] : '=');
  }
  return out;
}

std::optional<std::string> Base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    int values[4];
    int padding = 0;
    for (int j = 0; j < 4; ++j) {
      char c = text[i + j];
      // Padding counts only in the last two places of the last group; anywhere else '=' falls
      // through to Base64Value and is refused.
      if (c == '=' && last && j >= 2) {
        values[j] = 0;
        ++padding;
        continue;
      }
      // An ordinary character after '=' is refused, so "TQ=A" does not decode.
      if (padding > 0) return std::nullopt;
      values[j] = Base64Value(c);
      if (values[j] < 0) return std::nullopt;
    }
    // Four 6-bit values make 24 bits, of which each '=' takes one byte off the output. "TQ==" has
    // the values 19, 16, 0, 0, so the chunk is 0x4D0000 and only 'M' comes out.
    uint32_t chunk = (values[0] << 18) | (values[1] << 12) | (values[2] << 6) | values[3];
    out.push_back(static_cast<char>(chunk >> 16));
    if (padding < 2) out.push_back(static_cast<char>((chunk >> 8) & 0xff));
    if (padding < 1) out.push_back(static_cast<char>(chunk & 0xff));
  }
  return out;
}

std::string FormEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // std::isalnum is undefined for negative values, and the shift below needs 0 to 255 to index
    // kHex.
    auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(c);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 15]);
    }
  }
  return out;
}

std::optional<std::string> PercentDecode(std::string_view text, bool plus_is_blank) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%') {
      // A "%" too close to the end gets -1 here instead of a read past the text, and is refused
      // like a wrong digit.
      int high = i + 1 < text.size() ? HexValue(text[i + 1]) : -1;
      int low = i + 2 < text.size() ? HexValue(text[i + 2]) : -1;
      if (high < 0 || low < 0) return std::nullopt;
      out.push_back(static_cast<char>(high * 16 + low));
      // Steps over both digits, so a decoded character is not looked at again: "%2B" gives a "+"
      // that stays one even when plus_is_blank is true.
      i += 2;
    } else if (text[i] == '+' && plus_is_blank) {
      out.push_back(' ');
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

FormFields ParseForm(std::string_view text) {
  FormFields fields;
  while (!text.empty()) {
    size_t amp = text.find('&');
    std::string_view pair = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view{} : text.substr(amp + 1);
    // Empty pairs, as in "a=1&&b=2" or after a final "&", add no field.
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string_view key = pair.substr(0, eq);
    std::string_view value =
        eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
    // Splitting comes before decoding, so an encoded "&" or "=" stays inside its key or value.
    // Each side falls back by itself: a bad value does not keep its key from being decoded.
    fields.emplace_back(PercentDecode(key, true).value_or(std::string(key)),
                        PercentDecode(value, true).value_or(std::string(value)));
  }
  return fields;
}

std::optional<std::string> FormValue(const FormFields& fields, std::string_view key) {
  for (const auto& [name, value] : fields) {
    if (name == key) return value;
  }
  return std::nullopt;
}

std::string ClientSecretsJson(std::string_view token_uri, const ClientSecretsOptions& options) {
  std::string uris;
  for (const auto& uri : options.redirect_uris) {
    if (!uris.empty()) uris.push_back(',');
    uris += JsonQuote(uri);
  }
  return "{" + JsonQuote(options.kind) + ":{\"client_id\":" + JsonQuote(options.client_id) +
         ",\"project_id\":\"quillmark-fake\",\"auth_uri\":" + JsonQuote(options.auth_uri) +
         ",\"token_uri\":" + JsonQuote(token_uri) +
         ",\"client_secret\":" + JsonQuote(options.client_secret) + ",\"redirect_uris\":[" + uris +
         "]}}";
}

std::string FormatRfc3339Utc(std::chrono::system_clock::time_point when) {
  std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  // Four-digit years need 20 characters and the terminating zero.
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return buffer;
}

std::string TokenCacheJson(std::string_view access_token,
                           std::chrono::system_clock::time_point expiry,
                           std::string_view refresh_token) {
  std::string out = "{\"access_token\":" + JsonQuote(access_token) + ",\"token_type\":\"Bearer\"";
  if (!refresh_token.empty()) out += ",\"refresh_token\":" + JsonQuote(refresh_token);
  out += ",\"expiry\":" + JsonQuote(FormatRfc3339Utc(expiry)) + "}\n";
  return out;
}

}  // namespace fake_google
