/* The plain C interface of libtarnhollow_catalog_ffi.so, everything a caller in any language
 * needs to use it safely. Nothing else (no C++ header) is required.
 *
 * ---- Before the first call ----
 * 1. Compare ffi_tarnhollow_catalog_ffi_contract_version() with
 *    TARNHOLLOW_CATALOG_FFI_CONTRACT_VERSION and each checksum function with its constant below;
 *    refuse the library on any difference (the record layouts below belong to this revision).
 * 2. Register the observer table once per process
 *    (tarnhollow_catalog_ffi_fn_init_callback_vtable_catalogobserver), before the first catalog
 *    is created. A constructor called with no table registered fails with status 2.
 * 3. Only then create catalogs.
 *
 * ---- What the process needs ----
 * - TARNHOLLOW_API_URL and TARNHOLLOW_ISSUER (the service's API base address and the identity
 *   provider's issuer) are read when a catalog is constructed, not later; unset, the built-in
 *   addresses are used; set to an address that is not https (or http to 127.0.0.1/localhost),
 *   the constructor fails with status 2. TARNHOLLOW_WEB_URL is read by agents_page_url.
 * - The session window program "tarnhollow-session" must lie in the folder of the host's own
 *   executable (/proc/self/exe); opening an access fails with a warning otherwise.
 * - The first catalog of the process appends the library's log to tarnhollow.log in the user's
 *   data folder ($XDG_DATA_HOME/tarnhollow, else ~/.local/share/tarnhollow).
 * - The saved login lives in the Secret Service (a D-Bus session with an unlocked keyring).
 *
 * ---- Calls and their status ----
 * Every function but the version, checksum and table-registration ones takes a CallStatus*
 * last. Pass one with code 0 and an all-zero error_buf. On failure the library sets
 * code 1 (a declared error: only install_to_path has one; error_buf holds it encoded) or
 * code 2 (an unexpected failure; error_buf holds its text as raw UTF-8, no length prefix), and
 * the result is the zero value (handle 0, 0, an all-zero ByteBuffer). A returned error_buf
 * belongs to the caller: free it with ffi_tarnhollow_catalog_ffi_buffer_free.
 *
 * ---- Buffers and who frees them ----
 * Every ByteBuffer is allocated and freed by the library's own allocator; never free one with
 * free() or another allocator, never hand the library memory of your own as a ByteBuffer.
 * - A ByteBuffer ARGUMENT passes to the library, which frees it whether the call succeeds or
 *   fails. Get it from ffi_tarnhollow_catalog_ffi_buffer_alloc (then fill data and set len,
 *   at most capacity) or ffi_tarnhollow_catalog_ffi_buffer_from_bytes; never touch it after
 *   the call. An empty argument may be {0, 0, NULL}.
 * - A ByteBuffer RESULT, every error_buf, and every buffer handed to on_snapshot or on_event
 *   belong to the receiver, who reads it and frees it once with
 *   ffi_tarnhollow_catalog_ffi_buffer_free.
 * - A buffer with data NULL but capacity or len not 0, or with len > capacity, is malformed:
 *   passing one fails the call with status 2.
 *
 * ---- Raw strings and encoded values ----
 * A "raw string" argument or result is the UTF-8 bytes alone in the buffer, with no length
 * prefix and no terminating NUL (raw string arguments are not checked for UTF-8). Every other
 * value travels "encoded", big-endian:
 *   boolean      1 byte, 0 or 1
 *   string       i32 byte length, then the UTF-8 bytes
 *   bytes        i32 length, then the bytes
 *   optional X   1 tag byte: 0 absent, or 1 followed by X
 *   list of X    i32 count, then the items
 *   map          i32 count, then key and value (both strings) per entry
 *   enumeration  i32 variant number, the first variant being 1, then the variant's fields
 *   record       its fields in the order listed below, nothing else
 * An encoded argument must be consumed exactly: bytes left over fail the call.
 * What each function takes and returns:
 *   constructor_catalog_new   observer u64; link: encoded optional string   -> catalog handle
 *   method_catalog_dispatch   catalog handle (consumed); action: encoded Action
 *   clone_catalog             catalog handle -> the same handle
 *   free_catalog              catalog handle
 *   func_access_link          workspace: raw string; id: raw string -> encoded optional string
 *   func_agents_page_url      workspace: raw string; language: encoded Language
 *                             -> encoded optional string
 *   func_apply_pending_update -> int8_t 0 or 1 (1: an installer was started, exit at once)
 *   func_install_to_path      always fails with status 1 on this platform; error_buf holds the
 *                             encoded InstallError: i32 1 (Failed), then the message string
 *   func_t                    language: encoded Language; key: raw string -> raw string
 *   func_t_with               language: encoded Language; key: raw string;
 *                             params: encoded map of string to string -> raw string
 *   buffer_from_bytes         ForeignBytes (memory of the caller, copied) -> a new buffer
 *
 * ---- Catalog handles and references ----
 * A catalog handle is an opaque non-zero u64 carrying a reference count; the constructor gives
 * it with one reference. clone_catalog adds one, free_catalog removes one, and
 * method_catalog_dispatch CONSUMES ONE: clone the handle before every dispatch and pass the
 * clone, keeping your own reference:
 *     uint64_t c = tarnhollow_catalog_ffi_fn_clone_catalog(handle, &st);
 *     tarnhollow_catalog_ffi_fn_method_catalog_dispatch(c, action, &st);
 * (Dispatching your only reference destroys the catalog; a later free_catalog of it is a
 * use after free.) To let go, free your own reference once; never use the handle after its
 * last reference is gone. The removal that reaches 0 stops the catalog without waiting: the
 * actions already queued are still handled, each with its snapshot, then the observer is freed.
 *
 * ---- Threads and callbacks ----
 * Functions may be called from any thread. Each catalog has a thread of its own: on_snapshot
 * (after every action and every result of background work) and on_event come only from that
 * thread, one at a time, never from the caller's thread; the library waits for each to
 * return, so a callback should only hand the value over to the caller's own thread and must
 * never block on the catalog. A callback reports with its CallStatus: leave code 0 for
 * success. Any other code ENDS THAT CATALOG FOR GOOD: later dispatches still succeed but no
 * snapshot or event comes any more, and the observer is freed. A callback that fails with
 * code 2 may put its text in error_buf, which must then come from
 * ffi_tarnhollow_catalog_ffi_buffer_alloc (the library frees it). The snapshot or event buffer
 * is the callback's to free in every case. The out_return argument is never read.
 * The observer handle passed to the constructor is the caller's own key; the library calls the
 * table's free slot with it exactly once: on the catalog's thread after its last snapshot,
 * possibly AFTER free_catalog has returned, or on the caller's thread before a failed
 * constructor returns. A host that ends the catalog's thread inside a callback (as an
 * interpreter that is shutting down does) gets no further call on it, free included. The clone
 * slot is never called. The library keeps the ADDRESS of the table, not a copy: the table must
 * stay valid and unchanged for the life of the process.
 * Snapshots may arrive after the caller freed its last reference (one per action still queued).
 *
 * ---- Values in the buffers ----
 * Plain enumerations (i32 variant number):
 *   Language 1 System, 2 Pt, 3 En          Theme 1 System, 2 Light, 3 Dark
 *   View 1 Grid, 2 List                    KeyDialogMode 1 Paste, 2 Generate
 *   ConnectionKind 1 Desktop, 2 App, 3 Terminal
 *   CredentialKind 1 Password, 2 Key       CredentialOrigin 1 Imported, 2 Generated
 *   ShellEvent (alone in an on_event buffer) 1 FocusWorkspaceSearch, 2 Quit (close, then call
 *     apply_pending_update on the way out)
 * Enumerations with fields:
 *   Status 1 LoggedOut, 2 LoggingIn {url: optional string}, 3 Loading, 4 Ready,
 *     5 Error {message: string}
 *   CredentialsStatus 1 Loading, 2 Ready, 3 NotConfigured, 4 Error {message: string}
 * Records, fields in wire order:
 *   WorkspaceItem     alias string, label string
 *   User              name string, email string
 *   Icon              data bytes (a bitmap), mime string
 *   AccessItem        id string, name string, kind ConnectionKind, online boolean,
 *                     favorite boolean, icon optional Icon
 *   SectionSnapshot   key string, title optional string, collapsed boolean,
 *                     items list of AccessItem
 *   Preferences       theme Theme, language Language, retina_default boolean, view View,
 *                     collapsed_sections list of string
 *   StoredCredential  id string, username string, domain string, kind CredentialKind,
 *                     origin optional CredentialOrigin, public_key optional string,
 *                     fingerprint optional string, created_at string, updated_at string,
 *                     last_used_at optional string
 *   SavedCredential   the first seven fields of StoredCredential, same order
 *   CredentialDialog  access_id string, stored optional list of StoredCredential,
 *                     store_available boolean, selected_id optional string, username string,
 *                     domain string, password string, store boolean, store_label string,
 *                     error optional string, can_submit boolean
 *   ConnectingAs      access_id string, identity string
 *   UpdateNotice      version string, mandatory boolean, downloading boolean,
 *                     downloaded boolean
 *   ChangePasswordDialog  credential_id string, username string, domain string,
 *                     password string, confirm string, mismatch boolean, submitting boolean
 *   NewKeyDialog      mode KeyDialogMode, username string, private_key string,
 *                     passphrase string, submitting boolean, result optional SavedCredential
 *   Snapshot (the on_snapshot buffer), 27 fields:
 *      1 status Status                       2 search string
 *      3 sections list of SectionSnapshot    4 empty boolean
 *      5 current_workspace optional WorkspaceItem
 *      6 switch_recent list of WorkspaceItem 7 switch_results list of WorkspaceItem
 *      8 workspace_query optional string     9 notice optional string
 *     10 warning optional string            11 credential_dialog optional CredentialDialog
 *     12 connecting_as optional ConnectingAs
 *     13 update_notice optional UpdateNotice 14 panel_open boolean
 *     15 prefs_open boolean                 16 user User
 *     17 initials string                    18 dark boolean
 *     19 preferences Preferences            20 language Language (never System)
 *     21 version string                     22 credentials_open boolean
 *     23 credentials_status CredentialsStatus
 *     24 credentials list of StoredCredential
 *     25 change_password_dialog optional ChangePasswordDialog
 *     26 remove_credential_confirm optional StoredCredential
 *     27 new_key_dialog optional NewKeyDialog
 * Action (the dispatch argument): i32 variant number, then its fields.
 *    1 LoginPressed                     26 WorkspaceSwitchClosed
 *    2 CancelLogin                      27 WorkspaceQueryChanged {query string}
 *    3 LogoutPressed                    28 DarkModeChanged {dark boolean}
 *    4 RetryPressed                     29 PreferencesOpened
 *    5 SearchChanged {query string}     30 PreferencesClosed
 *    6 WorkspaceSelected {alias string} 31 ThemeSelected {theme Theme}
 *    7 ToggleFavorite {id string}       32 LanguageSelected {language Language}
 *    8 ViewChanged {view View}          33 RetinaDefaultToggled {enabled boolean}
 *    9 SectionToggled {key string}      34 CredentialsOpened
 *   10 RefreshPressed                   35 CredentialsClosed
 *   11 AccessClicked {id string}        36 CredentialsRetryPressed
 *   12 WarningDismissed                 37 ChangePasswordOpened {credential_id string}
 *   13 CredentialUsernameChanged {value string}
 *                                       38 ChangePasswordClosed
 *   14 CredentialDomainChanged {value string}
 *                                       39 ChangePasswordChanged {value string}
 *   15 CredentialPasswordChanged {value string}
 *                                       40 ChangePasswordConfirmChanged {value string}
 *   16 CredentialSelected {credential_id optional string}
 *                                       41 ChangePasswordSubmitted
 *   17 CredentialStoreToggled {store boolean}
 *                                       42 RemoveCredentialRequested {credential_id string}
 *   18 CredentialCancelled              43 RemoveCredentialCancelled
 *   19 CredentialSubmitted              44 RemoveCredentialConfirmed
 *   20 UseOtherCredentialRequested {id string}
 *                                       45 NewKeyOpened {mode KeyDialogMode}
 *   21 LinkOpened {url string}          46 NewKeyClosed
 *   22 UpdatePressed                    47 NewKeyUsernameChanged {value string}
 *   23 CheckUpdatePressed               48 NewKeyPrivateKeyChanged {value string}
 *   24 PanelToggled                     49 NewKeyPassphraseChanged {value string}
 *   25 WorkspaceSwitchOpened            50 NewKeySubmitted
 * Examples: Action ThemeSelected Dark is 00 00 00 1F 00 00 00 03; Status LoggingIn without an
 * address is 00 00 00 02 00. Actions, snapshots and the dialogs carry typed passwords and keys:
 * never log them. */
#ifndef TARNHOLLOW_CATALOG_FFI_C_API_H
#define TARNHOLLOW_CATALOG_FFI_C_API_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Passed and returned by value. */
typedef struct ByteBuffer {
  uint64_t capacity; /* bytes allocated */
  uint64_t len;      /* bytes used, never more than capacity */
  uint8_t* data;     /* null only when capacity and len are 0 */
} ByteBuffer;

/* A read-only view of the caller's own memory (buffer_from_bytes copies it). */
typedef struct ForeignBytes {
  int32_t len;
  const uint8_t* data;
} ForeignBytes;

enum { CALL_SUCCESS = 0, CALL_ERROR = 1, CALL_UNEXPECTED_ERROR = 2 };

/* Zeroed by the caller before each call; see "Calls and their status" above. */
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

/* The four slots, in this order. on_snapshot and on_event receive a buffer they must free
 * (buffer_free) and a status to set only on failure; see "Threads and callbacks" above. */
typedef struct ObserverTable {
  ObserverFree free;
  ObserverClone clone;
  ObserverOnSnapshot on_snapshot;
  ObserverOnEvent on_event;
} ObserverTable;

/* A new catalog with one reference, or 0 on failure (then the observer's free slot has already
 * been called). link: encoded optional string, a "tarnhollow://connect/..." link to open once
 * signed in; one that does not parse is ignored. The first snapshot (status Loading) follows. */
uint64_t tarnhollow_catalog_ffi_fn_constructor_catalog_new(uint64_t observer, ByteBuffer link,
                                                           CallStatus* status);
/* Queues one encoded Action and returns at once; its snapshot follows on the catalog's thread.
 * CONSUMES ONE REFERENCE of `catalog`, also when it fails: pass a clone. */
void tarnhollow_catalog_ffi_fn_method_catalog_dispatch(uint64_t catalog, ByteBuffer action,
                                                       CallStatus* status);
/* One reference more; returns the same handle. */
uint64_t tarnhollow_catalog_ffi_fn_clone_catalog(uint64_t catalog, CallStatus* status);
/* One reference less; the last one stops the catalog (without waiting for it). */
void tarnhollow_catalog_ffi_fn_free_catalog(uint64_t catalog, CallStatus* status);
/* Once per process, before the first constructor; the table is kept by address. */
void tarnhollow_catalog_ffi_fn_init_callback_vtable_catalogobserver(const ObserverTable* table);

/* The free functions run on the caller's thread and need no catalog; argument and result
 * forms are listed under "Raw strings and encoded values" above. */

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

/* A zero-filled buffer with capacity = len = size (size 0: an empty buffer). */
ByteBuffer ffi_tarnhollow_catalog_ffi_buffer_alloc(uint64_t size, CallStatus* status);
ByteBuffer ffi_tarnhollow_catalog_ffi_buffer_from_bytes(ForeignBytes bytes, CallStatus* status);
void ffi_tarnhollow_catalog_ffi_buffer_free(ByteBuffer buffer, CallStatus* status);
/* Takes `buffer` and returns it (possibly moved) with room for len + additional bytes. */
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
