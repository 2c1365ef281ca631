"""Finding and loading Corvane's two libraries.

The platform library (string handles, the main view, failure messages) is loaded first and with
its symbols global, because the component library resolves those symbols against it; then the
component library is loaded by absolute path, as a host's dlopen would.

Where they are found, in order:
  1. CORVANE_LIBRARY (the component library's path) and CORVANE_PLATFORM_LIBRARY (the platform
     library's path; by default the one in the component library's folder, else the first
     one found by the rules below);
  2. the library folder of the tree this package was installed into by ``cmake --install``;
  3. the build tree, when the package is imported from a source checkout (``build/`` beside
     ``python/``, or the folder named by CORVANE_BUILD_DIR);
  4. the usual system library folders, for a package installed with pip beside an installed
     Corvane.
"""

import ctypes
import os

PLATFORM_NAME = "libcorvane-platform.so.0"
COMPONENT_NAME = "libcorvane.so.0"

_PACKAGE_FOLDER = os.path.dirname(os.path.abspath(__file__))


def _installed_folder():
    try:
        from . import _location
    except ImportError:
        return None
    folder = getattr(_location, "LIBRARY_FOLDER", None)
    if not folder:
        return None
    return os.path.normpath(os.path.join(_PACKAGE_FOLDER, folder))


def _candidate_pairs():
    installed = _installed_folder()
    if installed:
        yield (os.path.join(installed, PLATFORM_NAME), os.path.join(installed, COMPONENT_NAME))
    builds = []
    if os.environ.get("CORVANE_BUILD_DIR"):
        builds.append(os.environ["CORVANE_BUILD_DIR"])
    builds.append(os.path.join(_PACKAGE_FOLDER, "..", "..", "build"))
    for build in builds:
        yield (os.path.join(build, "platform", PLATFORM_NAME),
               os.path.join(build, "boundary", COMPONENT_NAME))
    for folder in ("/usr/local/lib", "/usr/local/lib64", "/usr/lib/x86_64-linux-gnu",
                   "/usr/lib/aarch64-linux-gnu", "/usr/lib64", "/usr/lib"):
        yield (os.path.join(folder, PLATFORM_NAME), os.path.join(folder, COMPONENT_NAME))


def _platform_for(component):
    folder = os.path.dirname(component)
    # Installed, the two are in one folder; in a build tree, in boundary/ and platform/.
    for beside in (os.path.join(folder, PLATFORM_NAME),
                   os.path.join(folder, "..", "platform", PLATFORM_NAME)):
        if os.path.isfile(beside):
            return os.path.normpath(beside)
    for platform_path, _ in _candidate_pairs():
        if os.path.isfile(platform_path):
            return platform_path
    raise LookupError("the platform library %s was not found beside %s; set "
                      "CORVANE_PLATFORM_LIBRARY to its path" % (PLATFORM_NAME, component))


def find_libraries():
    """The absolute paths of the platform and the component library, or LookupError."""
    component = os.environ.get("CORVANE_LIBRARY")
    platform = os.environ.get("CORVANE_PLATFORM_LIBRARY")
    if component:
        component = os.path.abspath(component)
        if not platform:
            platform = _platform_for(component)
        return os.path.abspath(platform), component
    for platform_path, component_path in _candidate_pairs():
        if os.path.isfile(platform_path) and os.path.isfile(component_path):
            chosen = platform or platform_path
            return os.path.abspath(chosen), os.path.abspath(component_path)
    raise LookupError(
        "the Corvane libraries were not found; set CORVANE_LIBRARY to the path of "
        + COMPONENT_NAME)


def load():
    """Loads both libraries; answers (platform, component) as ctypes.CDLL objects."""
    platform_path, component_path = find_libraries()
    platform = ctypes.CDLL(platform_path, mode=ctypes.RTLD_GLOBAL)
    component = ctypes.CDLL(component_path)
    return platform, component
