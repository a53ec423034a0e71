import pytest

from oauth.stand_ins import Record, register_stand_ins
from security.keys import make_keys


@pytest.fixture(scope="session")
def keys():
    return make_keys()


@pytest.fixture(scope="session")
def stand_in_browser():
    register_stand_ins()


@pytest.fixture
def record(tmp_path):
    return Record(tmp_path / "browser.log")
