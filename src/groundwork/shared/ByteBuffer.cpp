/*
 * Owns one malloc block and tracks how much of it is in use. Growing and shrinking both go through
 * one realloc helper, and moving hands the block over, leaving the source empty with a null
 * pointer.
 */
#include "groundwork/shared/ByteBuffer.h"

#include <cstdlib>
#include <new>
#include <stdexcept>
#include <utility>

namespace vog {

namespace {
// malloc and realloc, not new: realloc shrinks a block where it lies, so a
// buffer cut to its final size is not copied.
std::uint8_t* reallocOrThrow(std::uint8_t* p, std::size_t n) {
  // Asks for at least one byte, because realloc with size 0 may free the block and return null,
  // which would look like a failure.
  void* q = std::realloc(p, n == 0 ? 1 : n);
  if (!q) throw std::bad_alloc();
  return static_cast<std::uint8_t*>(q);
}
}  // namespace

ByteBuffer::ByteBuffer(std::size_t capacity) : data_(reallocOrThrow(nullptr, capacity)), capacity_(capacity) {}

ByteBuffer::ByteBuffer(ByteBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

ByteBuffer& ByteBuffer::operator=(ByteBuffer&& other) noexcept {
  if (this != &other) {
    std::free(data_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

ByteBuffer::~ByteBuffer() { std::free(data_); }

void ByteBuffer::setSize(std::size_t n) {
  if (n > capacity_) throw std::length_error("ByteBuffer::setSize beyond the capacity");
  size_ = n;
}

void ByteBuffer::reserve(std::size_t n) {
  if (n <= capacity_) return;
  // data_ is assigned only on success. If the helper throws, the old block and capacity still
  // stand.
  data_ = reallocOrThrow(data_, n);
  capacity_ = n;
}

void ByteBuffer::shrinkToFit() {
  if (size_ == capacity_ || !data_) return;
  data_ = reallocOrThrow(data_, size_);
  capacity_ = size_;
}

}  // namespace vog
