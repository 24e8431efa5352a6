"""What the benchmarks share."""
import os
import pathlib

MIB = 1024 * 1024


def random_image(folder, name, mib):
    """A file of `mib` MiB of random bytes in `folder`, readable by the simulated user."""
    image = pathlib.Path(folder) / name
    with open(image, "wb") as f:
        for _ in range(mib):
            f.write(os.urandom(MIB))
    os.chmod(image, 0o644)
    return image
