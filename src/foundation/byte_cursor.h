// A read position in bytes that someone else owns. It cannot be moved outside them.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

class ByteCursor {
 public:
  explicit ByteCursor(std::string_view bytes) : bytes_(bytes) {}

  size_t Tell() const { return position_; }
  size_t Remaining() const { return bytes_.size() - position_; }
  // The bytes from the position to the end.
  std::string_view Current() const { return bytes_.substr(position_); }

  std::optional<char> Peek() const {
    if (Remaining() == 0) return std::nullopt;
    return bytes_[position_];
  }

  std::optional<char> Read() {
    const std::optional<char> byte = Peek();
    if (byte) ++position_;
    return byte;
  }

  // The end is a valid position. A move that is refused changes nothing.
  bool Seek(size_t position) {
    if (position > bytes_.size()) return false;
    position_ = position;
    return true;
  }

  // A move to before the start wraps around to a position far beyond the end, and is refused as such.
  bool Skip(ptrdiff_t delta) { return Seek(position_ + static_cast<size_t>(delta)); }

 private:
  std::string_view bytes_;
  size_t position_ = 0;
};
