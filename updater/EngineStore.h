#pragma once

#include <memory>
#include <string>

#include "UpdaterDisplayInterface.h"
#include "UpdaterStore.h"

// The local store for one operation, or none (the error already shown).
std::unique_ptr<UpdaterStore> _createUpdaterStore(UpdaterDisplayInterface& display,
                                                  const std::string& directory, const char* caller);
