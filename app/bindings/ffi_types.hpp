// Twins of the catalog library's C carriers (same layout as the library's side). The library
// allocates and frees every buffer; this side only reads and fills them.
#pragma once

#include <cstdint>

extern "C" {

struct FfiByteBuffer {
  uint64_t capacity;
  uint64_t len;
  uint8_t* data;
};

struct FfiCallStatus {
  int8_t code;  // 0 success, 1 declared error, 2 unexpected failure
  FfiByteBuffer error_buf;
};

using FfiObserverFree = void (*)(uint64_t handle);
using FfiObserverClone = uint64_t (*)(uint64_t handle);
using FfiObserverCallback = void (*)(uint64_t handle, FfiByteBuffer value, void* out_return,
                                     FfiCallStatus* status);

struct FfiObserverTable {
  FfiObserverFree free;
  FfiObserverClone clone;
  FfiObserverCallback on_snapshot;
  FfiObserverCallback on_event;
};

}  // extern "C"
