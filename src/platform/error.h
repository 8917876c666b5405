// Errors as values: every operation below the mode handlers returns one of these.
#pragma once

#include <cctype>
#include <cerrno>
#include <cstring>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace quillmark {

// What went wrong, for callers that act on it; the message says it to the user.
enum class ErrorKind {
  kOther,            // none of the below
  kNotFound,         // a file or program that is not there
  kIo,               // reading or writing a file, a stream or the terminal failed
  kCorrupt,          // input that does not read as what it should be (CSV, JSON, a token file)
  kInvalidArgument,  // a setting or value given to the tool that it cannot use
  kTransport,        // no answer came back from a service (connection, TLS, time-out)
  kNotSent,          // no connection was made: the request surely never reached the service
  kUntrusted,        // the service's TLS certificate did not verify
  kInterrupted,      // the user interrupted the run (Ctrl-C, SIGTERM)
  kRevoked,          // the token endpoint refuses the saved sign-in (invalid_grant, invalid_client)
  kRejected,         // a token endpoint turns a renewal or a key down for good (another 400 or 401)
  kNoToken,          // no token for a request: its renewal failed after its own tries, unsent
  kRefused,          // a service answered, and said no (a status outside 200-299)
  kExpired,          // a saved token that is past its time
};

// The kind's name as tests and logs for developers show it ("corrupt").
constexpr std::string_view ErrorKindName(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::kOther: return "other";
    case ErrorKind::kNotFound: return "not found";
    case ErrorKind::kIo: return "I/O";
    case ErrorKind::kCorrupt: return "corrupt";
    case ErrorKind::kInvalidArgument: return "invalid argument";
    case ErrorKind::kTransport: return "transport";
    case ErrorKind::kNotSent: return "not sent";
    case ErrorKind::kUntrusted: return "untrusted";
    case ErrorKind::kInterrupted: return "interrupted";
    case ErrorKind::kRevoked: return "revoked";
    case ErrorKind::kRejected: return "rejected";
    case ErrorKind::kNoToken: return "no token";
    case ErrorKind::kRefused: return "refused";
    case ErrorKind::kExpired: return "expired";
  }
  return "?";
}

// An error: the text that the user may see inside a message, and its kind.
struct Error {
  std::string message;
  ErrorKind kind = ErrorKind::kOther;
};

// The result of an operation: a value or an error. A result left unread is a warning. The
// error is an Error unless the operation's failures carry more than a message (a flag parser's
// failure, a write planner's fault).
template <typename T, typename E = Error>
class [[nodiscard]] Result : public std::expected<T, E> {
 public:
  using std::expected<T, E>::expected;
  using std::expected<T, E>::operator=;
  Result(std::expected<T, E> base) : std::expected<T, E>(std::move(base)) {}
};

// Result of an operation that yields nothing but may fail.
using Status = Result<void>;

inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error{std::move(message)});
}
inline std::unexpected<Error> Fail(ErrorKind kind, std::string message) {
  return std::unexpected<Error>(Error{std::move(message), kind});
}

// The system's text for an errno value, in lower case as it reads inside a message
// ("no such file or directory").
inline std::string ErrnoText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// The kind of a failure with errno value `err` while reading or writing.
inline ErrorKind ErrnoKind(int err) {
  return err == ENOENT ? ErrorKind::kNotFound : ErrorKind::kIo;
}

}  // namespace quillmark
