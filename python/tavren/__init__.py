"""tavren: music audio analysis.

The work is done by the native module ``tavren._tavren``; this package
re-exports its functions, constants and submodules.
"""

from . import _tavren
from ._tavren import *  # noqa: F401,F403
from ._tavren import __version__, core, effects, feature, util  # noqa: F401
from .dataset import read_dataset  # noqa: F401
from .paths import path_from_stored, path_to_stored  # noqa: F401

__all__ = [name for name in dir(_tavren) if not name.startswith("_")] + [
    "read_dataset", "path_from_stored", "path_to_stored"]
