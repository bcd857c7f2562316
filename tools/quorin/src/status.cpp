/*
 * Maps a status number to its origin, name and message, and carries it in StatusError. The sign
 * decides the origin: zero is success, negative values are the library's and positive ones the
 * service's. StatusSummary builds its line from DescribeStatus, and the first StatusError
 * constructor puts that line into its what() text.
 */
#include "status.h"

#include <utility>

#include "errors.h"
#include "quorin_types.h"
#include "quorind_status.h"

namespace quorin_tool {

namespace {

// The names are the library's own (quorin_StatusName), but for -2, whose name there is a
// sentence; the messages say more than the names do.
StatusDescription DescribeLibraryStatus(int32_t status) {
  switch (status) {
    case QUORIN_ERR_IO:
      return {StatusOrigin::kLibrary, quorin_StatusName(status),
              "a field was not written or read in full, or no status came back from the service"};
    case QUORIN_ERR_NOMEM:
      return {StatusOrigin::kLibrary, "allocation-failed", quorin_StatusName(status)};
    case QUORIN_ERR_ARG:
      return {StatusOrigin::kLibrary, quorin_StatusName(status), "the library refused an argument"};
    // A negative status added to the library later lands here and still gets a name.
    default:
      return {StatusOrigin::kLibrary, "unknown-library-status", "a status this tool does not know"};
  }
}

StatusDescription DescribeServiceStatus(int32_t status) {
  const char* name = quorind_status_name(status);
  // A null name marks a word the table does not know; it is tested before a std::string is built
  // from it, which null would break.
  if (name == nullptr) {
    return {StatusOrigin::kService, "unknown-service-status",
            "a status word this tool does not know"};
  }
  return {StatusOrigin::kService, name, quorind_status_message(status)};
}

}  // namespace

StatusDescription DescribeStatus(int32_t status) {
  if (status == QUORIN_OK) {
    return {StatusOrigin::kNone, "ok", "success"};
  }
  return status < 0 ? DescribeLibraryStatus(status) : DescribeServiceStatus(status);
}

const char* OriginName(StatusOrigin origin) {
  switch (origin) {
    case StatusOrigin::kLibrary:
      return "library";
    case StatusOrigin::kService:
      return "service";
    case StatusOrigin::kNone:
      break;
  }
  // Placed after the switch, so that a value outside the enumeration also gets a string.
  return "none";
}

std::string StatusSummary(int32_t status) {
  StatusDescription description = DescribeStatus(status);
  if (description.origin == StatusOrigin::kNone) {
    return "success";
  }
  return std::string(OriginName(description.origin)) + " failure " + std::to_string(status) + " (" +
         description.name + ": " + description.message + ")";
}

// The base class is initialised before the members, so operation is read for the message before it
// is moved from.
StatusError::StatusError(std::string operation, int32_t status, RequestFacts request)
    : std::runtime_error(operation + " failed: " + StatusSummary(status)),
      operation_(std::move(operation)),
      status_(status),
      request_(std::move(request)) {}

// Replaces the wording only: operation, status and request facts are copied, so handlers can still
// act on them.
StatusError::StatusError(const StatusError& failure, const std::string& message)
    : std::runtime_error(failure.operation() + " failed: " + message),
      operation_(failure.operation()),
      status_(failure.status()),
      request_(failure.request()) {}

}  // namespace quorin_tool
