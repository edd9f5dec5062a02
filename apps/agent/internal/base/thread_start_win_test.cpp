// A thread keeps in memory only the part of its stack it uses, and the part
// given back still works as stack.
#define PSAPI_VERSION 2
#include <windows.h>
#include <psapi.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "internal/base/thread_start.h"

namespace orvid::base {
namespace {

// Pages of [low, high) that are in the process's working set.
int ResidentPages(uintptr_t low, uintptr_t high) {
  std::vector<PSAPI_WORKING_SET_EX_INFORMATION> pages;
  for (uintptr_t p = low; p < high; p += 4096) {
    PSAPI_WORKING_SET_EX_INFORMATION w{};
    w.VirtualAddress = reinterpret_cast<void*>(p);
    pages.push_back(w);
  }
  if (pages.empty()) return 0;
  if (!QueryWorkingSetEx(GetCurrentProcess(), pages.data(),
                         static_cast<DWORD>(pages.size() * sizeof(pages[0])))) {
    return -1;
  }
  int n = 0;
  for (const auto& w : pages) n += w.VirtualAttributes.Valid ? 1 : 0;
  return n;
}

// Goes depth frames of 4 KB down the stack; the sum needs every frame intact.
__attribute__((noinline)) unsigned Deep(unsigned depth) {
  volatile unsigned char frame[4096];
  for (unsigned i = 0; i < sizeof frame; i += 512) frame[i] = static_cast<unsigned char>(depth + i / 512);
  unsigned sum = depth ? Deep(depth - 1) : 0;
  for (unsigned i = 0; i < sizeof frame; i += 512) sum += frame[i];
  return sum;
}

unsigned DeepExpected(unsigned depth) {
  unsigned sum = 0;
  for (unsigned d = 0; d <= depth; ++d) {
    for (unsigned i = 0; i < 4096; i += 512) sum += static_cast<unsigned char>(d + i / 512);
  }
  return sum;
}

struct StackLook {
  int resident = -2;  // pages resident well below the frames in use
  int pages = 0;
  bool deepOk = false;
};

// Looks from a point well under the kept margin, then uses 512 KB of stack.
StackLook LookAtOwnStack() {
  StackLook look;
  volatile char here = 0;
  const auto* tib = reinterpret_cast<const NT_TIB*>(NtCurrentTeb());
  const auto low = reinterpret_cast<uintptr_t>(tib->StackLimit);
  const uintptr_t high = (reinterpret_cast<uintptr_t>(&here) - 128 * 1024) & ~uintptr_t{4095};
  look.pages = high > low ? static_cast<int>((high - low) / 4096) : 0;
  look.resident = ResidentPages(low, high);
  look.deepOk = Deep(128) == DeepExpected(128);
  return look;
}

TEST(ThreadStack, OnlyTheStackInUseStaysInMemory) {
  // A thread started here: given back before its work runs.
  StackLook started;
  HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(done, nullptr);
  std::string why;
  ASSERT_TRUE(StartDetachedThread(
      [&] {
        started = LookAtOwnStack();
        SetEvent(done);
      },
      &why))
      << why;
  ASSERT_EQ(WaitForSingleObject(done, 20000), WAIT_OBJECT_0);
  CloseHandle(done);
  EXPECT_LE(started.resident, 2) << "of " << started.pages << " pages";
  EXPECT_GE(started.resident, 0);
  EXPECT_TRUE(started.deepOk);

  // A thread the system started (this one), given back on request.
  TrimThreadStack();
  const StackLook own = LookAtOwnStack();
  EXPECT_LE(own.resident, 2) << "of " << own.pages << " pages";
  EXPECT_GE(own.resident, 0);
  EXPECT_TRUE(own.deepOk);
}

}  // namespace
}  // namespace orvid::base
