"""The DLL as the Windows loader sees it."""

import os
import re
import subprocess

from support.wine import BUILD

SYSTEM_DLLS = set(
    "advapi32 bcrypt crypt32 dnsapi kernel32 msvcrt ncrypt ole32 oleaut32 secur32 shell32 user32 winhttp wininet "
    "ws2_32".split()
)


def test_image_imports_system_dlls_only_and_exports_the_five_entry_points():
    headers = subprocess.check_output(["x86_64-w64-mingw32-objdump", "-p", BUILD / "PelorinObj.dll"], text=True)
    # The DLL is of the prefix's platform, and a 32-bit one exports the plain names, without the @n of __stdcall.
    image_format = {"win64": "pei-x86-64", "win32": "pei-i386"}[os.environ.get("WINEARCH", "win64")]
    assert f"file format {image_format}" in headers
    assert {name.lower() for name in re.findall(r"DLL Name: (\S+)\.dll", headers)} <= SYSTEM_DLLS
    exports = headers.split("[Ordinal/Name Pointer] Table")[1].split("\n\n")[0]
    assert re.findall(r"\] (\S+)", exports) == [
        "DllCanUnloadNow",
        "DllGetClassObject",
        "DllInstall",
        "DllRegisterServer",
        "DllUnregisterServer",
    ]
