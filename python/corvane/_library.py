"""Finding and loading Corvane's two libraries.

The platform library (string handles, the main view, failure messages) is loaded first and with
its symbols global, because the component library resolves those symbols against it; then the
component library is loaded by absolute path, as a host's dlopen would.

Where they are found, in order:
  1. CORVANE_LIBRARY (the component library's path) and CORVANE_PLATFORM_LIBRARY (the platform
     library's path; by default the one in the component library's folder, else the first
     one found by the rules below);
  2. the library folder of the tree this package was installed into by ``cmake --install``;
  3. ``~/.local/lib``, where ``cmake --install build --prefix ~/.local`` puts them, and the
     library folders of the prefix of the ``corvane`` found on ``PATH`` (a package installed
     with pip into a virtual environment finds an install of Corvane this way);
  4. the build tree, when the package is imported from a source checkout (``build/`` beside
     ``python/``, or the folder named by CORVANE_BUILD_DIR);
  5. the system's library folders: those the dynamic loader's cache (``ldconfig -p``) names
     for the component library, then the usual ones, for an install into ``/usr`` or
     ``/usr/local`` (Debian's package python3-corvane finds them there).
When none holds both, LookupError names every folder that was looked in.
"""

import ctypes
import os
import shutil
import subprocess
import sysconfig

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


def _library_folders(prefix):
    """The folders an install into PREFIX puts libraries in: lib, Debian's multiarch folder
    (which GNUInstallDirs picks for /usr), lib64."""
    folders = [os.path.join(prefix, "lib")]
    multiarch = sysconfig.get_config_var("MULTIARCH")
    if multiarch:
        folders.append(os.path.join(prefix, "lib", multiarch))
    folders.append(os.path.join(prefix, "lib64"))
    return folders


def _program_prefix():
    """The prefix of the corvane on PATH (the folder above its bin/), or None."""
    program = shutil.which("corvane")
    if not program:
        return None
    return os.path.dirname(os.path.dirname(os.path.realpath(program)))


def _loader_cache_folders():
    """The folders in which the dynamic loader's cache has the component library."""
    ldconfig = shutil.which("ldconfig") or next(
        (p for p in ("/sbin/ldconfig", "/usr/sbin/ldconfig") if os.access(p, os.X_OK)), None)
    if not ldconfig:
        return []
    try:
        listing = subprocess.run([ldconfig, "-p"], capture_output=True, text=True, timeout=10,
                                 check=False).stdout
    except (OSError, subprocess.SubprocessError):
        return []
    folders = []
    for line in listing.splitlines():
        # "\tlibcorvane.so.0 (libc6,x86-64) => /usr/lib/x86_64-linux-gnu/libcorvane.so.0"
        name, _, path = line.strip().partition(" => ")
        if name.split(" ", 1)[0] == COMPONENT_NAME and path:
            folders.append(os.path.dirname(path))
    return folders


def _system_folders():
    return _loader_cache_folders() + _library_folders("/usr/local") + _library_folders("/usr")


def _places():
    """(what, folder, platform path, component path) in the order they are tried; a rule that
    names no folder here has its reason as the folder and None as the paths."""
    places = []

    def folder(what, path):
        places.append((what, path, os.path.join(path, PLATFORM_NAME),
                       os.path.join(path, COMPONENT_NAME)))

    def skipped(what, why):
        places.append((what, why, None, None))

    installed = _installed_folder()
    if installed:
        folder("the tree this package was installed into", installed)
    else:
        skipped("the tree this package was installed into", "(not installed by cmake --install)")
    folder("your home folder's install", os.path.join(os.path.expanduser("~"), ".local", "lib"))
    prefix = _program_prefix()
    if prefix:
        for path in _library_folders(prefix):
            folder("the prefix of the corvane on PATH", path)
    else:
        skipped("the prefix of the corvane on PATH", "(no corvane on PATH)")
    builds = []
    if os.environ.get("CORVANE_BUILD_DIR"):
        builds.append(os.environ["CORVANE_BUILD_DIR"])
    builds.append(os.path.normpath(os.path.join(_PACKAGE_FOLDER, "..", "..", "build")))
    for build in builds:
        places.append(("a build tree", build, os.path.join(build, "platform", PLATFORM_NAME),
                       os.path.join(build, "boundary", COMPONENT_NAME)))
    for path in _system_folders():
        folder("the system's library folders", path)
    # A folder reached by two rules is looked in once, by the first.
    seen, unique = set(), []
    for place in places:
        if place[3] is None or place[3] not in seen:
            seen.add(place[3])
            unique.append(place)
    return unique


def _platform_for(component):
    folder = os.path.dirname(component)
    # Installed, the two are in one folder; in a build tree, in boundary/ and platform/.
    for beside in (os.path.join(folder, PLATFORM_NAME),
                   os.path.join(folder, "..", "platform", PLATFORM_NAME)):
        if os.path.isfile(beside):
            return os.path.normpath(beside)
    for _, _, platform_path, _ in _places():
        if platform_path and os.path.isfile(platform_path):
            return platform_path
    raise LookupError("the platform library %s was not found beside %s; set "
                      "CORVANE_PLATFORM_LIBRARY to its path" % (PLATFORM_NAME, component))


def find_libraries():
    """The absolute paths of the platform and the component library, or LookupError naming
    every place that was looked in."""
    component = os.environ.get("CORVANE_LIBRARY")
    platform = os.environ.get("CORVANE_PLATFORM_LIBRARY")
    if component:
        component = os.path.abspath(component)
        if not platform:
            platform = _platform_for(component)
        return os.path.abspath(platform), component
    places = _places()
    for _, _, platform_path, component_path in places:
        if component_path and os.path.isfile(platform_path) and os.path.isfile(component_path):
            chosen = platform or platform_path
            return os.path.abspath(chosen), os.path.abspath(component_path)
    # One line per rule, its folders in the order they were looked in.
    looked = []
    for what, where, _, _ in places:
        if looked and looked[-1][0] == what:
            looked[-1][1].append(where)
        else:
            looked.append((what, [where]))
    raise LookupError(
        "the Corvane libraries (%s and %s) were not found; CORVANE_LIBRARY is not set, and "
        "they are in none of these folders:\n%s\nInstall Corvane (its Debian packages, or "
        "cmake --install), or set CORVANE_LIBRARY to the path of %s"
        % (COMPONENT_NAME, PLATFORM_NAME,
           "\n".join("  %s: %s" % (what, ", ".join(where)) for what, where in looked),
           COMPONENT_NAME))


def load():
    """Loads both libraries; answers (platform, component) as ctypes.CDLL objects."""
    platform_path, component_path = find_libraries()
    platform = ctypes.CDLL(platform_path, mode=ctypes.RTLD_GLOBAL)
    component = ctypes.CDLL(component_path)
    return platform, component
