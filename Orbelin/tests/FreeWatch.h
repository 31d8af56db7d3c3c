// Checks that chosen heap blocks hold only zeros when they are freed. A test
// program that links FreeWatch.cpp replaces the global operator new and
// delete with malloc and free plus this check.
#pragma once

#include <cstddef>

namespace orbelin::freeWatch {

// Watches `size` bytes at `block` (slot 0 or 1) until the block is freed.
void watch(int slot, const void* block, size_t size);
// Forgets the counts.
void restart();
// Watched blocks freed since restart(), all zero or not.
int zeroFrees();
int dirtyFrees();

}  // namespace orbelin::freeWatch
