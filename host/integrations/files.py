"""File helpers of the service and its command lines (the standard library
only, so that they serve before Django is set up too)."""
import contextlib
import os
import tempfile


def is_path_component(value, allow_empty=False):
    """Whether `value` is a text that names one entry of a folder: not "." or
    "..", and no "/", "\\" or NUL in it (the empty text only when
    `allow_empty`)."""
    if not isinstance(value, str):
        return False
    if value == "":
        return allow_empty
    return value not in (".", "..") and not any(ch in value for ch in "/\\\0")


def write_whole(path, write, binary=False, exclusive=False):
    """Write the file `path` whole: `write(handle)` fills a new temporary file
    of mode 0600 beside it, which goes to the disk and is then put in place in
    one step: renamed over `path` or, when `exclusive`, linked to it
    (FileExistsError when `path` is there). The file never shows partly
    written, and the temporary file never stays behind."""
    folder, name = os.path.split(os.fspath(path))
    fd, temporary = tempfile.mkstemp(dir=folder or ".", prefix=".{0}.".format(name), suffix=".part")
    try:
        with os.fdopen(fd, "wb" if binary else "w", **({} if binary else {"encoding": "utf-8"})) as handle:
            write(handle)
            handle.flush()
            os.fsync(handle.fileno())
        if exclusive:
            os.link(temporary, path)
        else:
            os.replace(temporary, path)
    finally:
        with contextlib.suppress(FileNotFoundError):
            os.unlink(temporary)
