#pragma once

#include <sys/mman.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <new>
#include <vector>

namespace ktarvex {
namespace server {

// A column filled by several threads side by side before it is joined into one: a vector grown
// by doubling copies itself each time, and the copies it leaves in each thread's heap made a
// walk or a load hold about twice its entries. The blocks are mapped, not taken from the heap,
// so that each one freed while the columns are joined goes back at once instead of standing
// beside the index it becomes.
template <typename T>
class KBlockColumn
{
    static constexpr size_t kBytes = size_t(1) << 18;
    struct Unmap
    {
        void operator()(T* p) const { ::munmap(p, kBytes); }
    };
    static std::unique_ptr<T, Unmap> newBlock()
    {
        void* p =
            ::mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED)
            throw std::bad_alloc();
        return std::unique_ptr<T, Unmap>(static_cast<T*>(p));
    }

public:
    static constexpr size_t kBlock = kBytes / sizeof(T);
    size_t size() const { return m_size; }
    void push_back(T v)
    {
        if (m_size % kBlock == 0)
            m_blocks.push_back(newBlock());
        m_blocks.back().get()[m_size++ % kBlock] = v;
    }
    void append(const T* v, size_t n)
    {
        while (n) {
            if (m_size % kBlock == 0)
                m_blocks.push_back(newBlock());
            const size_t take = std::min(n, kBlock - m_size % kBlock);
            std::copy(v, v + take, m_blocks.back().get() + m_size % kBlock);
            m_size += take;
            v += take;
            n -= take;
        }
    }
    // Each block through f(values, count) in order, freed once it is read.
    template <typename F>
    void drain(F f)
    {
        for (size_t b = 0; b < m_blocks.size(); ++b) {
            f(m_blocks[b].get(), std::min(kBlock, m_size - b * kBlock));
            m_blocks[b].reset();
        }
        m_blocks.clear();
        m_size = 0;
    }

private:
    std::vector<std::unique_ptr<T, Unmap>> m_blocks;
    size_t m_size = 0;
};

}  // namespace server
}  // namespace ktarvex
