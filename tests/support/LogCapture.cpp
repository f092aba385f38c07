/*
 * Points the log at an in-memory stream for the object's lifetime; Text flushes first so the
 * buffer and size reflect every write.
 */
#include "LogCapture.h"

#include <cstdlib>

#include "Log.h"

namespace testsupport {

LogCapture::LogCapture(unsigned packages) {
  sink_ = open_memstream(&buffer_, &size_);
  Log::SetOutput(sink_);
  Log::package_bitmask = packages;
}

LogCapture::~LogCapture() {
  Log::SetOutput(nullptr);
  Log::package_bitmask = 0;
  fclose(sink_);
  free(buffer_);
}

std::string LogCapture::Text() {
  fflush(sink_);
  return std::string(buffer_, size_);
}

}  // namespace testsupport
