"""A Python host of the catalog library through ctypes, written from c_api.h alone, that
exits while its catalog is still busy: snapshots keep coming on the catalog's thread while
the interpreter shuts down, and the interpreter ends a thread that calls into it then (with a
forced unwind through the library). The host must still exit with status 0.

    python3 python_host.py LIBRARY [RUNS]   runs the host RUNS times (6 by default)
    python3 python_host.py --host LIBRARY   one host
"""
import ctypes
import subprocess
import sys
import threading
import time


class ByteBuffer(ctypes.Structure):
    _fields_ = [("capacity", ctypes.c_uint64), ("len", ctypes.c_uint64),
                ("data", ctypes.POINTER(ctypes.c_uint8))]


class CallStatus(ctypes.Structure):
    _fields_ = [("code", ctypes.c_int8), ("error_buf", ByteBuffer)]


FREE = ctypes.CFUNCTYPE(None, ctypes.c_uint64)
CLONE = ctypes.CFUNCTYPE(ctypes.c_uint64, ctypes.c_uint64)
CALLBACK = ctypes.CFUNCTYPE(None, ctypes.c_uint64, ByteBuffer, ctypes.c_void_p,
                            ctypes.POINTER(CallStatus))


class ObserverTable(ctypes.Structure):
    _fields_ = [("free", FREE), ("clone", CLONE), ("on_snapshot", CALLBACK),
                ("on_event", CALLBACK)]


def host(path):
    lib = ctypes.CDLL(path)
    lib.ffi_tarnhollow_catalog_ffi_contract_version.restype = ctypes.c_uint32
    if lib.ffi_tarnhollow_catalog_ffi_contract_version() != 30:
        sys.exit("python_host: another contract version")
    lib.ffi_tarnhollow_catalog_ffi_buffer_alloc.restype = ByteBuffer
    lib.ffi_tarnhollow_catalog_ffi_buffer_alloc.argtypes = [ctypes.c_uint64,
                                                           ctypes.POINTER(CallStatus)]
    lib.ffi_tarnhollow_catalog_ffi_buffer_free.argtypes = [ByteBuffer, ctypes.POINTER(CallStatus)]
    lib.tarnhollow_catalog_ffi_fn_constructor_catalog_new.restype = ctypes.c_uint64
    lib.tarnhollow_catalog_ffi_fn_constructor_catalog_new.argtypes = [
        ctypes.c_uint64, ByteBuffer, ctypes.POINTER(CallStatus)]
    lib.tarnhollow_catalog_ffi_fn_clone_catalog.restype = ctypes.c_uint64
    lib.tarnhollow_catalog_ffi_fn_clone_catalog.argtypes = [ctypes.c_uint64,
                                                            ctypes.POINTER(CallStatus)]
    lib.tarnhollow_catalog_ffi_fn_method_catalog_dispatch.argtypes = [
        ctypes.c_uint64, ByteBuffer, ctypes.POINTER(CallStatus)]

    first = threading.Event()

    def alloc(data):
        status = CallStatus()
        buffer = lib.ffi_tarnhollow_catalog_ffi_buffer_alloc(len(data), ctypes.byref(status))
        ctypes.memmove(buffer.data, data, len(data))
        return buffer

    def on_snapshot(observer, snapshot, out_return, status):
        lib.ffi_tarnhollow_catalog_ffi_buffer_free(snapshot, ctypes.byref(CallStatus()))
        first.set()

    def on_event(observer, event, out_return, status):
        lib.ffi_tarnhollow_catalog_ffi_buffer_free(event, ctypes.byref(CallStatus()))

    # Kept by address by the library: alive until the process ends.
    host.table = ObserverTable(FREE(lambda observer: None), CLONE(lambda observer: 0),
                               CALLBACK(on_snapshot), CALLBACK(on_event))
    lib.tarnhollow_catalog_ffi_fn_init_callback_vtable_catalogobserver(ctypes.byref(host.table))

    lib.tarnhollow_catalog_ffi_fn_free_catalog.argtypes = [ctypes.c_uint64,
                                                           ctypes.POINTER(CallStatus)]
    status = CallStatus()
    catalog = lib.tarnhollow_catalog_ffi_fn_constructor_catalog_new(1, alloc(b"\0"),
                                                                    ctypes.byref(status))
    if status.code != 0 or catalog == 0:
        sys.exit("python_host: the constructor failed")
    # As a binding lets go of its object: when the interpreter tears its modules down.
    global HOLDER  # pylint: disable=global-statement
    HOLDER = Holder(lib, catalog)
    if not first.wait(60):
        sys.exit("python_host: no first snapshot")
    search = b"\0\0\0\x05\0\0\0\x03srv"  # SearchChanged "srv"
    for _ in range(2000):
        clone = lib.tarnhollow_catalog_ffi_fn_clone_catalog(catalog, ctypes.byref(status))
        lib.tarnhollow_catalog_ffi_fn_method_catalog_dispatch(clone, alloc(search),
                                                              ctypes.byref(status))
        if status.code != 0:
            sys.exit("python_host: dispatch failed")
    # Out with the work in flight.


class Holder:
    """Frees the catalog when the interpreter is already shutting down, then runs Python for a
    moment, so that the catalog's thread asks for the interpreter and is ended by it."""

    def __init__(self, lib, catalog):
        # Module globals may be gone by then: everything the teardown needs is kept here.
        self.free = lib.tarnhollow_catalog_ffi_fn_free_catalog
        self.catalog = catalog
        self.status = ctypes.byref(CallStatus())
        self.clock = time.monotonic

    def __del__(self):
        self.free(self.catalog, self.status)
        until = self.clock() + 0.3
        while self.clock() < until:
            pass


HOLDER = None


def main():
    if sys.argv[1] == "--host":
        host(sys.argv[2])
        return 0
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 6
    failed = 0
    for run in range(runs):
        done = subprocess.run([sys.executable, __file__, "--host", sys.argv[1]],
                              capture_output=True, text=True, timeout=120, check=False)
        if done.returncode != 0:
            failed += 1
            print(f"run {run + 1}: status {done.returncode}\n{done.stderr}", file=sys.stderr)
    print(f"{runs - failed} of {runs} hosts exited with status 0")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
