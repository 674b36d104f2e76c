// SPDX-License-Identifier: BSD-2-Clause-Patent
// Bytes of a file format, and checked reads and writes of a structure in them.
#pragma once
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace formats {

using Bytes = std::vector<uint8_t>;

// A value as the host tools' messages give an address or offset: 0x and lower-case hex digits.
inline std::string Hex(uint64_t Value) {
  char Text[24];
  std::snprintf(Text, sizeof(Text), "0x%llx", static_cast<unsigned long long>(Value));
  return Text;
}

// Bad input: the message says what is wrong.
struct Error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A T read from B at Offset; Error naming What when it does not lie within B.
template <class T>
T ReadAt(const Bytes &B, uint64_t Offset, const char *What = "a structure") {
  if (Offset > B.size() || sizeof(T) > B.size() - Offset)
    throw Error(std::string("truncated: ") + What + " lies past the end");
  T Value;
  std::memcpy(&Value, B.data() + Offset, sizeof(T));
  return Value;
}
// Value written into B at Offset, which holds it.
template <class T>
void WriteAt(Bytes &B, uint64_t Offset, T Value) {
  if (Offset > B.size() || sizeof(T) > B.size() - Offset) throw Error("a write past the end");
  std::memcpy(B.data() + Offset, &Value, sizeof(T));
}

}  // namespace formats
