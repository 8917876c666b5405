// Texts that came from outside the program (a service's error message, an answer body), made
// safe to write to a terminal.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quillmark {

// The most bytes of an outside text that are shown; the rest is left out with a note.
inline constexpr size_t kMaxShownBytes = 64 * 1024;

// `text` as it may be shown: control characters other than line feed and tab are written as
// escapes ("\x1b" for ESC, "\u009b" for a C1 control in UTF-8), so an answer cannot move the
// cursor, retitle the window or clear the screen. Past kMaxShownBytes the text is cut (never
// inside a UTF-8 sequence) and ends with " [... 123 more bytes not shown]". A text without
// such characters and within the limit comes back unchanged.
std::string ShownText(std::string_view text);

}  // namespace quillmark
