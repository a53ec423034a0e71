"""The keys and certificates that make_keys.sh leaves beside the build, and OpenSSL as the judge of what is made."""

import ctypes
import subprocess
from pathlib import Path

from support.wine import BUILD

KEYS = BUILD / "security_keys"


def make_keys():
    subprocess.run([Path(__file__).with_name("make_keys.sh"), KEYS], check=True)
    return KEYS


def openssl(*arguments, input=None, check=True):
    """Runs openssl with the legacy ciphers available too, and returns what it wrote to stdout."""
    done = subprocess.run(["openssl", *map(str, arguments)], input=input, capture_output=True, timeout=60)
    if check:
        assert done.returncode == 0, done.stderr.decode(errors="replace")
    return done.stdout


def cms_print(der):
    return openssl("cms", "-cmsout", "-print", "-inform", "DER", input=der).decode()



def opendkim_verdict(message, name, record, folder):
    """What OpenDKIM's library says of the message's first signature: "Success" when it verifies. The library reads
    the key record from a file of "name record" lines, which it offers for tests in place of DNS."""
    library = ctypes.CDLL("libopendkim.so.11")
    library.dkim_init.restype = ctypes.c_void_p
    library.dkim_init.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
    library.dkim_options.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_void_p, ctypes.c_size_t]
    library.dkim_verify.restype = ctypes.c_void_p
    library.dkim_verify.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p, ctypes.POINTER(ctypes.c_int)]
    library.dkim_chunk.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_size_t]
    library.dkim_eom.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_bool)]
    library.dkim_getresultstr.restype = ctypes.c_char_p
    library.dkim_free.argtypes = [ctypes.c_void_p]
    library.dkim_close.argtypes = [ctypes.c_void_p]
    set_option, query_method, query_info, query_file = 1, 6, 7, 1

    keys = folder / "opendkim-keys.txt"
    keys.write_bytes(name.encode() + b" " + record + b"\n")
    handle = library.dkim_init(None, None)
    method = ctypes.c_int(query_file)
    library.dkim_options(handle, set_option, query_method, ctypes.byref(method), ctypes.sizeof(method))
    path = ctypes.create_string_buffer(str(keys).encode())
    library.dkim_options(handle, set_option, query_info, path, len(path))
    status = ctypes.c_int()
    verifier = library.dkim_verify(handle, b"judge", None, ctypes.byref(status))
    try:
        on_the_wire = message.replace(b"\r\n", b"\n").replace(b"\n", b"\r\n")
        library.dkim_chunk(verifier, on_the_wire, len(on_the_wire))
        library.dkim_chunk(verifier, None, 0)
        result = library.dkim_eom(verifier, ctypes.byref(ctypes.c_bool()))
        return library.dkim_getresultstr(result).decode()
    finally:
        library.dkim_free(verifier)
        library.dkim_close(handle)
