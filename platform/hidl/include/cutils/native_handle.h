// A bundle of file descriptors and integers handed between processes.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

typedef struct native_handle {
  int version;  // sizeof(native_handle_t)
  int numFds;
  int numInts;
  int data[0];  // numFds descriptors, then numInts integers
} native_handle_t;

// NULL for negative counts, too many entries or a failed allocation.
native_handle_t* native_handle_create(int numFds, int numInts);
// Copy whose descriptors are duplicates; NULL when a dup or the allocation fails.
native_handle_t* native_handle_clone(const native_handle_t* handle);
int native_handle_close(const native_handle_t* handle);
int native_handle_delete(native_handle_t* handle);

#ifdef __cplusplus
}
#endif
