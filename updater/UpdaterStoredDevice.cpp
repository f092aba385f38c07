// What the local store holds for one module (`updater -I`). Reads only.

#include "BuildPath.h"
#include "EngineStore.h"
#include "Updater.h"

// Gives nullopt when the store cannot be opened or holds no entry for this serial; otherwise it
// fills the record from that entry's directory, download and transfer records and settings, and
// from the builds found locally for the serial.
std::optional<Updater::StoredDevice> Updater::Get_StoredDevice(uint32_t serial) {
  const std::unique_ptr<UpdaterStore> store = _createUpdaterStore(display_, storageDirectory_, "Get_StoredDevice");
  UpdaterStoreItem item;
  if (!store || !store->FindDevice(serial, &item)) return std::nullopt;
  StoredDevice device;
  device.serial = serial;
  device.directory = BuildPath(item.directory.c_str(), item.name.c_str(), nullptr);
  device.last_download = item.LastDownload();
  device.last_transfer = item.LastTransfer();
  device.settings = item.settings.Entries();
  device.builds = Get_BuildListLocal(serial);
  return device;
}
