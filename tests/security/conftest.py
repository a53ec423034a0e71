import pytest

from security.keys import make_keys


@pytest.fixture(scope="session")
def keys():
    return make_keys()


@pytest.fixture
def signer(com, keys):
    """Ann's certificate with its key, its intermediate and the root, from a PFX file."""
    certificate = com.create("Certificate")
    assert certificate.LoadPFXFromFile(keys / "leaf.pfx", "secret", 0), certificate.GetLastError()
    return certificate
