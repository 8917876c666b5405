// Finding the authorization code in the address the user pastes.
#pragma once

#include <string>
#include <string_view>

namespace quillmark::google {

// The text between the first "code=" and the first "&scope" after it, percent-decoded; empty
// when there is no such text. Writes "Mathched oauth code: " when a code is found; ends the run
// ("fail to unescape url", then the fatal stop "Exit...") when it holds a bad percent escape.
std::string ParseAuthCode(std::string_view redirectURL);

// The raw (undecoded) code found as above, or nullopt. Pure; for tests and fuzzing.
struct AuthCodeMatch {
  bool found = false;
  std::string_view code;
};
AuthCodeMatch FindAuthCode(std::string_view redirectURL);

// ParseAuthCode on a code already found: empty when none was found, else the same line, the
// same decoding and the same fatal stop.
std::string DecodeAuthCode(const AuthCodeMatch& match);

}  // namespace quillmark::google
