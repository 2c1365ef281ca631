"""The package as users get it: the README's examples run as written, `python3 -m corvane list`
prints what `corvane list` prints, and the package finds the libraries once installed by
cmake --install or pip."""

import importlib.util
import os
import re
import shutil
import subprocess
import sys
import tempfile

import pytest

from conftest import BOARD, CLI, DEADLINE, SOURCE

PYTHON = sys.executable
PACKAGE_SOURCE = os.path.join(SOURCE, "python")
BUILD = os.environ.get("CORVANE_TEST_BUILD_DIR")


@pytest.fixture
def folder():
    """A ports folder of its own, with the environment of a process that lists it."""
    path = tempfile.mkdtemp(prefix="corvane-py-own.")
    os.chmod(path, 0o700)
    env = dict(os.environ, CORVANE_VIRTUAL_PORTS=path, CORVANE_SYSTEM_PORTS="off")
    boards = []

    def start_board(name, *options):
        process = subprocess.Popen([BOARD, "--dir", path, "--name", name, *options],
                                   stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        assert process.stdout.readline(), "the virtual board did not start"
        boards.append(process)
        return process

    yield path, env, start_board
    for process in boards:
        process.terminate()
        process.wait(DEADLINE)
        process.stdout.close()
    shutil.rmtree(path, ignore_errors=True)


def run(args, env, cwd=None):
    return subprocess.run(args, env=env, cwd=cwd, capture_output=True, text=True,
                          timeout=60)


def readme_examples():
    with open(os.path.join(SOURCE, "README.md")) as readme:
        return re.findall(r"```python\n(.*?)```", readme.read(), re.S)


def test_the_readme_has_a_blocking_and_an_asyncio_example_of_ten_lines():
    examples = readme_examples()
    assert len(examples) == 2
    assert "asyncio" not in examples[0] and "asyncio" in examples[1]
    for code in examples:
        assert len([line for line in code.splitlines() if line.strip()]) <= 10


@pytest.mark.parametrize("index,expected", [
    (0, ["Result(SUCCESS, 'Connected')", "Result(SUCCESS, '3 bytes written')",
         "reply: corvane-board example 0.1", "Result(SUCCESS, 'Device has been disconnencted')"]),
    (1, ["Result(SUCCESS, 'Connected')", "Result(SUCCESS, '4 bytes written') -> pong",
         "Result(SUCCESS, 'Device has been disconnencted')"]),
])
def test_the_readme_examples_run_as_written(folder, index, expected):
    path, env, start_board = folder
    # Readings off, so that the first line the board sends is its reply.
    start_board("example", "--period", "0")
    code = readme_examples()[index]
    done = run([PYTHON, "-c", code], env)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == expected


@pytest.mark.parametrize("options", [[], ["--json"]])
def test_python_list_prints_what_corvane_list_prints(folder, options):
    path, env, start_board = folder
    ours = [PYTHON, "-m", "corvane", "list", *options]
    theirs = [CLI, "list", *options]
    empty_ours, empty_theirs = run(ours, env), run(theirs, env)
    assert (empty_ours.returncode, empty_ours.stdout, empty_ours.stderr) == (
        empty_theirs.returncode, empty_theirs.stdout, empty_theirs.stderr)
    start_board("one")
    start_board("two-\u00e9", "--mode", "echo")
    a, b = run(ours, env), run(theirs, env)
    assert a.returncode == b.returncode == 0, a.stderr + b.stderr
    assert a.stdout == b.stdout and a.stderr == b.stderr
    assert a.stdout.count("Port: /dev/") == 2


def plain_environment(folder_env, tmp_path):
    """No override and no build tree: what a user's shell has, with a home folder of its own
    and a PATH without corvane, so that neither a user's install into ~/.local nor an installed
    corvane on PATH is taken instead of what the test names."""
    env = {k: v for k, v in folder_env.items()
           if k not in ("CORVANE_LIBRARY", "CORVANE_PLATFORM_LIBRARY", "CORVANE_BUILD_DIR",
                        "PYTHONPATH")}
    home, path = tmp_path / "home", tmp_path / "path"
    home.mkdir(exist_ok=True)
    path.mkdir(exist_ok=True)
    env.update(HOME=str(home), PATH=str(path))
    return env


FIND = "import corvane._library as l; print('\\n'.join(l.find_libraries()))"


@pytest.mark.skipif(not BUILD, reason="needs the build tree (run by CTest)")
def test_cmake_install_ships_the_package_beside_the_libraries(folder, tmp_path):
    path, env, start_board = folder
    prefix = tmp_path / "prefix"
    done = run(["cmake", "--install", BUILD, "--prefix", str(prefix)], env)
    assert done.returncode == 0, done.stdout + done.stderr
    site = prefix / "lib" / "python3" / "dist-packages"
    assert (site / "corvane" / "__init__.py").is_file()
    assert (site / "corvane" / "_errors.py").is_file()
    # Moved after installing: the package finds the libraries relative to itself.
    moved = tmp_path / "moved"
    prefix.rename(moved)
    env = dict(plain_environment(env, tmp_path),
               PYTHONPATH=str(moved / "lib" / "python3" / "dist-packages"))
    found = run([PYTHON, "-c", FIND], env, cwd=str(tmp_path))
    assert found.returncode == 0, found.stderr
    assert found.stdout.split() == [str(moved / "lib" / "libcorvane-platform.so.0"),
                                    str(moved / "lib" / "libcorvane.so.0")]
    start_board("installed")
    listing = run([PYTHON, "-m", "corvane", "list"], env, cwd=str(tmp_path))
    assert listing.returncode == 0, listing.stderr
    assert os.path.join(path, "installed") in listing.stdout


def header_rows():
    """The rows of the public header's table of result codes, as tools/error_table.py reads
    them."""
    spec = importlib.util.spec_from_file_location(
        "error_table", os.path.join(SOURCE, "tools", "error_table.py"))
    error_table = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(error_table)
    with open(os.path.join(SOURCE, "include", "corvane", "errors.h")) as header:
        return error_table.rows(header.read())


def test_the_package_names_every_code_of_the_header_with_its_value():
    from corvane import _abi
    rows = header_rows()
    assert len(rows) == len({value for _, value, _ in rows}) > 2
    for name, value, message in rows:
        assert getattr(_abi, name) == value, name
        assert _abi.Failure(value).name == name
        assert message
    # A code the table does not hold, as a host's own callback may answer it, has no name.
    assert _abi.Failure(0x8AB00001 - (1 << 32)).name is None


def test_pip_installs_the_package(folder, tmp_path):
    path, env, start_board = folder
    source = tmp_path / "source"
    shutil.copytree(PACKAGE_SOURCE, source, ignore=shutil.ignore_patterns("__pycache__"))
    target = tmp_path / "site"
    done = run([PYTHON, "-m", "pip", "install", "-q", "--no-build-isolation", "--no-deps",
                "--no-index", "--target", str(target), str(source)], env)
    assert done.returncode == 0, done.stdout + done.stderr
    assert (target / "corvane" / "_abi.py").is_file()
    assert (target / "corvane" / "_errors.py").is_file()
    # Installed by pip, the package takes the libraries the environment names.
    env = dict(env, PYTHONPATH=str(target))
    start_board("pip")
    listing = run([PYTHON, "-m", "corvane", "list", "--json"], env, cwd=str(tmp_path))
    assert listing.returncode == 0, listing.stderr
    assert os.path.join(path, "pip") in listing.stdout


@pytest.mark.skipif(not BUILD, reason="needs the build tree (run by CTest)")
def test_the_libraries_are_found_in_the_build_tree_or_where_the_environment_says(folder, tmp_path):
    path, env, _ = folder
    env = dict(plain_environment(env, tmp_path), PYTHONPATH=PACKAGE_SOURCE, CORVANE_BUILD_DIR=BUILD)
    found = run([PYTHON, "-c", FIND], env, cwd=path)
    assert found.returncode == 0, found.stderr
    assert found.stdout.split() == [os.path.join(BUILD, "platform", "libcorvane-platform.so.0"),
                                    os.path.join(BUILD, "boundary", "libcorvane.so.0")]
    env["CORVANE_LIBRARY"] = os.path.join(path, "nowhere", "libcorvane.so.0")
    env["CORVANE_PLATFORM_LIBRARY"] = os.path.join(path, "nowhere", "libcorvane-platform.so.0")
    failed = run([PYTHON, "-m", "corvane", "list"], env, cwd=path)
    assert failed.returncode == 1
    assert failed.stderr.startswith("corvane: ") and "nowhere" in failed.stderr


def stage(tmp_path, *places):
    """Lays out the places the package looks in that a test can make: the libraries of this
    build linked into ~/.local/lib, and a prefix with a copy of corvane in its bin/ and the
    libraries in its lib/."""
    home, prefix = tmp_path / "home", tmp_path / "prefix"
    platform = os.path.join(BUILD, "platform", "libcorvane-platform.so.0")
    component = os.path.join(BUILD, "boundary", "libcorvane.so.0")
    folders = {"home": home / ".local" / "lib", "prefix": prefix / "lib"}
    for place in places:
        folders[place].mkdir(parents=True)
        for library in (platform, component):
            (folders[place] / os.path.basename(library)).symlink_to(library)
    if "prefix" in places:
        (prefix / "bin").mkdir()
        shutil.copy(CLI, prefix / "bin" / "corvane")
    return {place: str(folder) for place, folder in folders.items()}, str(prefix / "bin")


@pytest.mark.skipif(not BUILD, reason="needs the build tree (run by CTest)")
@pytest.mark.parametrize("places,expected", [
    (("home", "prefix"), "home"),      # ~/.local/lib before the corvane on PATH
    (("prefix",), "prefix"),           # the corvane on PATH before a build tree
    ((), "build"),                     # the build tree, when neither is there
])
def test_the_libraries_are_looked_for_in_order(folder, tmp_path, places, expected):
    path, env, _ = folder
    env = dict(plain_environment(env, tmp_path), PYTHONPATH=PACKAGE_SOURCE,
               CORVANE_BUILD_DIR=BUILD)
    folders, bin_folder = stage(tmp_path, *places)
    env["PATH"] = bin_folder + os.pathsep + env["PATH"]
    found = run([PYTHON, "-c", FIND], env, cwd=path)
    assert found.returncode == 0, found.stderr
    if expected == "build":
        wanted = [os.path.join(BUILD, "platform", "libcorvane-platform.so.0"),
                  os.path.join(BUILD, "boundary", "libcorvane.so.0")]
    else:
        wanted = [os.path.join(folders[expected], name)
                  for name in ("libcorvane-platform.so.0", "libcorvane.so.0")]
    assert found.stdout.split() == wanted
    # The variables come before every place.
    env["CORVANE_LIBRARY"] = os.path.join(BUILD, "boundary", "libcorvane.so.0")
    found = run([PYTHON, "-c", FIND], env, cwd=path)
    assert found.stdout.split() == [os.path.join(BUILD, "platform", "libcorvane-platform.so.0"),
                                    env["CORVANE_LIBRARY"]], found.stderr


def test_the_error_names_every_folder_looked_in(folder, tmp_path):
    path, env, _ = folder
    # The package alone, away from the source tree, whose build/ it would find.
    source = tmp_path / "source"
    shutil.copytree(os.path.join(PACKAGE_SOURCE, "corvane"), source / "corvane",
                    ignore=shutil.ignore_patterns("__pycache__"))
    env = dict(plain_environment(env, tmp_path), PYTHONPATH=str(source),
               CORVANE_BUILD_DIR=str(tmp_path / "no-build"))
    system = tmp_path / "system-lib"
    system.mkdir()
    # The machine's own library folders may hold an installed Corvane, and a test cannot
    # empty them: here the system's folders are replaced by an empty one.
    code = "\n".join([
        "import corvane._library as l",
        "l._system_folders = lambda: [%r]" % str(system),
        "try:",
        "    l.find_libraries()",
        "except LookupError as error:",
        "    print(error)",
    ])
    done = run([PYTHON, "-c", code], env, cwd=path)
    assert done.returncode == 0, done.stderr
    message = done.stdout
    assert "libcorvane.so.0" in message and "CORVANE_LIBRARY" in message
    for place in [str(tmp_path / "home" / ".local" / "lib"), "no corvane on PATH",
                  str(tmp_path / "no-build"), str(tmp_path / "build"), str(system),
                  "(not installed by cmake --install)"]:
        assert place in message, place


def test_the_lines_benchmark_runs(tmp_path):
    # A smoke run of bench/python_lines.py: every consumer reports a rate (the figures are the
    # benchmark's business, not the test's).
    env = dict(os.environ)
    if BUILD:
        env["CORVANE_BUILD_DIR"] = BUILD
    done = run([PYTHON, os.path.join(SOURCE, "bench", "python_lines.py"), "--seconds", "0.2",
                "--rounds", "1"], env, cwd=str(tmp_path))
    assert done.returncode == 0, done.stdout + done.stderr
    rows = [line.split() for line in done.stdout.splitlines()[1:]]
    assert [row[0] for row in rows] == ["pyserial", "corvane", "corvane-lines"]
    assert all(float(row[1]) > 0 and row[2] == "lines/s" for row in rows)


def test_a_script_that_exits_while_connected_ends_cleanly(folder):
    path, env, start_board = folder
    start_board("left", "--period", "1")  # a reading every millisecond while connected
    code = "\n".join([
        "import corvane",
        "view = corvane.MainView()",
        "usb, own = corvane.USB.current(), corvane.USB()",
        "for u in (usb, own): u.register_read_callback(print)",
        "usb.register_device_removed_callback(print)",
        "device = next(iter(usb.get_device_list().result(timeout=5).values()))",
        "assert usb.connect_to_device(device).result(timeout=5)",
        "usb.write('read'); own.write('x')  # left running",
        "view.process()",
    ])
    for _ in range(5):
        done = run([PYTHON, "-c", code], env)
        assert done.returncode == 0, done.stderr
