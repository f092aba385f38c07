/*
 * Maps aErr codes to their symbolic names and English descriptions through one table indexed by
 * the code. Both lookups share one range check, so any out-of-range code yields the aErrUnknown
 * row.
 */
#include "aError.h"

#include <iterator>

namespace {

struct ErrorRow {
  const char* name;
  const char* description;
};

// The row at position i is read for code i, so the rows must stay in the enum's order. A row
// inserted out of place shifts every later name and description.
constexpr ErrorRow kErrors[] = {
    {"aErrNone", "Success, no error"},
    {"aErrMemory", "Memory allocation"},
    {"aErrParam", "Invalid parameter"},
    {"aErrNotFound", "Not found"},
    {"aErrFileNameLength", "File name too long"},
    {"aErrBusy", "Resource busy"},
    {"aErrIO", "Input/Output error"},
    {"aErrMode", "Invalid Mode"},
    {"aErrWrite", "Write error"},
    {"aErrRead", "Read error"},
    {"aErrEOF", "End of file"},
    {"aErrNotReady", "Not ready, no bytes available"},
    {"aErrPermission", "Insufficient permissions"},
    {"aErrRange", "Value out of range"},
    {"aErrSize", "Invalid Size"},
    {"aErrOverrun", "Buffer/queue overrun"},
    {"aErrParse", "Parse error"},
    {"aErrConfiguration", "Configuration error"},
    {"aErrTimeout", "Timeout occurred"},
    {"aErrInitialization", "Initialization error"},
    {"aErrVersion", "Invalid version"},
    {"aErrUnimplemented", "Functionality unimplemented"},
    {"aErrDuplicate", "Duplicate request"},
    {"aErrCancel", "Cancellation occurred, or did not complete"},
    {"aErrPacket", "Packet byte invalid"},
    {"aErrConnection", "Connection error"},
    {"aErrIndexRange", "Index out of range"},
    {"aErrShortCommand", "Helmspire command to short"},
    {"aErrInvalidEntity", "Invalid entity error"},
    {"aErrInvalidOption", "Invalid option code"},
    {"aErrResource", "Resource unavailable"},
    {"aErrMedia", "Media error"},
    {"aErrAsyncReturn", "Asynchronous return error"},
    {"aErrStreamStale", "Stream value is stale"},
    {"aErrUnknown", "Unknown error"},
};
// Fails the build when the row count differs from aErrUnknown + 1, so each code from 0 to
// aErrUnknown has exactly one row.
static_assert(std::size(kErrors) == aErrUnknown + 1);

const ErrorRow& row(int code) {
  // A negative or too-large code, such as -1 or 200, falls to the aErrUnknown row and gives
  // "aErrUnknown" and "Unknown error".
  return (code < 0 || code > aErrUnknown) ? kErrors[aErrUnknown] : kErrors[code];
}

}  // namespace

const char* aError_GetErrorText(int code) { return row(code).name; }
const char* aError_GetErrorDescription(int code) { return row(code).description; }
