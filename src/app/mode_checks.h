// Checks of the command line that the flag parser leaves to the modes: whether the mode names
// one, what is left over after the flags, and the value input option of an upload.
#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace quillmark::app {

// The modes, in the order the warnings list them.
inline constexpr std::array<std::string_view, 5> kModes = {"upload", "download", "bet365",
                                                           "status", "signout"};

// The one warning a command line earns (without the "warning: " prefix), or "" when it earns
// none: a mode that names none of kModes, no mode while arguments follow the flags, and the
// arguments after the flags, which nothing reads. A run without mode and without such
// arguments only signs in, and says nothing.
std::string CommandLineWarning(std::string_view mode, std::span<const std::string> rest);

// Fails, naming both values, unless `option` is "RAW" or "USER_ENTERED", the only two the
// service takes; anything else would clear the range and then have the append refused.
Status CheckValueInputOption(std::string_view option);

}  // namespace quillmark::app
