#pragma once
// Sleeping on one word until another thread changes it and wakes it: one
// sleeper can be woken without waking the rest, and a sleeper is not
// handed a processor until it is woken.

#include <atomic>
#include <cstdint>

// Sleeps while *word holds `expected`; may return early (a signal, another
// wake-up of the word): callers test the word again.
void os_futex_wait(std::atomic<uint32_t> *word, uint32_t expected);
// Wakes up to `count` threads sleeping on the word.
void os_futex_wake(std::atomic<uint32_t> *word, int count);
