/*
 * Converts bytes to and from base64 text, returning a malloc'd buffer with one extra zero byte
 * after the data. Encoding packs three bytes into 24 bits and emits four alphabet characters, then
 * overwrites the tail with padding; decoding validates length, padding and alphabet before it
 * unpacks.
 */
#include "Base64.h"

#include <cstdint>
#include <cstdlib>

namespace {

constexpr char encoding_table[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Pad characters for an input length modulo 3.
constexpr int mod_table[] = {0, 2, 1};
constexpr uint8_t kInvalid = 0xFF;

}  // namespace

char* base64_encode(const unsigned char* data, size_t input_length, size_t* output_length) {
  if ((!data && input_length > 0) || !output_length) return nullptr;
  // Four characters per started group of three bytes: 2 bytes give 4 * ((2 + 2) / 3) = 4.
  const size_t length = 4 * ((input_length + 2) / 3);
  char* encoded = static_cast<char*>(malloc(length + 1));
  if (!encoded) return nullptr;
  for (size_t i = 0, j = 0; i < input_length;) {
    const uint32_t a = data[i++];
    const uint32_t b = i < input_length ? data[i++] : 0;
    const uint32_t c = i < input_length ? data[i++] : 0;
    const uint32_t triple = a << 16 | b << 8 | c;
    encoded[j++] = encoding_table[(triple >> 18) & 0x3F];
    encoded[j++] = encoding_table[(triple >> 12) & 0x3F];
    encoded[j++] = encoding_table[(triple >> 6) & 0x3F];
    encoded[j++] = encoding_table[triple & 0x3F];
  }
  // Missing input bytes were encoded as zero bits, so their characters become '=': "Ma" packs to
  // "TWEA", and 2 % 3 selects one pad, giving "TWE=". Empty input gives an empty string.
  for (int i = 0; i < mod_table[input_length % 3]; ++i) encoded[length - 1 - i] = '=';
  encoded[length] = '\0';
  *output_length = length;
  return encoded;
}

unsigned char* base64_decode(const char* data, size_t input_length, size_t* output_length) {
  if (!data || !output_length || input_length == 0 || input_length % 4 != 0) return nullptr;
  // Reverse lookup rebuilt on each call: every byte value is kInvalid except the 64 alphabet
  // characters, which map to their index.
  uint8_t decoding[256];
  for (uint8_t& value : decoding) value = kInvalid;
  for (uint8_t i = 0; i < 64; ++i) decoding[static_cast<uint8_t>(encoding_table[i])] = i;

  size_t pads = 0;
  if (data[input_length - 1] == '=') ++pads;
  if (data[input_length - 2] == '=') ++pads;
  if (pads == 1 && data[input_length - 2] == '=') return nullptr;
  // "TWE=" decodes to 4 / 4 * 3 - 1 = 2 bytes; the guard in the unpacking loop drops the byte the
  // pad stands for.
  const size_t length = input_length / 4 * 3 - pads;
  for (size_t i = 0; i < input_length - pads; ++i)
    if (decoding[static_cast<uint8_t>(data[i])] == kInvalid) return nullptr;

  unsigned char* decoded = static_cast<unsigned char*>(malloc(length + 1));
  if (!decoded) return nullptr;
  for (size_t i = 0, j = 0; i < input_length;) {
    uint32_t quad = 0;
    for (int k = 0; k < 4; ++k, ++i)
      quad = quad << 6 | (data[i] == '=' ? 0u : decoding[static_cast<uint8_t>(data[i])]);
    for (int k = 2; k >= 0; --k, ++j)
      if (j < length) decoded[j] = static_cast<unsigned char>(quad >> (8 * k));
  }
  decoded[length] = '\0';
  *output_length = length;
  return decoded;
}
