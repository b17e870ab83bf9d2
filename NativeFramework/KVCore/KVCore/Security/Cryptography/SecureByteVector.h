#pragma once
// A byte vector for keys, key blobs and decrypted secrets: its storage, over the whole
// capacity, is overwritten with zeros before it is released or replaced by a larger one.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace KVCore::Security::Cryptography {

template <class T>
class CSecureAllocator {
public:
    using value_type = T;

    CSecureAllocator() noexcept = default;
    template <class U>
    CSecureAllocator(const CSecureAllocator<U>&) noexcept {}

    T* allocate(std::size_t count) { return std::allocator<T>().allocate(count); }
    void deallocate(T* pointer, std::size_t count) noexcept {
        // Byte by byte through a volatile pointer, so the optimiser cannot drop the stores
        // of memory that is about to be freed.
        volatile unsigned char* bytes = reinterpret_cast<volatile unsigned char*>(pointer);
        for (std::size_t i = 0; i < count * sizeof(T); ++i) bytes[i] = 0;
        std::allocator<T>().deallocate(pointer, count);
    }

    template <class U>
    bool operator==(const CSecureAllocator<U>&) const noexcept {
        return true;
    }
};

using SecureByteVector = std::vector<std::uint8_t, CSecureAllocator<std::uint8_t>>;

// Overwrites `size` bytes at `data` with zeros in a way the optimiser keeps.
inline void SecureZero(void* data, std::size_t size) noexcept {
    volatile unsigned char* bytes = static_cast<volatile unsigned char*>(data);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = 0;
}

}  // namespace KVCore::Security::Cryptography
