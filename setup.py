"""Builds the package's native module with the project's CMake build, so pip and CMake share one build."""
import os
import re
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = os.path.dirname(os.path.abspath(__file__))
os.makedirs(os.path.join(ROOT, "build-python"), exist_ok=True)  # setuptools needs it to exist


def project_version():
    with open(os.path.join(ROOT, "CMakeLists.txt"), encoding="utf-8") as cmake_lists:
        return re.search(r"project\(grendlock VERSION ([0-9.]+)", cmake_lists.read()).group(1)


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        build = os.path.abspath(os.path.join(self.build_temp, "cmake"))
        configure = [
            "cmake", "-S", ROOT, "-B", build, "-DCMAKE_BUILD_TYPE=Release", "-DGRENDLOCK_TESTS=OFF",
            "-DGRENDLOCK_PYTHON=ON", "-DGRENDLOCK_PYTHON_EXECUTABLE=" + sys.executable,
        ]
        try:
            import pybind11  # a build requirement: its CMake files, wherever pip put them

            configure.append("-Dpybind11_DIR=" + pybind11.get_cmake_dir())
        except ImportError:
            pass
        subprocess.run(configure, check=True)
        jobs = str(min(8, os.cpu_count() or 1))  # the machines here are shared
        subprocess.run(["cmake", "--build", build, "--target", "grendlock_python", "-j", jobs], check=True)
        built = [f for f in os.listdir(os.path.join(build, "python", "grendlock")) if f.startswith("_native.")]
        target = self.get_ext_fullpath(ext.name)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copyfile(os.path.join(build, "python", "grendlock", built[0]), target)


setup(
    version=project_version(),
    ext_modules=[Extension("grendlock._native", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
    options={"build": {"build_base": "build-python"}, "egg_info": {"egg_base": "build-python"}},
)
