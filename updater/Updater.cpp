/*
 * A null URL or directory becomes an empty string; the display is referenced, not owned.
 */
#include "Updater.h"

Updater::Updater(const char* serverUrl, const char* storageDirectory, UpdaterDisplayInterface& display)
    : serverUrl_(serverUrl ? serverUrl : ""),
      storageDirectory_(storageDirectory ? storageDirectory : ""),
      display_(display) {}
