"""Both extension modules import."""

import py_logging
import tryx_native


def test_modules_import():
    assert tryx_native.__doc__ == ""
    assert isinstance(tryx_native.__all__, list)
    assert py_logging.__name__ == "py_logging"
