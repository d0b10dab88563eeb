import os
import pathlib
import tarfile

from django.conf import settings

from integrations import varfiles
from integrations.files import is_path_component, write_whole


def create_tar(path, name):
    """Pack the folder (or file) `path` into the connector archive
    <var>/archives/<name>.tgz, a gzip-compressed tar whose top entry is `name`;
    an earlier archive of that name is replaced. Returns the archive's absolute
    path. Raises ValueError for a `name` that is not a single path component,
    and the operating system's error for a `path` that cannot be read."""
    if not is_path_component(name):
        raise ValueError("connector name {0!r} is not a single path component".format(name))
    if not os.path.exists(path):
        raise FileNotFoundError("nothing to pack at {0}".format(path))
    folder = varfiles.ensure_dir(pathlib.Path(settings.VAR_DIR) / "archives")
    archive = folder / (name + ".tgz")

    def pack(handle):
        with tarfile.open(fileobj=handle, mode="w:gz") as tar:
            tar.add(path, arcname=name)
    write_whole(archive, pack, binary=True)
    return str(archive.resolve())
