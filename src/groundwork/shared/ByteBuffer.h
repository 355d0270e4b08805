// ByteBuffer is a heap buffer of bytes that are not initialised when it is
// made or grown: for data that is about to be written over, by read(2) or a
// compressor, where Bytes would first fill it with zeros. Its capacity is
// fixed when it is made and changed only by reserve and shrinkToFit, which
// keep the bytes (shrinking releases the tail without a copy). Move-only; one
// thread at a time.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

namespace vog {

class ByteBuffer {
 public:
  ByteBuffer() = default;
  // Room for capacity bytes, none of them in use yet. Throws std::bad_alloc.
  explicit ByteBuffer(std::size_t capacity);
  ByteBuffer(ByteBuffer&& other) noexcept;
  ByteBuffer& operator=(ByteBuffer&& other) noexcept;
  ByteBuffer(const ByteBuffer&) = delete;
  ByteBuffer& operator=(const ByteBuffer&) = delete;
  ~ByteBuffer();

  std::uint8_t* data() { return data_; }
  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }
  // The bytes in use, for any reader that takes a span.
  operator std::span<const std::uint8_t>() const { return {data_, size_}; }

  // The bytes in use become the first n of the buffer (n <= capacity); new
  // ones are left as they are.
  void setSize(std::size_t n);
  // Grows the capacity to at least n, keeping the bytes in use.
  void reserve(std::size_t n);
  // Gives back what lies beyond the bytes in use.
  void shrinkToFit();

 private:
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace vog
