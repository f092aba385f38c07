/*
 * Builds the store for `directory`; a std::runtime_error from its constructor is shown as an error
 * naming `caller` and becomes null, while other exceptions pass through.
 */
#include "EngineStore.h"

#include <stdexcept>

std::unique_ptr<UpdaterStore> _createUpdaterStore(UpdaterDisplayInterface& display,
                                                  const std::string& directory, const char* caller) {
  try {
    return std::make_unique<UpdaterStore>(directory);
  } catch (const std::runtime_error& e) {
    display.message(UpdaterDisplayInterface::Error, "Failed to Create UpdaterStore in: %s - Exception: %s",
                    caller, e.what());
    return nullptr;
  }
}
