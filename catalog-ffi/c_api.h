/* The plain C interface of libtarnhollow_catalog_ffi.so: the carriers of every call and the
 * exported functions. Values other than plain strings travel in their byte form (wire.hpp).
 * Every ByteBuffer argument passes to the library, which releases it whether the call succeeds
 * or fails; every ByteBuffer result belongs to the caller, who releases it with
 * ffi_tarnhollow_catalog_ffi_buffer_free. */
#ifndef TARNHOLLOW_CATALOG_FFI_C_API_H
#define TARNHOLLOW_CATALOG_FFI_C_API_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ByteBuffer {
  uint64_t capacity;
  uint64_t len;
  uint8_t* data; /* null only when capacity and len are 0 */
} ByteBuffer;

typedef struct ForeignBytes {
  int32_t len;
  const uint8_t* data;
} ForeignBytes;

enum { CALL_SUCCESS = 0, CALL_ERROR = 1, CALL_UNEXPECTED_ERROR = 2 };

typedef struct CallStatus {
  int8_t code;
  ByteBuffer error_buf;
} CallStatus;

typedef void (*ObserverFree)(uint64_t observer);
typedef uint64_t (*ObserverClone)(uint64_t observer);
typedef void (*ObserverOnSnapshot)(uint64_t observer, ByteBuffer snapshot, void* out_return,
                                   CallStatus* status);
typedef void (*ObserverOnEvent)(uint64_t observer, ByteBuffer event, void* out_return,
                                CallStatus* status);

typedef struct ObserverTable {
  ObserverFree free;
  ObserverClone clone;
  ObserverOnSnapshot on_snapshot;
  ObserverOnEvent on_event;
} ObserverTable;

uint64_t tarnhollow_catalog_ffi_fn_constructor_catalog_new(uint64_t observer, ByteBuffer link,
                                                           CallStatus* status);
void tarnhollow_catalog_ffi_fn_method_catalog_dispatch(uint64_t catalog, ByteBuffer action,
                                                       CallStatus* status);
uint64_t tarnhollow_catalog_ffi_fn_clone_catalog(uint64_t catalog, CallStatus* status);
void tarnhollow_catalog_ffi_fn_free_catalog(uint64_t catalog, CallStatus* status);
void tarnhollow_catalog_ffi_fn_init_callback_vtable_catalogobserver(const ObserverTable* table);

ByteBuffer tarnhollow_catalog_ffi_fn_func_access_link(ByteBuffer workspace, ByteBuffer id,
                                                      CallStatus* status);
ByteBuffer tarnhollow_catalog_ffi_fn_func_agents_page_url(ByteBuffer workspace, ByteBuffer language,
                                                          CallStatus* status);
int8_t tarnhollow_catalog_ffi_fn_func_apply_pending_update(CallStatus* status);
void tarnhollow_catalog_ffi_fn_func_install_to_path(CallStatus* status);
ByteBuffer tarnhollow_catalog_ffi_fn_func_t(ByteBuffer language, ByteBuffer key,
                                            CallStatus* status);
ByteBuffer tarnhollow_catalog_ffi_fn_func_t_with(ByteBuffer language, ByteBuffer key,
                                                 ByteBuffer params, CallStatus* status);

ByteBuffer ffi_tarnhollow_catalog_ffi_buffer_alloc(uint64_t size, CallStatus* status);
ByteBuffer ffi_tarnhollow_catalog_ffi_buffer_from_bytes(ForeignBytes bytes, CallStatus* status);
void ffi_tarnhollow_catalog_ffi_buffer_free(ByteBuffer buffer, CallStatus* status);
ByteBuffer ffi_tarnhollow_catalog_ffi_buffer_reserve(ByteBuffer buffer, uint64_t additional,
                                                     CallStatus* status);

uint32_t ffi_tarnhollow_catalog_ffi_contract_version(void);
uint16_t tarnhollow_catalog_ffi_checksum_constructor_catalog_new(void);
uint16_t tarnhollow_catalog_ffi_checksum_func_access_link(void);
uint16_t tarnhollow_catalog_ffi_checksum_func_agents_page_url(void);
uint16_t tarnhollow_catalog_ffi_checksum_func_apply_pending_update(void);
uint16_t tarnhollow_catalog_ffi_checksum_func_install_to_path(void);
uint16_t tarnhollow_catalog_ffi_checksum_func_t(void);
uint16_t tarnhollow_catalog_ffi_checksum_func_t_with(void);
uint16_t tarnhollow_catalog_ffi_checksum_method_catalog_dispatch(void);
uint16_t tarnhollow_catalog_ffi_checksum_method_catalogobserver_on_event(void);
uint16_t tarnhollow_catalog_ffi_checksum_method_catalogobserver_on_snapshot(void);

/* The interface revision both sides must agree on. */
#define TARNHOLLOW_CATALOG_FFI_CONTRACT_VERSION 30u
#define TARNHOLLOW_CATALOG_FFI_CHECKSUM_CONSTRUCTOR_CATALOG_NEW 0x4de3u
#define TARNHOLLOW_CATALOG_FFI_CHECKSUM_FUNC_ACCESS_LINK 0x7b91u
#define TARNHOLLOW_CATALOG_FFI_CHECKSUM_FUNC_AGENTS_PAGE_URL 0x294eu
#define TARNHOLLOW_CATALOG_FFI_CHECKSUM_FUNC_APPLY_PENDING_UPDATE 0x5726u
#define TARNHOLLOW_CATALOG_FFI_CHECKSUM_FUNC_INSTALL_TO_PATH 0xd604u
#define TARNHOLLOW_CATALOG_FFI_CHECKSUM_FUNC_T 0x0e70u
#define TARNHOLLOW_CATALOG_FFI_CHECKSUM_FUNC_T_WITH 0x245bu
#define TARNHOLLOW_CATALOG_FFI_CHECKSUM_METHOD_CATALOG_DISPATCH 0x4b44u
#define TARNHOLLOW_CATALOG_FFI_CHECKSUM_METHOD_CATALOGOBSERVER_ON_EVENT 0xd062u
#define TARNHOLLOW_CATALOG_FFI_CHECKSUM_METHOD_CATALOGOBSERVER_ON_SNAPSHOT 0x2541u

#ifdef __cplusplus
}
#endif

#endif
