// A byte buffer for key material and decrypted file content: its whole allocation is
// overwritten with zeros before the memory goes back to the allocator, also when it grows.
//
// Thread safety: a SecretBuffer is owned by one thread at a time, like std::vector.
//
// Errors: none; allocation failure throws std::bad_alloc like any container.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string_view>

namespace quenvor {

class SecretBuffer {
 public:
  SecretBuffer() noexcept = default;
  // An empty buffer with room for `capacity` bytes, so that filling it never reallocates.
  explicit SecretBuffer(std::size_t capacity);
  ~SecretBuffer();

  SecretBuffer(SecretBuffer&& other) noexcept;
  SecretBuffer& operator=(SecretBuffer&& other) noexcept;
  SecretBuffer(const SecretBuffer&) = delete;
  SecretBuffer& operator=(const SecretBuffer&) = delete;

  std::size_t size() const noexcept { return size_; }
  std::size_t capacity() const noexcept { return capacity_; }
  bool empty() const noexcept { return size_ == 0; }
  unsigned char* data() noexcept { return data_.get(); }
  const unsigned char* data() const noexcept { return data_.get(); }
  std::span<const unsigned char> bytes() const noexcept { return {data_.get(), size_}; }
  std::string_view view() const noexcept {
    return {reinterpret_cast<const char*>(data_.get()), size_};
  }

  // Makes room for at least `capacity` bytes. A move to a larger block copies the contents
  // and wipes the old block before freeing it.
  void reserve(std::size_t capacity);
  // Sets the size; growing reserves first. New bytes are zero.
  void resize(std::size_t size);
  void append(std::span<const unsigned char> bytes);
  // Counts `count` bytes that the caller wrote into the spare room at data() + size() as
  // contents (for reads straight into the buffer). count must fit the capacity.
  void commit(std::size_t count) noexcept { size_ += count; }
  // Zeros the whole allocation and empties the buffer; the allocation is kept.
  void wipe() noexcept;

 private:
  void release() noexcept;

  std::unique_ptr<unsigned char[]> data_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace quenvor
