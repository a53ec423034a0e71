"""The call sequence to the external signing component, with a stand-in registered in the test prefix."""

import pytest

from support.wine import BUILD, wine, windows_path

pytestmark = pytest.mark.xdist_group("key-containers")

# The second of the component's three class identifiers: the lookup must pass over the first.
STAND_IN = r"HKCR\CLSID\{AAB675F6-3B2C-4C13-82E3-0F865637D9E2}"


@pytest.fixture
def stand_in():
    wine("reg", "add", STAND_IN + r"\InprocServer32", "/ve", "/d", windows_path(BUILD / "external_signer_stand_in.dll"),
         "/f")
    wine("reg", "add", STAND_IN + r"\InprocServer32", "/v", "ThreadingModel", "/d", "Both", "/f")
    yield
    wine("reg", "delete", STAND_IN, "/f")


@pytest.mark.parametrize("hash_algorithm, sent", [(0, 0), (2, 2), (3, 3), (4, 1), (9, 1)])
def test_the_component_gets_the_chain_the_hash_and_the_content(stand_in, signer, hash_algorithm, sent):
    signature = signer.SignMessageEx(b"Content bytes", hash_algorithm, 2)
    assert signature, signer.GetLastError()
    assert signature.startswith(f"hash={sent} salt=-1 chain=Pelorin Test Intermediate|".encode())
    assert signature.endswith(b" content=Content bytes")


def test_text_content_goes_as_its_bytes(stand_in, signer):
    assert signer.SignMessageEx("T\u00e9xt", 1, 2).endswith(b" content=" + "T\u00e9xt".encode("utf-16-le"))


@pytest.mark.parametrize(
    "content, ending",
    [
        (b"refuse", "NativeErrorCode: -2146893802 the card is locked\r\n"),
        (b"silent", "NativeErrorCode: -2146893802 Failed to access private key of certificate, invalid data returned.\r\n"),
        (17, "NativeErrorCode: -2146893801 [CmsWrapper::NullSignContent]\r\n"),
    ],
)
def test_refusals_give_the_components_reason(stand_in, signer, content, ending):
    assert signer.SignMessageEx(content, 1, 2) is None
    assert signer.GetLastError().endswith(ending)
