#pragma once

// The steps of a recovery through a chip's boot loader. Each returns
// failure after logging why; only the steps that say so show an error.
#include <string>

#include "BirdFile.h"
#include "Fingerprint.h"
#include "Updater.h"
#include "UpdaterDisplayInterface.h"
#include "aError.h"

enum class LpcProbe {
  kIdentified,
  kNoAnswer,   // nothing on the port speaks ISP: an i.MX ROM may
  kOutOfStep,  // an answer, but no ISP: an LPC chip synchronised at another
               // rate, or an i.MX ROM answering a frame the probe completed
  kFailed,     // an LPC chip that gave no identifier (the cause shown)
};

// The LPC ISP ROM's device identifier, words in the order received.
LpcProbe _get_fingerprint_lpc(UpdaterDisplayInterface& display, const std::string& port, unsigned int baudRate,
                              Fingerprint& fingerprint);

// An i.MX chip's identifier, read from the loader image started in its RAM
// (which stays running unless `reset`).
bool _get_fingerprint_imx(UpdaterDisplayInterface& display, Updater& updater, const std::string& port,
                          unsigned int serialNumber, const std::string& birdFile, Fingerprint& fingerprint,
                          bool reset, LpcProbe lpc = LpcProbe::kNoAnswer);

// The file's loader blocks into the chip's memory through its serial
// download ROM, then a jump to the loader's start. aErrPermission: the ROM
// on USB may not be opened; aErrNotFound: none on USB; aErrNotReady: none
// answered on the serial port; aErrConnection: it did not take the image.
aErr _transfer_recovery_loader(UpdaterDisplayInterface& display, BirdFile& file, const std::string& port);

// The firmware blocks straight into an LPC chip's flash.
bool _recover_firmware_lpc(UpdaterDisplayInterface& display, BirdFile& file, const std::string& port,
                           unsigned int baudRate);

// The firmware blocks through the update entity of the loader running on
// an i.MX chip.
bool _recover_firmware_imx(UpdaterDisplayInterface& display, BirdFile& file, unsigned int serialNumber,
                           bool ueiBytesLoad);
