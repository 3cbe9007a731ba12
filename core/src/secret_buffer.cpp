/*
 * Holds secret bytes in a growable heap buffer and zeroes them with sodium_memzero whenever
 * storage is dropped, shrunk or released. Moves hand over the storage and leave the source with
 * zero size and capacity, so destroying it wipes nothing.
 */
#include "quenvor/secret_buffer.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace quenvor {

SecretBuffer::SecretBuffer(std::size_t capacity) { reserve(capacity); }

SecretBuffer::~SecretBuffer() { release(); }

SecretBuffer::SecretBuffer(SecretBuffer&& other) noexcept
    : data_(std::move(other.data_)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

SecretBuffer& SecretBuffer::operator=(SecretBuffer&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::move(other.data_);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

void SecretBuffer::reserve(std::size_t capacity) {
  if (capacity <= capacity_) return;
  std::unique_ptr<unsigned char[]> grown(new unsigned char[capacity]);
  // release() wipes and resets the size, so the size is saved first and restored after the swap;
  // the old storage is zeroed before it is freed.
  std::size_t size = size_;
  if (size > 0) std::memcpy(grown.get(), data_.get(), size);
  release();
  data_ = std::move(grown);
  capacity_ = capacity;
  size_ = size;
}

void SecretBuffer::resize(std::size_t size) {
  reserve(size);
  // Growing zero-fills the new bytes; shrinking wipes the dropped tail.
  if (size > size_)
    std::memset(data_.get() + size_, 0, size - size_);
  else if (size < size_)
    sodium_memzero(data_.get() + size, size_ - size);
  size_ = size;
}

void SecretBuffer::append(std::span<const unsigned char> bytes) {
  if (bytes.empty()) return;
  std::size_t old = size_;
  // Capacity at least doubles, e.g. size 10 and capacity 16 plus 10 bytes reserves max(20, 32) =
  // 32.
  if (old + bytes.size() > capacity_) reserve(std::max(old + bytes.size(), capacity_ * 2));
  std::memcpy(data_.get() + old, bytes.data(), bytes.size());
  size_ = old + bytes.size();
}

void SecretBuffer::wipe() noexcept {
  // The whole capacity is zeroed, not only the used size.
  if (data_) sodium_memzero(data_.get(), capacity_);
  size_ = 0;
}

void SecretBuffer::release() noexcept {
  wipe();
  data_.reset();
  capacity_ = 0;
}

}  // namespace quenvor
