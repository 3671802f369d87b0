"""The package as installed: pip's install from a clone, offline, into a Debian venv that sees the
system's numpy, and the module's dynamic symbols."""
import os
import shutil
import subprocess
import sys

import pytest

from conftest import ROOT


def test_pip_install_into_a_venv(tmp_path):
    if not os.path.exists("/usr/bin/python3"):
        pytest.skip("no /usr/bin/python3")
    clone = tmp_path / "clone"
    shutil.copytree(ROOT, clone, ignore=shutil.ignore_patterns(".git", "build*", "*.egg-info", "__pycache__"))
    venv = tmp_path / "V"
    subprocess.run(["/usr/bin/python3", "-m", "venv", "--system-site-packages", str(venv)], check=True)
    python = str(venv / "bin" / "python")
    env = dict(os.environ, PIP_NO_INDEX="1", PIP_DISABLE_PIP_VERSION_CHECK="1")
    done = subprocess.run([str(venv / "bin" / "pip"), "install", "--no-build-isolation", "."], cwd=clone,
                          env=env, capture_output=True, text=True)
    assert done.returncode == 0, done.stdout + done.stderr
    # Imported away from the clone and the build tree: the installed copy, stubs included.
    script = ("import grendlock, numpy, os; "
              "d = os.path.dirname(grendlock.__file__); "
              "assert os.path.exists(os.path.join(d, 'py.typed')) and os.path.exists(os.path.join(d, '_native.pyi')); "
              "g = numpy.full((4, 4), 2.0); "
              "print(grendlock.__version__, d, grendlock.metrics(g, g + 1).mae)")
    out = subprocess.run([python, "-c", script], cwd=tmp_path, capture_output=True, text=True,
                         env={k: v for k, v in os.environ.items() if k != "PYTHONPATH"})
    assert out.returncode == 0, out.stderr
    version, where, mae = out.stdout.split()
    assert where.startswith(str(venv)) and mae == "1.0"
    script = subprocess.run([str(venv / "bin" / "grendlock-py"), "--version"], capture_output=True, text=True)
    assert (script.returncode, script.stdout) == (0, f"grendlock-py {version}\n")


def test_the_module_exports_its_init_only():
    # The core and the C++ library's template instances inside the module stay its own: no other
    # module loaded into the interpreter binds to them, nor they to another's.
    from grendlock import _native

    nm = shutil.which("nm")
    assert nm, "nm (binutils) is needed to read the module's symbols"
    listed = subprocess.run([nm, "-D", "--defined-only", _native.__file__], capture_output=True, text=True,
                            check=True)
    assert [line.split()[-1] for line in listed.stdout.splitlines() if line.strip()] == ["PyInit__native"]


def test_the_stub_declares_what_the_module_exports():
    # A stub that drifts from the module misleads every type checker and editor without a word.
    import ast

    import grendlock
    from grendlock import _native

    stub = os.path.join(os.path.dirname(grendlock.__file__), "_native.pyi")
    with open(stub) as f:
        tree = ast.parse(f.read())
    declared = set()
    for node in tree.body:
        if isinstance(node, (ast.FunctionDef, ast.ClassDef)):
            declared.add(node.name)
        elif isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
            declared.add(node.target.id)
    declared = {name for name in declared if not name.startswith("_")}
    exported = {name for name in dir(_native) if not name.startswith("_")}
    assert declared == exported, (sorted(exported - declared), sorted(declared - exported))
    for node in tree.body:  # the parameters of each function as the module names them
        if isinstance(node, ast.FunctionDef):
            doc = getattr(_native, node.name).__doc__ or ""
            for arg in node.args.args:
                assert f"{arg.arg}:" in doc, (node.name, arg.arg, doc.splitlines()[:1])
