#pragma once

#include <cstddef>
#include <cstdint>

#include "aError.h"

// A byte stream over some transport, reached through a small table of
// functions and the transport's own reference:
//
//   get      read one byte; aErrNotReady when none is there yet (never a fault)
//   put      write one byte
//   write    write a block (optional)
//   delete   release the transport
//   wait     optional: block up to `ms` until a byte may be there, so that a
//            reader polling a non-blocking transport need not spin; aErrNone
//            when input arrived (or may have), aErrTimeout when the time
//            passed without any. A transport whose get already blocks for
//            its own time-out answers aErrTimeout at once.
//
// Bytes handed back with aStreamBufferChar are read again before the
// transport is asked.
typedef aErr (*aStreamGetProc)(uint8_t* byte, void* reference);
typedef aErr (*aStreamPutProc)(uint8_t byte, void* reference);
typedef aErr (*aStreamWriteProc)(const uint8_t* bytes, size_t length, void* reference);
typedef aErr (*aStreamDeleteProc)(void* reference);
typedef aErr (*aStreamWaitProc)(void* reference, int ms);

struct aStream;

aStream* aStream_Create(aStreamGetProc get, aStreamPutProc put, aStreamWriteProc write,
                        aStreamDeleteProc del, void* reference);
// Calls the transport's delete (its result is the result), frees the stream
// and nulls the caller's pointer.
aErr aStream_Destroy(aStream** stream);
aErr aStream_SetWaitReadable(aStream* stream, aStreamWaitProc wait);

// Reads exactly `size` bytes, or none at all when they are not all there
// yet (aErrNotReady; what was read is handed back for the next read).
aErr aStream_Read(aStream* stream, uint8_t* buffer, size_t size);
aErr aStream_Write(aStream* stream, const uint8_t* bytes, size_t length);
// Waits up to `ms` for input: at once when bytes are held back; a short
// sleep for transports that cannot wait. aErrNone when input may be there,
// aErrTimeout when none came.
aErr aStream_WaitReadable(aStream* stream, int ms);
// Hands a byte back to be read again, after any already handed back.
aErr aStreamBufferChar(aStream* stream, uint8_t byte);

// Records: bytes up to a terminator (not stored), or `size` bytes.
aErr aStream_ReadRecord(aStream* stream, uint8_t* buffer, size_t* length, size_t size,
                        const uint8_t* terminator, size_t terminatorLength);
aErr aStream_WriteRecord(aStream* stream, const uint8_t* bytes, size_t length,
                         const uint8_t* terminator, size_t terminatorLength);
aErr aStream_ReadCString(aStream* stream, char* buffer, size_t size);
aErr aStream_WriteCString(aStream* stream, const char* text);
aErr aStream_ReadCStringRecord(aStream* stream, char* buffer, size_t size, const char* terminator);
aErr aStream_WriteCStringRecord(aStream* stream, const char* text, const char* terminator);
// Copies `from` to `to` until `from` reports an error; end of file is success.
aErr aStream_Flush(aStream* from, aStream* to);

// File streams: input (read only) or output (write only). aErrResource when
// the file cannot be opened.
aErr aStream_CreateFileInput(const char* path, aStream** stream);
aErr aStream_CreateFileOutput(const char* path, aStream** stream);

// The module with this serial number on USB: through the kernel driver's
// node "/dev/helmspire.%08X" when it exists, else through libusb.
aErr aStream_CreateUSB(uint32_t serialNumber, aStream** stream);

// A TCP connection to an IPv4 address (network byte order) and port. It
// reconnects by itself when the connection is lost.
aErr aStream_CreateSocket(uint32_t address, uint16_t port, aStream** stream);

// A termios serial port: baud index 0..7 = 2400, 4800, 9600, 19200, 38400,
// 57600, 115200, 230400 (others set speed 0); parity 0 none, else even;
// data bits 0 = 8, 1 = 7; stop bits 0 = 1, 1 = 2.
aErr aStream_CreateSerial(const char* path, int baudIndex, int parity, int dataBits, int stopBits,
                          aStream** stream);
// The same port carrying one COBS frame with CRC-8 per packet.
aErr aStream_CreateSerial_Packetized(const char* path, int baudIndex, int parity, int dataBits,
                                     int stopBits, aStream** stream);
// COBS framing over any transport's functions; `wait` may be null.
aErr aStream_CreateCobsEncoding(aStreamGetProc get, aStreamPutProc put, aStreamWriteProc write,
                                aStreamDeleteProc del, void* reference, aStream** stream,
                                aStreamWaitProc wait = nullptr);
