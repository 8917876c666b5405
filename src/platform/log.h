// The process-wide output: one writer per standard stream, the logger, console lines and the
// two ways a run ends early (fatal stop and abort). Every write reaches its stream at once, in
// one write call under the stream's lock, so lines interleave exactly in the order written.
#pragma once

#include <ctime>
#include <initializer_list>
#include <string>
#include <string_view>

namespace quillmark::log {

// Writes bytes to standard output / standard error unchanged, in one piece.
void WriteStdout(std::string_view bytes);
void WriteStderr(std::string_view bytes);

// The log prefix for a local time: "2024/03/09 07:05:01 ".
std::string FormatPrefix(const std::tm& local);

// A log line: local date-time prefix, the text, and a line end unless the text ends in one.
std::string FormatLine(const std::tm& local, std::string_view text);

// Writes a log line stamped with the current local time to standard output.
void Line(std::string_view text);

// Writes a joined console line: the parts separated by one blank, then a line end.
void Println(std::initializer_list<std::string_view> parts);

// Writes a formatted text as it stands; no line end is added.
void Print(std::string_view text);

// A warning: "warning: ", the text and a line end on standard error. For conditions the run
// goes on with but the user should hear of.
void Warn(std::string_view text);

// Fatal stop: writes the log line and ends the process at once with status 1.
[[noreturn]] void Fatal(std::string_view text);

// Abort: writes the log line, then "panic: <message>", an empty line and the report of where
// the run stopped on standard error; ends the process with status 2.
[[noreturn]] void Abort(std::string_view message, std::string_view where);

// Abort without the log line.
[[noreturn]] void Panic(std::string_view message, std::string_view where);

// From now on, everything the run would write to standard output (log lines, console lines,
// WriteStdout) goes to standard error, leaving standard output to data the run writes itself.
void SendOutputToStderr();

// Redirects standard output writes into `sink` (nullptr restores the stream). For tests.
void CaptureStdoutForTesting(std::string* sink);

}  // namespace quillmark::log
