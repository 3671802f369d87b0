"""The package's modules import one another one way only and never the package's face."""
import ast
import os
import pickle
import subprocess
import sys

import pytest

PACKAGE = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "grendlock")
NAME = "grendlock"


def sources_of(folder):
    """Each module of the package folder (name without ".py") and its source."""
    return {f[:-3]: open(os.path.join(folder, f), encoding="utf-8").read()
            for f in sorted(os.listdir(folder)) if f.endswith(".py")}


def imports_of(module, tree, modules):
    """The package's modules that ``module`` imports, and what it takes from the face.

    Every import statement counts wherever it stands: at the top, in a function, in a class or under
    ``if TYPE_CHECKING``, since a loop through a late import still ties the modules together. A module
    is named ``from .x import ...``, ``from . import x``, ``from grendlock.x import ...``,
    ``from grendlock import x`` or ``import grendlock.x``; ``import grendlock`` and a name taken with
    ``from . import`` or ``from grendlock import`` that is no module of the package are the face's.
    """
    edges, faced = set(), []
    for node in ast.walk(tree):
        if isinstance(node, ast.Import):
            for alias in node.names:
                if alias.name == NAME:
                    faced.append(f"line {node.lineno}: import {NAME}")
                elif alias.name.startswith(NAME + "."):
                    edges.add(alias.name.split(".")[1])
                if alias.name == NAME + ".__init__":
                    faced.append(f"line {node.lineno}: import {alias.name}")
        elif isinstance(node, ast.ImportFrom):
            inside = node.level == 1 or (node.level == 0 and (node.module or "").split(".")[0] == NAME)
            if node.level > 1:
                faced.append(f"line {node.lineno}: an import from above the package")
            if not inside:
                continue
            path = (node.module or "").split(".") if node.level else node.module.split(".")[1:]
            if path and path[0] == "__init__":  # the face by its file's name
                faced.append(f"line {node.lineno}: the package's face as __init__")
                continue
            if path and path[0]:
                edges.add(path[0])
                continue
            for alias in node.names:
                if alias.name in modules:
                    edges.add(alias.name)
                else:
                    faced.append(f"line {node.lineno}: {alias.name} from the package's face")
    return edges - {module}, faced


def loop_of(graph):
    """A loop of imports (its modules, the first again at the end), or None."""
    state = {}

    def visit(module, trail):
        state[module] = "open"
        for other in sorted(graph.get(module, ())):
            if state.get(other) == "open":
                return trail[trail.index(other):] + [other]
            if other not in state:
                found = visit(other, trail + [other])
                if found:
                    return found
        state[module] = "done"
        return None

    for module in sorted(graph):
        if module not in state:
            found = visit(module, [module])
            if found:
                return found
    return None


def faults_of(sources, native=("_native",)):
    """What breaks the layout in these modules: imports of the face, then the first loop."""
    modules = set(sources) | set(native)
    graph, faults = {}, []
    for module, source in sources.items():
        edges, faced = imports_of(module, ast.parse(source, module), modules)
        if module != "__init__":  # the face imports everything; nothing may import it back
            graph[module] = edges
            faults += [f"{module}: {text}" for text in faced]
    loop = loop_of(graph)
    if loop:
        faults.append("a loop of imports: " + " -> ".join(loop))
    return faults


def test_the_package_imports_one_way_and_never_its_face():
    sources = sources_of(PACKAGE)
    assert {"__init__", "_common", "_arrays", "_evaluation"} <= set(sources)
    assert faults_of(sources) == []


FACE = "from . import _native\n"


@pytest.mark.parametrize("sources, fault", [
    ({"_a": "import grendlock\n"}, "_a: line 1: import grendlock"),
    ({"_a": "def f():\n    from . import _resolve_workers\n"}, "_a: line 2: _resolve_workers from the package's face"),
    ({"_a": "from grendlock import Error, _native\n"}, "_a: line 1: Error from the package's face"),
    ({"_a": "from .. import x\n"}, "_a: line 1: an import from above the package"),
    ({"_a": "from .__init__ import Error\n"}, "_a: line 1: the package's face as __init__"),
    ({"_a": "def f():\n    from grendlock.__init__ import Error\n"}, "_a: line 2: the package's face as __init__"),
    ({"_a": "import grendlock.__init__\n"}, "_a: line 1: import grendlock.__init__"),
    ({"_a": "from ._b import f\n", "_b": "def g():\n    from grendlock._a import h\n"},
     "a loop of imports: _a -> _b -> _a"),
    ({"_a": "import grendlock._b as b\n", "_b": "from . import _c\n", "_c": "if X:\n    from . import _a\n"},
     "a loop of imports: _a -> _b -> _c -> _a"),
])
def test_each_way_of_breaking_the_layout_is_found(sources, fault):
    assert faults_of(dict(sources, __init__=FACE + "from ._a import f\n")) == [fault]


def test_imports_that_keep_the_layout_pass():
    sources = {
        "__init__": "from ._a import f\nfrom ._b import g\n",  # the face may import every module
        "_a": "import os\nfrom . import _native\nfrom ._b import g\nfrom grendlock import _b\n",
        "_b": "from __future__ import annotations\nimport numpy as np\ndef g():\n    from grendlock._c import h\n",
        "_c": "from grendlock._native import version\n",
        "__main__": "from grendlock._a import f\n",
    }
    assert faults_of(sources) == []


# The names the face defined itself before the package was split into modules: pickles made of them
# (sent to another process, kept on disk) name them as grendlock's, whichever module defines them now.
FACES_OWN = ("Batch", "ByDepth", "Error", "ErrorMap", "Evaluation", "Extra", "FailedPair", "InputWarning", "Metrics",
             "Protocol", "color_image", "default_workers", "error_image", "evaluate", "evaluate_pairs", "fill_holes",
             "load", "metrics", "metrics_batch")


def test_the_faces_names_pickle_as_the_packages_and_the_report_loads_on_first_use():
    import numpy as np

    import grendlock

    depth = np.arange(1.0, 13.0, dtype=np.float32).reshape(3, 4)
    objects = [getattr(grendlock, name) for name in FACES_OWN]
    objects += [grendlock.metrics(depth, depth * 1.1), grendlock.metrics_batch([depth], [depth * 1.1]),
                grendlock.Protocol(), grendlock.Error("x")]
    blob = pickle.dumps(objects)
    assert b"grendlock._" not in blob
    # A fresh interpreter: the report's module is not loaded by the import, nor by the unpickling.
    code = ("import pickle, sys\nimport grendlock\nassert 'grendlock._report' not in sys.modules\n"
            "objects = pickle.loads(sys.stdin.buffer.read())\nassert 'grendlock._report' not in sys.modules\n"
            "print(' '.join(getattr(o, '__name__', type(o).__name__) for o in objects))\n"
            "from grendlock import *\nprint(report.__module__, 'grendlock._report' in sys.modules)\n")
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(grendlock.__file__)))
    done = subprocess.run([sys.executable, "-c", code], input=blob, capture_output=True, env=env, timeout=120)
    assert done.returncode == 0, done.stderr.decode()
    names, report = done.stdout.decode().splitlines()
    assert names.split() == list(FACES_OWN) + ["Metrics", "Batch", "Protocol", "Error"]
    assert report == "grendlock._report True"
