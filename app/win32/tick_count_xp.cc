/*
 * Serves GetTickCount64 calls made through the import slot: the first call picks kernel32's
 * function or the GetTickCount fallback and keeps the pointer for later calls. The fallback's
 * threads share one last reading, which they advance by compare-and-swap.
 */
#include "app/win32/tick_count_xp.h"

#include <atomic>
#include <cstring>

namespace quelvar::win32 {
namespace {

using TickCount64Function = ULONGLONG(WINAPI*)();

constexpr std::uint64_t kNoReadingYet = ~std::uint64_t{0};
std::atomic<std::uint64_t> g_lastTicks{kNoReadingYet};
std::atomic<TickCount64Function> g_tickCount64{nullptr};

TickCount64Function ResolveTickCount64() {
  const FARPROC found = ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "GetTickCount64");
  if (found == nullptr) return &TickCount64FromTickCount;
  TickCount64Function function;
  static_assert(sizeof function == sizeof found);
  std::memcpy(&function, &found, sizeof function);
  return function;
}

}  // namespace

std::uint64_t ExtendTickCount(std::uint64_t previous, std::uint32_t now) {
  // With previous 0xFFFFFFF0 and now 0x10, elapsed is 0x20 and the result 0x100000010. A reading 5
  // ticks behind gives 0xFFFFFFFB, past the half-range limit, so previous is returned.
  const std::uint32_t elapsed = now - static_cast<std::uint32_t>(previous);  // modulo 2^32
  if (elapsed >= 0x80000000u) return previous;
  return previous + elapsed;
}

ULONGLONG WINAPI TickCount64FromTickCount() {
  std::uint64_t previous = g_lastTicks.load();
  for (;;) {
    const DWORD now = ::GetTickCount();
    const std::uint64_t next = previous == kNoReadingYet ? now : ExtendTickCount(previous, now);
    // A failed exchange loads the other thread's value into previous, so the next round extends
    // that one with a fresh reading.
    if (next == previous || g_lastTicks.compare_exchange_weak(previous, next)) return next;
  }
}

ULONGLONG WINAPI TickCount64() {
  TickCount64Function function = g_tickCount64.load(std::memory_order_acquire);
  if (function == nullptr) {
    function = ResolveTickCount64();
    g_tickCount64.store(function, std::memory_order_release);
  }
  return function();
}

}  // namespace quelvar::win32

// The import slot: callers compiled against kernel32's import library call
// through this pointer. Defined here, it keeps the linker from taking the slot
// (and with it GetTickCount64) from kernel32.
extern "C" {
#ifdef _WIN64
ULONGLONG(WINAPI* quelvar_imp_GetTickCount64)() __asm__("__imp_GetTickCount64") = &quelvar::win32::TickCount64;
#else
ULONGLONG(WINAPI* quelvar_imp_GetTickCount64)() __asm__("__imp__GetTickCount64@0") = &quelvar::win32::TickCount64;
#endif
}
