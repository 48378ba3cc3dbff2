/* A plain C host of the catalog library that knows only c_api.h: it checks the revision,
 * registers its observer table, creates catalogs, clones before every dispatch, reads the
 * snapshots it is handed and frees everything it owns. Built as C and run under
 * AddressSanitizer with leak checking, it catches a header that leads a caller astray.
 * Exits 0 when every step went as the header says, 1 with a line on stderr otherwise. */
#define _GNU_SOURCE /* memmem */
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "catalog-ffi/c_api.h"

enum { kWaitSeconds = 60, kWorking = 7, kFailing = 9 };
/* A new catalog sends its first snapshot, then one when the saved login has been looked for and
 * one when the update check is done: three before any action. */
enum { kStartSnapshots = 3 };

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t changed;

/* What the observers saw, under `lock`. */
static int snapshots[10];
static int frees[10];
static int late_calls; /* callbacks after the observer was freed */
static char last_search[64];

static int failures;

static void check(int ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "c_host: %s\n", what);
    ++failures;
  }
}

static CallStatus status(void) {
  CallStatus s;
  memset(&s, 0, sizeof s);
  return s;
}

/* Frees a failed call's error buffer, as the header asks. */
static void drop_error(CallStatus* s) {
  if (s->error_buf.data != NULL) {
    CallStatus st = status();
    ffi_tarnhollow_catalog_ffi_buffer_free(s->error_buf, &st);
  }
}

static int32_t read_i32(const uint8_t* p) {
  return (int32_t)(((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) |
                   (uint32_t)p[3]);
}

/* The snapshot's second field, the search text: past the Status variant. */
static void read_search(const ByteBuffer* b, char* out, size_t room) {
  size_t at = 0;
  out[0] = '\0';
  if (b->len < 4) return;
  int32_t variant = read_i32(b->data);
  at = 4;
  if (variant == 2) { /* LoggingIn {url: optional string} */
    if (at >= b->len) return;
    if (b->data[at++] == 1) {
      if (at + 4 > b->len) return;
      at += 4 + (size_t)read_i32(b->data + at);
    }
  } else if (variant == 5) { /* Error {message: string} */
    if (at + 4 > b->len) return;
    at += 4 + (size_t)read_i32(b->data + at);
  }
  if (at + 4 > b->len) return;
  size_t n = (size_t)read_i32(b->data + at);
  at += 4;
  if (at + n > b->len || n + 1 > room) return;
  memcpy(out, b->data + at, n);
  out[n] = '\0';
}

static void on_free(uint64_t observer) {
  pthread_mutex_lock(&lock);
  if (observer < 10) ++frees[observer];
  pthread_cond_broadcast(&changed);
  pthread_mutex_unlock(&lock);
}

static uint64_t on_clone(uint64_t observer) {
  (void)observer;
  return 0; /* never called */
}

static void on_snapshot(uint64_t observer, ByteBuffer snapshot, void* out_return, CallStatus* st) {
  (void)out_return;
  pthread_mutex_lock(&lock);
  if (observer >= 10 || frees[observer] > 0) ++late_calls;
  if (observer < 10) ++snapshots[observer];
  if (observer == kWorking) read_search(&snapshot, last_search, sizeof last_search);
  const int failing_now = observer == kFailing && snapshots[observer] == kStartSnapshots;
  pthread_cond_broadcast(&changed);
  pthread_mutex_unlock(&lock);
  /* The buffer is ours in every case. */
  CallStatus s = status();
  ffi_tarnhollow_catalog_ffi_buffer_free(snapshot, &s);
  if (failing_now) {
    /* A failure text must come from the library's allocator: the library frees it. */
    static const char text[] = "observer gave up";
    CallStatus a = status();
    ByteBuffer error = ffi_tarnhollow_catalog_ffi_buffer_alloc(sizeof text - 1, &a);
    memcpy(error.data, text, sizeof text - 1);
    st->code = CALL_UNEXPECTED_ERROR;
    st->error_buf = error;
  }
}

static void on_event(uint64_t observer, ByteBuffer event, void* out_return, CallStatus* st) {
  (void)observer;
  (void)out_return;
  (void)st;
  CallStatus s = status();
  ffi_tarnhollow_catalog_ffi_buffer_free(event, &s);
}

/* Kept by address for the life of the process. */
static const ObserverTable table = {on_free, on_clone, on_snapshot, on_event};

typedef int (*Condition)(void);

/* Waits until `done` holds, at most kWaitSeconds; 1 when it holds. */
static int wait_for(Condition done) {
  struct timespec deadline;
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += kWaitSeconds;
  int ok;
  pthread_mutex_lock(&lock);
  while (!(ok = done())) {
    if (pthread_cond_timedwait(&changed, &lock, &deadline) != 0) {
      ok = done();
      break;
    }
  }
  pthread_mutex_unlock(&lock);
  return ok;
}

/* The start's background work has reported (the failing observer gave up at that point and
 * was freed): nothing of the catalogs' own is left running when they are let go, and no
 * sign-out from the start clears the search below. */
static int started(void) {
  return snapshots[kWorking] >= kStartSnapshots && frees[kFailing] > 0;
}
static int searched(void) {
  return strcmp(last_search, "srv") == 0;
}
static int both_freed(void) {
  return frees[kWorking] > 0 && frees[kFailing] > 0;
}

static void put_i32(uint8_t* p, int32_t v) {
  p[0] = (uint8_t)((uint32_t)v >> 24);
  p[1] = (uint8_t)((uint32_t)v >> 16);
  p[2] = (uint8_t)((uint32_t)v >> 8);
  p[3] = (uint8_t)v;
}

/* An encoded Action: the variant number, then a string field when `text` is given. */
static ByteBuffer action(int32_t variant, const char* text) {
  const size_t n = text ? strlen(text) : 0;
  CallStatus s = status();
  ByteBuffer b = ffi_tarnhollow_catalog_ffi_buffer_alloc(text ? 8 + n : 4, &s);
  put_i32(b.data, variant);
  if (text) {
    put_i32(b.data + 4, (int32_t)n);
    memcpy(b.data + 8, text, n);
  }
  return b;
}

/* Dispatch consumes one reference: a clone goes in, the caller keeps its own. */
static CallStatus dispatch(uint64_t catalog, ByteBuffer a) {
  CallStatus s = status();
  uint64_t clone = tarnhollow_catalog_ffi_fn_clone_catalog(catalog, &s);
  check(s.code == CALL_SUCCESS && clone == catalog, "clone_catalog");
  s = status();
  tarnhollow_catalog_ffi_fn_method_catalog_dispatch(clone, a, &s);
  return s;
}

static uint64_t create(uint64_t observer) {
  CallStatus s = status();
  ByteBuffer link = ffi_tarnhollow_catalog_ffi_buffer_alloc(1, &s); /* optional string: absent */
  link.data[0] = 0;
  s = status();
  uint64_t c = tarnhollow_catalog_ffi_fn_constructor_catalog_new(observer, link, &s);
  check(s.code == CALL_SUCCESS && c != 0, "constructor_catalog_new");
  drop_error(&s);
  return c;
}

int main(void) {
  pthread_condattr_t attr;
  pthread_condattr_init(&attr);
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  pthread_cond_init(&changed, &attr);

  check(ffi_tarnhollow_catalog_ffi_contract_version() == TARNHOLLOW_CATALOG_FFI_CONTRACT_VERSION,
        "contract version");
  check(tarnhollow_catalog_ffi_checksum_method_catalog_dispatch() ==
            TARNHOLLOW_CATALOG_FFI_CHECKSUM_METHOD_CATALOG_DISPATCH,
        "dispatch checksum");
  check(tarnhollow_catalog_ffi_checksum_method_catalogobserver_on_snapshot() ==
            TARNHOLLOW_CATALOG_FFI_CHECKSUM_METHOD_CATALOGOBSERVER_ON_SNAPSHOT,
        "on_snapshot checksum");
  if (failures) return 1;

  tarnhollow_catalog_ffi_fn_init_callback_vtable_catalogobserver(&table);
  uint64_t working = create(kWorking);
  uint64_t failing = create(kFailing);
  if (failures) return 1;
  check(wait_for(started), "the catalogs never finished starting");

  /* An action through a clone: its snapshot carries the search. */
  CallStatus s = dispatch(working, action(5, "srv")); /* SearchChanged */
  check(s.code == CALL_SUCCESS, "dispatch SearchChanged");
  check(wait_for(searched), "the search never showed in a snapshot");

  /* An action that does not decode fails; the clone it consumed is released all the same. */
  s = dispatch(working, action(51, NULL));
  check(s.code == CALL_UNEXPECTED_ERROR && s.error_buf.len > 0, "dispatch of variant 51");
  check(s.error_buf.data != NULL &&
            memmem(s.error_buf.data, s.error_buf.len, "Invalid Action enum value: 51", 29),
        "the failure names the reason");
  drop_error(&s);

  /* A catalog whose observer failed is over: dispatches succeed, no snapshot follows. */
  s = dispatch(failing, action(12, NULL)); /* WarningDismissed */
  check(s.code == CALL_SUCCESS, "dispatch to a catalog whose observer failed");

  /* A free function: an encoded language in, raw strings in and out. */
  s = status();
  ByteBuffer language = ffi_tarnhollow_catalog_ffi_buffer_alloc(4, &s);
  put_i32(language.data, 3); /* En */
  static const char key[] = "warnings.dismiss";
  ForeignBytes key_bytes = {(int32_t)(sizeof key - 1), (const uint8_t*)key};
  ByteBuffer key_buffer = ffi_tarnhollow_catalog_ffi_buffer_from_bytes(key_bytes, &s);
  ByteBuffer text = tarnhollow_catalog_ffi_fn_func_t(language, key_buffer, &s);
  check(s.code == CALL_SUCCESS && text.len == 2 && memcmp(text.data, "Ok", 2) == 0, "t");
  ffi_tarnhollow_catalog_ffi_buffer_free(text, &s);

  /* install_to_path is a declared refusal here. */
  s = status();
  tarnhollow_catalog_ffi_fn_func_install_to_path(&s);
  check(s.code == CALL_ERROR && s.error_buf.len > 4, "install_to_path");
  drop_error(&s);

  /* Our own references go; each observer is freed exactly once, on the catalog's thread. */
  s = status();
  tarnhollow_catalog_ffi_fn_free_catalog(working, &s);
  tarnhollow_catalog_ffi_fn_free_catalog(failing, &s);
  check(s.code == CALL_SUCCESS, "free_catalog");
  check(wait_for(both_freed), "an observer was never freed");

  pthread_mutex_lock(&lock);
  check(frees[kWorking] == 1 && frees[kFailing] == 1, "an observer freed twice");
  check(snapshots[kFailing] == kStartSnapshots, "a snapshot after the observer failed");
  check(late_calls == 0, "a callback after the observer was freed");
  pthread_mutex_unlock(&lock);
  return failures ? 1 : 0;
}
