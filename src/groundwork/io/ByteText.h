// Texts of records that must hold arbitrary bytes (file names, failed-file
// paths, the backup location) while every stored string stays valid UTF-8.
// Each byte that is not part of a valid UTF-8 sequence, and each byte of the
// UTF-8 form of a code point in U+F780..U+F7FF, is stored as the code point
// U+F700 + byte (EF 9E xx or EF 9F xx); everything else is stored as it is.
// Reading maps every code point in U+F780..U+F7FF back to its single byte
// and copies the rest, so valid UTF-8 without those code points reads the
// same either way, and records written raw by older versions still read
// back their bytes. Stateless; callable from any thread.
#pragma once
#include <string>
#include <string_view>

namespace vog {

class ByteText {
 public:
  // The stored form of raw bytes: always valid UTF-8.
  static std::string encode(std::string_view bytes);
  // The raw bytes of a stored form.
  static std::string decode(std::string_view text);
};

}  // namespace vog
