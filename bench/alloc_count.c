/* Counts the heap allocations of a process: preloaded (LD_PRELOAD, Linux with glibc), it forwards malloc, calloc,
   realloc and the aligned allocators to glibc's own and counts each call; alloc_count() gives the count so far.
   bench_agent.py --allocs builds it and reads the count through ctypes. */
#include <stdatomic.h>
#include <stddef.h>

extern void* __libc_malloc(size_t size);
extern void* __libc_calloc(size_t count, size_t size);
extern void* __libc_realloc(void* block, size_t size);
extern void* __libc_memalign(size_t alignment, size_t size);

static atomic_ullong allocations;

static void counted(void) { atomic_fetch_add_explicit(&allocations, 1, memory_order_relaxed); }

unsigned long long alloc_count(void) { return atomic_load_explicit(&allocations, memory_order_relaxed); }

void* malloc(size_t size) {
  counted();
  return __libc_malloc(size);
}

void* calloc(size_t count, size_t size) {
  counted();
  return __libc_calloc(count, size);
}

void* realloc(void* block, size_t size) {
  counted();
  return __libc_realloc(block, size);
}

void* memalign(size_t alignment, size_t size) {
  counted();
  return __libc_memalign(alignment, size);
}

void* aligned_alloc(size_t alignment, size_t size) {
  counted();
  return __libc_memalign(alignment, size);
}

int posix_memalign(void** out, size_t alignment, size_t size) {
  counted();
  if (alignment == 0 || alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0) return 22; /* EINVAL */
  void* block = __libc_memalign(alignment, size);
  if (block == NULL) return 12; /* ENOMEM */
  *out = block;
  return 0;
}
