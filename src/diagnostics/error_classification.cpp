/*
 * Turns failures of several origins into one JSON shape. The factories first reduce an error code,
 * exception or HTTP failure to an ErrorDescription, whose variant records the family;
 * classify_error then derives the category from that variant and redacts the message and causes.
 * Input/output failures also pass through the errno mapping and the kind name table. Nothing here
 * keeps state between calls.
 */
#include "diagnostics/error_classification.hpp"

#include <cerrno>

#include "diagnostics/redaction.hpp"

namespace corvane::diagnostics {
namespace {

// Indexed by the numeric value of IoKind, so the order must match the enum: NotFound is 0 and
// picks the first name. A new kind needs its name at the same position.
constexpr std::string_view kIoKindNames[] = {
    "NotFound", "PermissionDenied", "ConnectionRefused", "ConnectionReset", "HostUnreachable",
    "NetworkUnreachable", "ConnectionAborted", "NotConnected", "AddrInUse", "AddrNotAvailable",
    "NetworkDown", "BrokenPipe", "AlreadyExists", "WouldBlock", "NotADirectory", "IsADirectory",
    "DirectoryNotEmpty", "ReadOnlyFilesystem", "FilesystemLoop", "StaleNetworkFileHandle",
    "InvalidInput", "InvalidData", "TimedOut", "WriteZero", "StorageFull", "NotSeekable",
    "QuotaExceeded", "FileTooLarge", "ResourceBusy", "ExecutableFileBusy", "Deadlock",
    "CrossesDevices", "TooManyLinks", "InvalidFilename", "ArgumentListTooLong", "Interrupted",
    "Unsupported", "UnexpectedEof", "OutOfMemory", "InProgress", "Other", "Uncategorized",
};
// Relies on Uncategorized staying the last enumerator. It catches a missing or extra name but not
// two swapped ones.
static_assert(std::size(kIoKindNames) == static_cast<std::size_t>(IoKind::Uncategorized) + 1);

// The HTTP flags are tested in a fixed order and the first one set wins: with both timeout and
// connect set the category is "timeout". "http" is left for failures with no flag, such as a plain
// error status.
std::string_view category_of(const ErrorDescription& error) {
  if (std::holds_alternative<IoFailure>(error.family)) return "io";
  if (const auto* http = std::get_if<HttpFailure>(&error.family)) {
    if (http->timeout) return "timeout";
    if (http->connect) return "connection";
    if (http->decode) return "decode";
    return "http";
  }
  return "operation";
}

// Walks the chain by rethrowing each nested exception and catching it to read its text. It ends at
// an exception that carries no nested one or when the list is full. The nested_ptr() test has to
// come first, because rethrow_nested() on an empty pointer calls std::terminate.
void collect_nested_causes(const std::exception& error, std::vector<std::string>& causes) {
  const auto* nested = dynamic_cast<const std::nested_exception*>(&error);
  while (nested && nested->nested_ptr() && causes.size() < kMaxErrorCauses) {
    try {
      nested->rethrow_nested();
    } catch (const std::exception& inner) {
      causes.emplace_back(inner.what());
      nested = dynamic_cast<const std::nested_exception*>(&inner);
      continue;
    } catch (...) {
      // An exception outside std::exception has no text to read and cannot be followed further, so
      // it takes one placeholder entry and the walk stops.
      causes.emplace_back("unknown error");
    }
    break;
  }
}

}  // namespace

// The range check covers a value cast from an integer beyond the table, which would otherwise read
// past its end.
std::string_view io_kind_name(IoKind kind) noexcept {
  const auto i = static_cast<std::size_t>(kind);
  return i < std::size(kIoKindNames) ? kIoKindNames[i] : "Uncategorized";
}

// Some kinds have no errno here, among them InvalidData, WriteZero, UnexpectedEof and Other; they
// arise only when a caller sets them. EAGAIN has no case of its own because on Linux it equals
// EWOULDBLOCK, and a duplicate case would not compile.
IoKind io_kind_from_errno(int code) noexcept {
  switch (code) {
    case ENOENT: return IoKind::NotFound;
    case EPERM:
    case EACCES: return IoKind::PermissionDenied;
    case ECONNREFUSED: return IoKind::ConnectionRefused;
    case ECONNRESET: return IoKind::ConnectionReset;
    case EHOSTUNREACH: return IoKind::HostUnreachable;
    case ENETUNREACH: return IoKind::NetworkUnreachable;
    case ECONNABORTED: return IoKind::ConnectionAborted;
    case ENOTCONN: return IoKind::NotConnected;
    case EADDRINUSE: return IoKind::AddrInUse;
    case EADDRNOTAVAIL: return IoKind::AddrNotAvailable;
    case ENETDOWN: return IoKind::NetworkDown;
    case EPIPE: return IoKind::BrokenPipe;
    case EEXIST: return IoKind::AlreadyExists;
    case EWOULDBLOCK: return IoKind::WouldBlock;
    case ENOTDIR: return IoKind::NotADirectory;
    case EISDIR: return IoKind::IsADirectory;
    case ENOTEMPTY: return IoKind::DirectoryNotEmpty;
    case EROFS: return IoKind::ReadOnlyFilesystem;
    case ELOOP: return IoKind::FilesystemLoop;
    case ESTALE: return IoKind::StaleNetworkFileHandle;
    case EINVAL: return IoKind::InvalidInput;
    case ETIMEDOUT: return IoKind::TimedOut;
    case ENOSPC: return IoKind::StorageFull;
    case ESPIPE: return IoKind::NotSeekable;
    case EDQUOT: return IoKind::QuotaExceeded;
    case EFBIG: return IoKind::FileTooLarge;
    case EBUSY: return IoKind::ResourceBusy;
    case ETXTBSY: return IoKind::ExecutableFileBusy;
    case EDEADLK: return IoKind::Deadlock;
    case EXDEV: return IoKind::CrossesDevices;
    case EMLINK: return IoKind::TooManyLinks;
    case ENAMETOOLONG: return IoKind::InvalidFilename;
    case E2BIG: return IoKind::ArgumentListTooLong;
    case EINTR: return IoKind::Interrupted;
    case ENOSYS: return IoKind::Unsupported;
    case ENOMEM: return IoKind::OutOfMemory;
    case EINPROGRESS: return IoKind::InProgress;
    default: return IoKind::Uncategorized;
  }
}

// The monostate family is what category_of reports as "operation".
ErrorDescription ErrorDescription::operation(std::string message, std::vector<std::string> causes) {
  return ErrorDescription{std::move(message), std::move(causes), std::monostate{}};
}

ErrorDescription ErrorDescription::io(std::string message, IoFailure failure, std::vector<std::string> causes) {
  return ErrorDescription{std::move(message), std::move(causes), failure};
}

ErrorDescription ErrorDescription::http(std::string message, HttpFailure failure, std::vector<std::string> causes) {
  return ErrorDescription{std::move(message), std::move(causes), failure};
}

// The category is checked because a number means something only within its own category. ENOENT in
// the generic category gives NotFound with os_code ENOENT; the same number in a custom category
// gives a plain operation error without a code.
ErrorDescription ErrorDescription::from_error_code(const std::error_code& code, std::string message) {
  if (message.empty()) message = code.message();
  if (code.category() == std::system_category() || code.category() == std::generic_category())
    return io(std::move(message), IoFailure{io_kind_from_errno(code.value()), code.value()});
  return operation(std::move(message));
}

// The dynamic type decides the family, so a std::system_error caught as std::exception still keeps
// its code. Nested causes are added after either branch.
ErrorDescription ErrorDescription::from_exception(const std::exception& error) {
  ErrorDescription out;
  if (const auto* system = dynamic_cast<const std::system_error*>(&error))
    out = from_error_code(system->code(), system->what());
  else
    out = operation(error.what());
  collect_nested_causes(error, out.causes);
  return out;
}

// A null pointer throws nothing and falls through to the same "unknown error" as an exception
// outside std::exception.
ErrorDescription ErrorDescription::from_exception_ptr(std::exception_ptr error) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return from_exception(e);
  } catch (...) {
  }
  return operation("unknown error");
}

Json classify_error(const ErrorDescription& error) {
  Json causes = Json::array();
  for (const auto& cause : error.causes) {
    // The limit is applied again because operation, io and http accept cause lists of any length;
    // the 33rd and later are dropped.
    if (causes.size() >= kMaxErrorCauses) break;
    causes.push_back(redact_secrets(cause));
  }
  Json out = Json::object();
  out["message"] = redact_secrets(error.message);
  out["causes"] = std::move(causes);
  out["category"] = std::string(category_of(error));
  if (const auto* io = std::get_if<IoFailure>(&error.family)) {
    out["io_kind"] = std::string(io_kind_name(io->kind));
    out["os_code"] = optional_json(io->os_code);
  }
  return out;
}

// The flags are written out beside the category since that names only one of them: timeout and
// connect together give "timeout", yet both members are true.
Json classify_http_error(std::string message, const HttpFailure& failure, std::vector<std::string> causes) {
  Json out = classify_error(ErrorDescription::http(std::move(message), failure, std::move(causes)));
  out["timeout"] = failure.timeout;
  out["connect"] = failure.connect;
  out["decode"] = failure.decode;
  out["status"] = optional_json(failure.status);
  return out;
}

}  // namespace corvane::diagnostics
