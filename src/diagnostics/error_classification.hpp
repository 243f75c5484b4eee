#pragma once
// The fixed JSON description of a failure: message, causes, category and, for input/output
// failures, the kind and the operating system's code.

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include "foundation/json.hpp"

namespace corvane::diagnostics {

inline constexpr std::size_t kMaxErrorCauses = 32;

enum class IoKind : std::uint8_t {
  NotFound, PermissionDenied, ConnectionRefused, ConnectionReset, HostUnreachable,
  NetworkUnreachable, ConnectionAborted, NotConnected, AddrInUse, AddrNotAvailable, NetworkDown,
  BrokenPipe, AlreadyExists, WouldBlock, NotADirectory, IsADirectory, DirectoryNotEmpty,
  ReadOnlyFilesystem, FilesystemLoop, StaleNetworkFileHandle, InvalidInput, InvalidData, TimedOut,
  WriteZero, StorageFull, NotSeekable, QuotaExceeded, FileTooLarge, ResourceBusy,
  ExecutableFileBusy, Deadlock, CrossesDevices, TooManyLinks, InvalidFilename,
  ArgumentListTooLong, Interrupted, Unsupported, UnexpectedEof, OutOfMemory, InProgress, Other,
  Uncategorized,
};

std::string_view io_kind_name(IoKind kind) noexcept;
// The kind an errno value stands for; Uncategorized when none fits.
IoKind io_kind_from_errno(int code) noexcept;

struct IoFailure {
  IoKind kind = IoKind::Other;
  std::optional<std::int32_t> os_code;  // none when the program made the error itself
};

// The HTTP client's own classification of a failure.
struct HttpFailure {
  bool timeout = false;
  bool connect = false;
  bool decode = false;
  std::optional<std::uint16_t> status;  // a reported non-success status
};

// An error as the classification sees it: its text, the texts of its chain of causes (its own
// cause first) and its family.
struct ErrorDescription {
  std::string message;
  std::vector<std::string> causes;
  std::variant<std::monostate, IoFailure, HttpFailure> family;

  static ErrorDescription operation(std::string message, std::vector<std::string> causes = {});
  static ErrorDescription io(std::string message, IoFailure failure, std::vector<std::string> causes = {});
  static ErrorDescription http(std::string message, HttpFailure failure, std::vector<std::string> causes = {});
  // An error code of the system or generic category is an input/output failure with that
  // code; other categories are operation errors.
  static ErrorDescription from_error_code(const std::error_code& code, std::string message = {});
  // The exception's what(); std::system_error as from_error_code; causes follow
  // std::nested_exception (std::throw_with_nested).
  static ErrorDescription from_exception(const std::exception& error);
  static ErrorDescription from_exception_ptr(std::exception_ptr error);
};

// {"message", "causes", "category"[, "io_kind", "os_code"]}, texts redacted, causes at most 32.
Json classify_error(const ErrorDescription& error);
inline Json classify_error(std::string_view message) {
  return classify_error(ErrorDescription::operation(std::string(message)));
}
inline Json classify_error(const std::exception& error) {
  return classify_error(ErrorDescription::from_exception(error));
}
inline Json classify_error(const std::error_code& code) {
  return classify_error(ErrorDescription::from_error_code(code));
}

// classify_error of an HTTP client failure, then "timeout", "connect", "decode", "status".
Json classify_http_error(std::string message, const HttpFailure& failure, std::vector<std::string> causes = {});

}  // namespace corvane::diagnostics
