import os
import pathlib
import tarfile
import tempfile

from django.conf import settings

from integrations import varfiles


def create_tar(path, name):
    """Pack the folder (or file) `path` into the connector archive
    <var>/archives/<name>.tgz, a gzip-compressed tar whose top entry is `name`;
    an earlier archive of that name is replaced. Returns the archive's absolute
    path. Raises ValueError for a `name` that is not a single path component,
    and the operating system's error for a `path` that cannot be read."""
    if (not isinstance(name, str) or name in ("", ".", "..")
            or any(ch in name for ch in "/\\\0")):
        raise ValueError("connector name {0!r} is not a single path component".format(name))
    if not os.path.exists(path):
        raise FileNotFoundError("nothing to pack at {0}".format(path))
    folder = varfiles.ensure_dir(pathlib.Path(settings.VAR_DIR) / "archives")
    archive = folder / (name + ".tgz")
    fd, partial = tempfile.mkstemp(dir=folder, prefix="." + name + "-", suffix=".part")
    try:
        with os.fdopen(fd, "wb") as handle, tarfile.open(fileobj=handle, mode="w:gz") as tar:
            tar.add(path, arcname=name)
        os.replace(partial, archive)
    except BaseException:
        os.unlink(partial)
        raise
    return str(archive.resolve())
