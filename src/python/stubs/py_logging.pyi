"""Logging set-up of tryx_native, as a module of its own."""

__all__ = ["init_tracing", "log_test_message"]

def init_tracing() -> None:
    """Starts logging to ~/.ryx/log and standard output; the level comes from RUST_LOG, RYX_LOG or the files."""

def log_test_message(message: str) -> None:
    """Writes one record at info level through the module's logger."""
