// Growable, zero-terminated buffers whose length a Windows function can set through a pointer.
// Where nothing needs that, std::string is the simpler choice.
#pragma once

#include <cstdint>
#include <new>
#include <string>
#include <string_view>
#include <utility>

#include "foundation/handles.h"

namespace Data {

// Lengths and positions count elements. Lack of memory, or a length beyond 32 bits, throws std::bad_alloc.
template <typename Element>
class BasicAllocator {
 public:
  using ElementView = std::basic_string_view<Element>;

  BasicAllocator() = default;
  BasicAllocator(const BasicAllocator&) = delete;
  BasicAllocator& operator=(const BasicAllocator&) = delete;
  ~BasicAllocator() { Free(); }

  ElementView View() const { return ElementView(storage_).substr(0, length_); }
  DWORD GetLength() const { return length_; }
  size_t GetCapacity() const { return storage_.capacity(); }

  // For the size argument of a function that reports how much it needs or how much it wrote.
  DWORD* GetLengthPtr() { return &length_; }

  // Room for GetLength() elements, followed by a zero. Never NULL.
  Element* GetBuffer() {
    EnsureBuffer();
    return storage_.data();
  }

  // Brings the storage in line with a length that was set through GetLengthPtr.
  void EnsureBuffer() { storage_.resize(length_); }

  // Keeps the elements before `length`; new ones are zero.
  void SetLength(size_t length) {
    storage_.resize(CheckedLength(length));
    length_ = static_cast<DWORD>(length);
  }

  // These three discard the contents.
  void SetLengthAlloc(size_t length) {
    SetLength(0);
    SetLength(length);
  }
  void Alloc() { SetLengthAlloc(length_); }
  void Reserve(size_t capacity) {
    SetLength(0);
    Grow(capacity);
  }

  // Makes room for `count` more elements.
  void Grow(size_t count) { storage_.reserve(CheckedSum(length_, count)); }

  void Free() {
    const LastErrorGuard keepLastError;
    std::basic_string<Element>().swap(storage_);
    length_ = 0;
  }

  // Replaces everything from `position` on. A position beyond the length fails with ERROR_INVALID_INDEX.
  bool WriteAt(size_t position, ElementView data) {
    if (position > length_) {
      SetLastError(ERROR_INVALID_INDEX);
      return false;
    }
    const DWORD length = CheckedSum(position, data.size());
    EnsureBuffer();
    storage_.replace(position, storage_.npos, data);
    length_ = length;
    return true;
  }
  bool WriteByteAt(size_t position, Element value) { return WriteAt(position, {&value, 1}); }

  void Assign(ElementView data) { WriteAt(0, data); }
  void Append(ElementView data) { WriteAt(length_, data); }
  void AppendByte(Element value) { WriteByteAt(length_, value); }

 private:
  // In a 32-bit process a length can be in DWORD's range and still beyond what a string can hold, and a sum can wrap.
  static DWORD CheckedLength(size_t length) {
    if (!std::in_range<DWORD>(length) || length > std::basic_string<Element>().max_size()) throw std::bad_alloc();
    return static_cast<DWORD>(length);
  }
  static DWORD CheckedSum(size_t length, size_t more) {
    if (more > SIZE_MAX - length) throw std::bad_alloc();
    return CheckedLength(length + more);
  }

  std::basic_string<Element> storage_;
  DWORD length_ = 0;
};

using Allocator = BasicAllocator<char>;
using UnicodeAllocator = BasicAllocator<wchar_t>;

}  // namespace Data
