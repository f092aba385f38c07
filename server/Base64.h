#pragma once

#include <cstddef>

// Standard base64 (RFC 4648 alphabet, "=" padding, no line breaks). Both
// return a newly allocated, zero-terminated buffer that the caller frees
// with free(), or null. Decoding refuses a length that is not a multiple of
// 4, an empty text, characters outside the alphabet and misplaced padding.
char* base64_encode(const unsigned char* data, size_t input_length, size_t* output_length);
unsigned char* base64_decode(const char* data, size_t input_length, size_t* output_length);
