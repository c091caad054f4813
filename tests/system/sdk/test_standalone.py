"""The client library built from sdk/ alone, as on a robot cell's PC: its
configuration looks up only the JSON library, threads and asio (the trace of
the configure step and the cache it leaves show no daemon package); it is
installed for /usr into a staging root (the multiarch library directory) and
used from there, so the package files must not depend on the prefix; host
programs find it with find_package and with pkg-config, include
<brontal/vision_sdk.h>, link and run."""

import json
import os
import re
import shutil
import subprocess
import tempfile
import unittest

SOURCE_DIR = os.environ.get("BRONTAL_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", "..", ".."))
SDK_DIR = os.path.join(SOURCE_DIR, "sdk")
EXAMPLE = os.path.join(SDK_DIR, "example", "main.cpp")
CXX = os.environ.get("BRONTAL_CXX") or shutil.which("c++") or "g++"

# What the daemon needs and the library must neither look up nor require.
DAEMON_PACKAGES = re.compile(
    r"opencv|openssl|httplib|sqlite|modbus|turbojpeg|gtest|gmock|benchmark|spdlog|fmt|websocketpp|zlib|crypto",
    re.I)

# A host with a jsonrpccxx/common.hpp of its own on its include path: the
# library's headers must not take it, and it must not be shadowed by ours.
HOST_PROGRAM = r"""
#include <cstdio>
#include <system_error>

#include <brontal/vision_sdk.h>
#include <brontal/jsonrpccxx/common.hpp>
#include <jsonrpccxx/common.hpp>

#ifndef HOST_OWN_JSONRPCCXX_COMMON
#error "the host's own jsonrpccxx/common.hpp was shadowed"
#endif

int main(int argc, char** argv) {
    const jsonrpccxx::JsonRpcException error(-32601, "method not found");
    if (error.Code() != -32601) {
        return 2;
    }
    try {
        VisionSdk sdk("127.0.0.1", argc > 1 ? argv[1] : "1");
        std::printf("connected\n");
        return 3;
    } catch (const std::system_error& e) {
        std::printf("refused: %s\n", e.what());
        return 0;
    }
}
"""

HOST_CMAKE = """
cmake_minimum_required(VERSION 3.18)
project(host LANGUAGES CXX)
foreach(other IN LISTS OTHER_VERSIONS)
  find_package(brontal_sdk ${other} QUIET)
  if(brontal_sdk_FOUND)
    message(FATAL_ERROR "brontal_sdk ${brontal_sdk_VERSION} accepted for ${other}")
  endif()
endforeach()
find_package(brontal_sdk ${SAME_VERSION} REQUIRED)
add_executable(host host.cpp)
target_compile_features(host PRIVATE cxx_std_17)
target_include_directories(host PRIVATE ${HOST_INCLUDE})
target_link_libraries(host PRIVATE brontal::sdk)
add_executable(weld_target ${EXAMPLE})
target_compile_features(weld_target PRIVATE cxx_std_17)
target_link_libraries(weld_target PRIVATE brontal::sdk)
"""


def run(cmd, **kw):
    r = subprocess.run(cmd, capture_output=True, text=True, **kw)
    if r.returncode != 0:
        raise AssertionError(f"{cmd} failed ({r.returncode})\n{r.stdout[-4000:]}\n{r.stderr[-4000:]}")
    return r.stdout


def closed_port():
    """A loopback port on which nothing listens (just released by us)."""
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return str(s.getsockname()[1])


class StandaloneSdk(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="sdk-alone-", dir=os.environ.get("BRONTAL_TEST_DIR"))
        cls.build = os.path.join(cls.work, "build")
        cls.trace = os.path.join(cls.work, "trace.json")
        cls.root = os.path.join(cls.work, "root")
        launcher = os.environ.get("BRONTAL_CXX_LAUNCHER")
        # Unoptimised and without debug information: the check is that it
        # builds, links and runs, and so it costs the least compile time.
        configure = ["cmake", "-S", SDK_DIR, "-B", cls.build, "-DCMAKE_BUILD_TYPE=None",
                     "-DCMAKE_CXX_FLAGS=-O0 -Werror", "-DCMAKE_INSTALL_PREFIX=/usr", f"-DCMAKE_CXX_COMPILER={CXX}",
                     "--trace-format=json-v1", f"--trace-redirect={cls.trace}"]
        if launcher:
            configure.append(f"-DCMAKE_CXX_COMPILER_LAUNCHER={launcher}")
        run(configure)
        run(["cmake", "--build", cls.build, "-j", "2"])
        run(["cmake", "--install", cls.build], env=dict(os.environ, DESTDIR=cls.root))
        cls.prefix = os.path.join(cls.root, "usr")
        cls.multiarch = run([CXX, "-print-multiarch"]).strip()
        cls.libdir = os.path.join(cls.prefix, "lib", cls.multiarch) if cls.multiarch else os.path.join(cls.prefix, "lib")
        with open(os.path.join(cls.libdir, "pkgconfig", "brontal_sdk.pc")) as f:
            cls.version = re.search(r"^Version: (\d+)\.(\d+)\.(\d+)$", f.read(), re.M).groups()
        cls.host_include = os.path.join(cls.work, "host-include")
        os.makedirs(os.path.join(cls.host_include, "jsonrpccxx"))
        with open(os.path.join(cls.host_include, "jsonrpccxx", "common.hpp"), "w") as f:
            f.write("#pragma once\n#define HOST_OWN_JSONRPCCXX_COMMON 1\n")
        cls.host_source = os.path.join(cls.work, "host.cpp")
        with open(cls.host_source, "w") as f:
            f.write(HOST_PROGRAM)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def test_sdk_copied_alone_is_refused_naming_the_source_tree(self):
        alone = os.path.join(self.work, "alone")
        shutil.copytree(SDK_DIR, os.path.join(alone, "sdk"))
        r = subprocess.run(["cmake", "-S", os.path.join(alone, "sdk"), "-B", os.path.join(alone, "build")],
                           capture_output=True, text=True)
        self.assertNotEqual(r.returncode, 0)
        said = " ".join((r.stdout + r.stderr).split())
        self.assertIn("builds from sdk/ inside the Brontal source tree", said)
        self.assertNotIn("cannot be read", said)

    def test_configure_looks_up_only_the_library_packages(self):
        own, packages = [], set()
        with open(self.trace) as f:
            for line in f:
                entry = json.loads(line)
                cmd = entry.get("cmd", "").lower()
                if cmd == "find_package":
                    packages.add(entry["args"][0])
                if cmd.startswith("find_") and os.path.realpath(entry["file"]).startswith(os.path.realpath(SDK_DIR)):
                    own.append((cmd, entry["args"][0]))
        self.assertEqual(sorted(own), [("find_package", "Threads"), ("find_package", "nlohmann_json"),
                                       ("find_path", "BRONTAL_SDK_ASIO_INCLUDE")])
        self.assertEqual(packages, {"Threads", "nlohmann_json"})
        with open(os.path.join(self.build, "CMakeCache.txt")) as f:
            daemon_entries = [line for line in f if line[:1].isalpha() and DAEMON_PACKAGES.search(line.split(":")[0])]
        self.assertEqual(daemon_entries, [])

    def test_installed_layout_soname_and_version_file(self):
        major, minor, _ = self.version
        soname = f"libbrontal_sdk.so.{major}.{minor}" if major == "0" else f"libbrontal_sdk.so.{major}"
        self.assertTrue(os.path.islink(os.path.join(self.libdir, soname)), os.listdir(self.libdir))
        self.assertIn(f"Library soname: [{soname}]", run(["readelf", "-d", os.path.join(self.libdir, soname)]))
        include = os.path.join(self.prefix, "include")
        for header in ("vision_sdk.h", "vision_linelaser.h", "vision_structlight.h", "sensor_control.h", "type_def.h",
                       os.path.join("jsonrpccxx", "common.hpp")):
            self.assertTrue(os.path.isfile(os.path.join(include, "brontal", header)), header)
        # Nothing of ours directly in the include root, where it could
        # shadow a host's own headers.
        self.assertEqual(os.listdir(include), ["brontal"])
        self.assertTrue(os.path.isfile(os.path.join(self.libdir, "cmake", "brontal_sdk", "brontal_sdkConfigVersion.cmake")))

    def test_hosts_build_with_find_package_and_run_from_the_staging_root(self):
        major, minor, patch = (int(v) for v in self.version)
        others = [f"{major}.{minor + 1}"] + ([f"{major}.{minor - 1}"] if major == 0 and minor > 0 else [])
        project = os.path.join(self.work, "host-cmake")
        os.makedirs(project)
        shutil.copy(self.host_source, project)
        with open(os.path.join(project, "CMakeLists.txt"), "w") as f:
            f.write(HOST_CMAKE)
        build = os.path.join(self.work, "host-cmake-build")
        run(["cmake", "-S", project, "-B", build, f"-DCMAKE_PREFIX_PATH={self.prefix}",
             f"-DCMAKE_CXX_COMPILER={CXX}", f"-DSAME_VERSION={major}.{minor}.{patch}",
             f"-DOTHER_VERSIONS={';'.join(others)}", f"-DHOST_INCLUDE={self.host_include}",
             f"-DEXAMPLE={EXAMPLE}"])
        run(["cmake", "--build", build])
        self.assertRegex(run([os.path.join(build, "host"), closed_port()]), r"^refused: ")

    def test_hosts_build_with_pkg_config_and_run_from_the_staging_root(self):
        env = dict(os.environ, PKG_CONFIG_PATH=os.path.join(self.libdir, "pkgconfig"))
        cflags = run(["pkg-config", "--cflags", "brontal_sdk"], env=env).split()
        self.assertIn("-I" + os.path.join(self.prefix, "include"), [os.path.normpath(f) for f in cflags])
        libs = run(["pkg-config", "--libs", "brontal_sdk"], env=env).split()
        # Ours first on the command line: the host's header still wins.
        host = os.path.join(self.work, "host_pc")
        run([CXX, "-std=c++17"] + cflags + ["-I", self.host_include, self.host_source, "-o", host] + libs)
        weld_target = os.path.join(self.work, "weld_target_pc")
        run([CXX, "-std=c++17"] + cflags + [EXAMPLE, "-o", weld_target] + libs)
        env = dict(os.environ, LD_LIBRARY_PATH=self.libdir)
        self.assertRegex(run([host, closed_port()], env=env), r"^refused: ")
        self.assertIn("libbrontal_sdk.so", run(["ldd", weld_target], env=env))


if __name__ == "__main__":
    unittest.main(verbosity=2)
