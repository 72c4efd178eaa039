// std_compat.h - std::atomic_ref and std::bit_cast for the WebAssembly
// build, whose C++ library (emscripten 3.1's libc++) has neither yet. Forced
// into the library's sources by web/CMakeLists.txt; each part stands only
// where the standard library lacks it, and maps onto the compiler's builtins
// (__atomic_*, __builtin_bit_cast) as the library's own versions do.
#ifndef MIRELO_WEB_STD_COMPAT_H
#define MIRELO_WEB_STD_COMPAT_H

#include <atomic>
#include <bit>
#include <type_traits>

#if !defined(__cpp_lib_atomic_ref)
namespace std {

template <typename T>
class atomic_ref {
public:
    explicit atomic_ref(T &object) : p_(&object) {}
    atomic_ref(const atomic_ref &) = default;
    atomic_ref &operator=(const atomic_ref &) = delete;

    T load(memory_order order = memory_order_seq_cst) const
    {
        return __atomic_load_n(p_, int(order));
    }
    void store(T value, memory_order order = memory_order_seq_cst) const
    {
        __atomic_store_n(p_, value, int(order));
    }
    T exchange(T value, memory_order order = memory_order_seq_cst) const
    {
        return __atomic_exchange_n(p_, value, int(order));
    }
    bool compare_exchange_strong(T &expected, T desired,
                                 memory_order order = memory_order_seq_cst) const
    {
        return __atomic_compare_exchange_n(p_, &expected, desired, false, int(order),
                                           int(memory_order_relaxed));
    }
    T fetch_add(T value, memory_order order = memory_order_seq_cst) const
    {
        return __atomic_fetch_add(p_, value, int(order));
    }
    T fetch_sub(T value, memory_order order = memory_order_seq_cst) const
    {
        return __atomic_fetch_sub(p_, value, int(order));
    }
    T fetch_or(T value, memory_order order = memory_order_seq_cst) const
    {
        return __atomic_fetch_or(p_, value, int(order));
    }
    T fetch_and(T value, memory_order order = memory_order_seq_cst) const
    {
        return __atomic_fetch_and(p_, value, int(order));
    }
    operator T() const { return load(); }

private:
    T *p_;
};

}  // namespace std
#endif

#if !defined(__cpp_lib_bit_cast)
namespace std {

template <typename To, typename From>
    requires(sizeof(To) == sizeof(From) && is_trivially_copyable_v<To> &&
             is_trivially_copyable_v<From>)
constexpr To bit_cast(const From &from) noexcept
{
    return __builtin_bit_cast(To, from);
}

}  // namespace std
#endif

#endif
