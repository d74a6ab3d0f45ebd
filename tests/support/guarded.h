// Caller memory at the edge of the mapped world: n bytes that end exactly
// where an unmapped (PROT_NONE) page begins, so one byte read or written past
// them is a SIGSEGV at the faulting instruction. POSIX only.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

namespace zeph::test {

class Guarded {
public:
    explicit Guarded(std::size_t n, std::uint8_t fill = 0x5A) : n_(n) {
        const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        const std::size_t data_pages = (n + page - 1) / page;
        map_len_ = (data_pages + 1) * page;
        void* m = mmap(nullptr, map_len_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED) throw std::bad_alloc();
        map_ = static_cast<std::uint8_t*>(m);
        std::uint8_t* guard = map_ + data_pages * page;
        if (mprotect(guard, page, PROT_NONE) != 0) throw std::bad_alloc();
        p_ = guard - n;
        std::memset(p_, fill, n);
    }
    Guarded(const std::vector<std::uint8_t>& bytes) : Guarded(bytes.size()) {  // NOLINT: a blob's guarded copy
        if (!bytes.empty()) std::memcpy(p_, bytes.data(), bytes.size());
    }
    ~Guarded() { munmap(map_, map_len_); }
    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;

    std::uint8_t* get() { return p_; }
    char* str() { return reinterpret_cast<char*>(p_); }
    std::size_t size() const { return n_; }
    // True when every byte still holds fill: nothing was written.
    bool untouched(std::uint8_t fill = 0x5A) const {
        for (std::size_t i = 0; i < n_; ++i)
            if (p_[i] != fill) return false;
        return true;
    }

private:
    std::size_t n_;
    std::size_t map_len_ = 0;
    std::uint8_t* map_ = nullptr;
    std::uint8_t* p_ = nullptr;
};

}  // namespace zeph::test
