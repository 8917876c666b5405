// Percent-encoding and -decoding of address parts, and form bodies.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"

namespace quillmark {

// Form-encoding of a query key or value: letters, digits and - _ . ~ stay, a blank becomes '+',
// every other byte becomes %XX with upper-case hex digits.
std::string QueryEscape(std::string_view s);

// Form-encodes the pairs, sorted by key (pairs with equal keys keep their order), joined by '&'
// with '=' between key and value.
std::string EncodeForm(std::vector<std::pair<std::string, std::string>> pairs);

// Simple expansion of an address template variable: every byte other than letters, digits and
// - . _ ~ becomes %XX with upper-case hex digits.
std::string PathEscape(std::string_view s);

// Percent-decoding by the rules of a path segment: %XX (hex in either case) gives the byte, '+'
// and every other character stay. Fails on a '%' not followed by two hex digits, with
// `invalid URL escape "%zz"` showing the '%' and up to two characters after it.
Result<std::string> PathUnescape(std::string_view s);

// Form-decoding of one key or value: as PathUnescape, but '+' becomes a blank.
Result<std::string> QueryUnescape(std::string_view s);

// The pairs of a form body in their order. `error` holds why a pair was dropped, if one was.
struct FormValues {
  std::vector<std::pair<std::string, std::string>> pairs;
  std::optional<Error> error;
};

// Parses an application/x-www-form-urlencoded body. Pairs are split on '&', key and value on the
// first '=' (a pair without one has an empty value), both form-decoded; empty pairs are skipped.
// A pair holding ';', or one that fails to decode, is dropped and recorded in `error`; the
// other pairs are still returned.
FormValues ParseForm(std::string_view body);

// The first value given for `key`, or "" when there is none.
std::string FormValue(const FormValues& values, std::string_view key);

// True when a token or a request may be sent to `address` without being read on the way: an
// https address, or an http one to this machine (a host in 127.0.0.0/8, [::1] or localhost).
// Any other scheme, a malformed address and http to another host are false.
bool IsPrivateTransport(std::string_view address);

}  // namespace quillmark
