"""Imports the module and prints what it offers."""

import py_logging
import tryx_native

print("tryx_native offers:")
for name in tryx_native.__all__:
    print("  ", name)
print("py_logging offers:", ", ".join(n for n in dir(py_logging) if not n.startswith("_")))
