import pytest

from security.keys import make_keys


@pytest.fixture(scope="session")
def keys():
    return make_keys()
