import pytest


@pytest.fixture(autouse=True)
def _own_data_folder(tmp_path_factory, monkeypatch):
    """Every server that a test starts from this environment makes its quit key in a folder of
    the test's own, never in the home folder of whoever runs the tests."""
    monkeypatch.setenv("LUMVEX_DATA_DIR", str(tmp_path_factory.mktemp("data")))
