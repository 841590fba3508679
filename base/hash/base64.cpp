#include "base/hash/base64.h"

#include <array>
#include <cstdint>
#include <cstring>

namespace {

constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr int GROUPS_PER_LINE = 18;

constexpr std::array<int8_t, 256> make_decode_table() {
  std::array<int8_t, 256> t{};
  for (auto &v : t) v = -1;
  for (int i = 0; i < 64; i++) t[static_cast<unsigned char>(ALPHABET[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr auto DECODE = make_decode_table();

// Decodes into at most `capacity` bytes; sets *truncated when a byte was dropped.
size_t decode(const char *text, size_t length, uint8_t *out, size_t capacity, base64_decodestate *state,
              bool *truncated) {
  size_t n = 0;
  auto emit = [&](uint8_t b) {
    if (n < capacity)
      out[n++] = b;
    else
      *truncated = true;
  };
  for (size_t i = 0; i < length; i++) {
    // Whole groups of four alphabet characters, the common case, without the state machine.
    while (state->step == 0 && i + 4 <= length && n + 3 <= capacity) {
      int a = DECODE[static_cast<unsigned char>(text[i])], b = DECODE[static_cast<unsigned char>(text[i + 1])];
      int c = DECODE[static_cast<unsigned char>(text[i + 2])], d = DECODE[static_cast<unsigned char>(text[i + 3])];
      if ((a | b | c | d) < 0) break;
      out[n++] = static_cast<uint8_t>(a << 2 | b >> 4);
      out[n++] = static_cast<uint8_t>(b << 4 | c >> 2);
      out[n++] = static_cast<uint8_t>(c << 6 | d);
      i += 4;
    }
    if (i >= length) break;
    int v = DECODE[static_cast<unsigned char>(text[i])];
    if (v < 0) continue;
    switch (state->step) {
      case 0:
        state->plainchar = static_cast<uint8_t>(v << 2);
        break;
      case 1:
        emit(static_cast<uint8_t>(state->plainchar | (v >> 4)));
        state->plainchar = static_cast<uint8_t>(v << 4);
        break;
      case 2:
        emit(static_cast<uint8_t>(state->plainchar | (v >> 2)));
        state->plainchar = static_cast<uint8_t>(v << 6);
        break;
      default:
        emit(static_cast<uint8_t>(state->plainchar | v));
        break;
    }
    state->step = (state->step + 1) & 3;
  }
  return n;
}

size_t encode(char *output, const void *data, size_t length, bool no_newlines) {
  base64_encodestate state;
  base64_init_encodestate(&state);
  state.no_newlines = no_newlines;
  size_t n = base64_encode_block(data, length, output, &state);
  n += base64_encode_blockend(output + n, &state);
  output[n] = 0;
  return n;
}

}  // namespace

void base64_init_encodestate(base64_encodestate *state) { *state = {}; }

char base64_encode_value(int8_t value) { return value >= 0 && value < 64 ? ALPHABET[value] : '='; }

size_t base64_encode_block(const void *data, size_t length, char *output, base64_encodestate *state) {
  const auto *in = static_cast<const uint8_t *>(data);
  char *out = output;
  for (size_t i = 0; i < length; i++) {
    while (state->step == 0 && i + 3 <= length) {
      uint32_t g = uint32_t(in[i]) << 16 | uint32_t(in[i + 1]) << 8 | in[i + 2];
      out[0] = ALPHABET[g >> 18];
      out[1] = ALPHABET[(g >> 12) & 63];
      out[2] = ALPHABET[(g >> 6) & 63];
      out[3] = ALPHABET[g & 63];
      out += 4;
      i += 3;
      if (++state->stepcount == GROUPS_PER_LINE) {
        if (!state->no_newlines) *out++ = '\n';
        state->stepcount = 0;
      }
    }
    if (i >= length) break;
    uint8_t b = in[i];
    switch (state->step) {
      case 0:
        *out++ = base64_encode_value(static_cast<int8_t>(b >> 2));
        state->result = static_cast<char>((b & 0x03) << 4);
        state->step = 1;
        break;
      case 1:
        *out++ = base64_encode_value(static_cast<int8_t>(state->result | (b >> 4)));
        state->result = static_cast<char>((b & 0x0f) << 2);
        state->step = 2;
        break;
      default:
        *out++ = base64_encode_value(static_cast<int8_t>(state->result | (b >> 6)));
        *out++ = base64_encode_value(static_cast<int8_t>(b & 0x3f));
        state->step = 0;
        if (++state->stepcount == GROUPS_PER_LINE) {
          if (!state->no_newlines) *out++ = '\n';
          state->stepcount = 0;
        }
        break;
    }
  }
  return static_cast<size_t>(out - output);
}

size_t base64_encode_blockend(char *output, base64_encodestate *state) {
  char *out = output;
  if (state->step == 1) {
    *out++ = base64_encode_value(state->result);
    *out++ = '=';
    *out++ = '=';
  } else if (state->step == 2) {
    *out++ = base64_encode_value(state->result);
    *out++ = '=';
  }
  if (!state->no_newlines) *out++ = '\n';
  return static_cast<size_t>(out - output);
}

void base64_init_decodestate(base64_decodestate *state) { *state = {}; }

int base64_decode_value(char character) { return DECODE[static_cast<unsigned char>(character)]; }

size_t base64_decode_block(const char *text, size_t length, void *output, base64_decodestate *state) {
  bool truncated = false;
  return decode(text, length, static_cast<uint8_t *>(output), SIZE_MAX, state, &truncated);
}

size_t base64_encode_blob(char *output, const void *data, size_t length) {
  return encode(output, data, length, false);
}
size_t base64_encode_blob_no_newlines(char *output, const void *data, size_t length) {
  return encode(output, data, length, true);
}
size_t base64_encode_string(char *output, const char *text) {
  return encode(output, text, std::strlen(text), false);
}
size_t base64_encode_string_no_newlines(char *output, const char *text) {
  return encode(output, text, std::strlen(text), true);
}

size_t base64_decode_blob(void *output, const char *text, size_t length) {
  base64_decodestate state;
  base64_init_decodestate(&state);
  return base64_decode_block(text, length, output, &state);
}

size_t base64_decode_string(void *output, const char *text) {
  return base64_decode_blob(output, text, std::strlen(text));
}

size_t base64_decode_len(const char *text) {
  size_t n = std::strlen(text);
  if (!n) return 0;
  size_t size = ((n + n % 4) / 4) * 3;
  for (size_t i = n >= 2 ? n - 2 : 0; i < n; i++)
    if (text[i] == '=' && size) size--;
  // The estimate falls short for some texts ("AAAA=" decodes to 3 bytes,
  // estimated 2); never report less than the decoder writes.
  size_t valid = 0;
  for (size_t i = 0; i < n; i++) valid += base64_decode_value(text[i]) >= 0;
  size_t exact = valid / 4 * 3 + (valid % 4 ? valid % 4 - 1 : 0);
  return size < exact ? exact : size;
}

error_code base64_decode_blob_checked(void *output, size_t output_size, const char *text, size_t length,
                                      size_t *written) {
  base64_decodestate state;
  base64_init_decodestate(&state);
  bool truncated = false;
  *written = decode(text, length, static_cast<uint8_t *>(output), output_size, &state, &truncated);
  return truncated ? ERROR_TRUNCATED : ERROR_SUCCESS;
}

error_code base64_decode_string_checked(void *output, size_t output_size, const char *text, size_t *written) {
  return base64_decode_blob_checked(output, output_size, text, std::strlen(text), written);
}
