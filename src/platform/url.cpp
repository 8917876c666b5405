/*
 * Encodes and decodes address parts and form bodies, and decides whether an address keeps its
 * traffic private. Escape and Unescape each hold one loop for both the query and the path rules,
 * with a flag for how blanks and '+' are treated. EncodeForm and ParseForm build on the query
 * versions, and FormValue looks keys up in what ParseForm returns. IsPrivateTransport stands
 * apart: it judges the address text alone and resolves no names.
 */
#include "platform/url.h"

#include <algorithm>
#include <cctype>

#include "platform/text.h"

namespace quillmark {
namespace {

constexpr char kUpperHex[] = "0123456789ABCDEF";

bool IsUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

// Returns -1 for anything that is not a hex digit, so callers can test the sign.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string Escape(std::string_view s, bool blank_as_plus) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    // Where char is signed, a byte from 0x80 up would be negative and index kUpperHex out of
    // range. As unsigned, 0xC3 splits into 12 and 3 and gives "%C3".
    const auto c = static_cast<unsigned char>(ch);
    if (IsUnreserved(c)) {
      out.push_back(ch);
    } else if (c == ' ' && blank_as_plus) {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kUpperHex[c >> 4]);
      out.push_back(kUpperHex[c & 0xF]);
    }
  }
  return out;
}

// Quotes text for an error message: printable ASCII as is, quotes and backslashes with a
// backslash before them, the rest as backslash escapes.
std::string QuoteForMessage(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      default:
        if (c >= 0x20 && c < 0x7F) {
          out.push_back(ch);
        } else {
          // Bytes of multi-byte characters are escaped one by one, so the message stays plain
          // ASCII.
          out.append("\\x");
          out.push_back("0123456789abcdef"[c >> 4]);
          out.push_back("0123456789abcdef"[c & 0xF]);
        }
    }
  }
  out.push_back('"');
  return out;
}

Result<std::string> Unescape(std::string_view s, bool plus_as_blank) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      // A digit past the end of the text counts as -1, just like a character that is not hex, so
      // "%2" at the end fails without reading beyond it.
      const int high = i + 1 < s.size() ? HexValue(s[i + 1]) : -1;
      const int low = i + 2 < s.size() ? HexValue(s[i + 2]) : -1;
      if (high < 0 || low < 0) {
        return Fail(ErrorKind::kCorrupt,
                    StrCat("invalid URL escape ", QuoteForMessage(s.substr(i, 3))));
      }
      out.push_back(static_cast<char>(high << 4 | low));
      // Skips the two digits; the loop steps past the '%'. Decoded bytes are not looked at again,
      // so "%2541" gives "%41" and "%2B" stays a '+' even in form text.
      i += 2;
    } else if (c == '+' && plus_as_blank) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::string QueryEscape(std::string_view s) { return Escape(s, /*blank_as_plus=*/true); }

std::string PathEscape(std::string_view s) { return Escape(s, /*blank_as_plus=*/false); }

Result<std::string> PathUnescape(std::string_view s) {
  return Unescape(s, /*plus_as_blank=*/false);
}

Result<std::string> QueryUnescape(std::string_view s) {
  return Unescape(s, /*plus_as_blank=*/true);
}

std::string EncodeForm(std::vector<std::pair<std::string, std::string>> pairs) {
  // Compares keys before escaping, byte by byte. The list was passed by value, so the caller's
  // order is untouched.
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [key, value] : pairs) {
    if (!out.empty()) out.push_back('&');
    out.append(QueryEscape(key));
    out.push_back('=');
    out.append(QueryEscape(value));
  }
  return out;
}

FormValues ParseForm(std::string_view body) {
  FormValues values;
  while (!body.empty()) {
    const size_t amp = body.find('&');
    // Without an '&' the position is npos, and substr then takes the whole rest.
    std::string_view pair = body.substr(0, amp);
    body = amp == std::string_view::npos ? std::string_view() : body.substr(amp + 1);
    // A ';' once separated pairs too; such a pair is refused rather than split, and this error
    // replaces any earlier one.
    if (pair.find(';') != std::string_view::npos) {
      values.error = Error{"invalid semicolon separator in query", ErrorKind::kCorrupt};
      continue;
    }
    if (pair.empty()) continue;
    // Splits before decoding, so an escaped "%3D" in a key does not end the key.
    const size_t eq = pair.find('=');
    auto key = QueryUnescape(pair.substr(0, eq));
    if (!key) {
      if (!values.error) values.error = key.error();
      continue;
    }
    // The npos test is needed: npos + 1 wraps to 0, which would make the whole pair its own value.
    auto value =
        QueryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!value) {
      if (!values.error) values.error = value.error();
      continue;
    }
    values.pairs.emplace_back(std::move(*key), std::move(*value));
  }
  return values;
}

// A key with an empty value and a missing key both give "", so a caller that must tell them apart
// has to look at the pairs.
std::string FormValue(const FormValues& values, std::string_view key) {
  for (const auto& [k, v] : values.pairs) {
    if (k == key) return v;
  }
  return "";
}

namespace {

// `prefix` must be given in lower case, since only `text` is lowered.
bool StartsWithIgnoringCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  }
  return true;
}

// True for a dotted IPv4 address whose first number is 127.
bool IsLoopbackV4(std::string_view host) {
  int parts = 0;
  size_t at = 0;
  // Runs once more when `at` equals the size, so a trailing dot, as in "127.0.0.1.", yields an
  // empty part and is refused.
  while (at <= host.size()) {
    size_t dot = host.find('.', at);
    std::string_view part = host.substr(at, dot == std::string_view::npos ? dot : dot - at);
    // At most three digits also keeps `value` under 1000, so it cannot overflow.
    if (part.empty() || part.size() > 3) return false;
    int value = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    if (value > 255 || (parts == 0 && value != 127)) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    at = dot + 1;
  }
  // Short forms such as "127.1" end with fewer than four parts and are refused.
  return parts == 4;
}

}  // namespace

bool IsPrivateTransport(std::string_view address) {
  // A blank or a control character makes no address; it could only hide what follows.
  if (std::any_of(address.begin(), address.end(), [](char c) {
        // Without the cast, bytes from 0x80 up could be negative and count as control characters.
        return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f;
      })) {
    return false;
  }
  if (StartsWithIgnoringCase(address, "https://")) return address.size() > 8;
  if (!StartsWithIgnoringCase(address, "http://")) return false;
  std::string_view authority = address.substr(7);
  // Cuts off path, query and fragment first, so an '@' further on does not matter below.
  authority = authority.substr(0, authority.find_first_of("/?#"));
  // Credentials in the address would let "http://127.0.0.1@other.host/" pass for loopback.
  if (authority.find('@') != std::string_view::npos) return false;
  std::string_view host = authority;
  // Handled before the port is cut, because an IPv6 host holds colons itself. For "[::1]:443" the
  // host is "::1" and `after` is ":443".
  if (authority.starts_with("[")) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty() && after[0] != ':') return false;
    // Compares the text only, so a longer spelling of the same address is refused.
    return host == "::1";
  }
  host = authority.substr(0, authority.find(':'));
  std::string lower(host);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The whole host must match, so "localhost.evil.example" does not pass.
  return lower == "localhost" || IsLoopbackV4(lower);
}

}  // namespace quillmark
