"""The client library as a host program gets it: installed with cmake
--install, the README example built out of tree by find_package and by
pkg-config, and both it and the library's own checks run against the real
line-laser daemon (one start for all); the structured-light class against
the real structured-light daemon."""

import os
import re
import shutil
import subprocess
import unittest

from brontal_test import BUILD_DIR, Daemon, fresh_workspace, require_namespace

SOURCE_DIR = os.environ.get("BRONTAL_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", "..", ".."))
EXAMPLE = os.path.join(SOURCE_DIR, "sdk", "example")
TARGET_LINE = re.compile(r"^weld target: (-?\d+\.\d+ ){5}-?\d+\.\d+$", re.M)


def run(cmd, **kw):
    r = subprocess.run(cmd, capture_output=True, text=True, **kw)
    if r.returncode != 0:
        raise AssertionError(f"{cmd} failed ({r.returncode})\n{r.stdout}\n{r.stderr}")
    return r.stdout


def calibrated_daemon(mode, name):
    """A daemon of `mode` on a fresh work space with the simulated head's
    factory calibration, serving JSON-RPC."""
    ws = fresh_workspace(name)
    run([os.path.join(BUILD_DIR, "platform", "sim", "tools", "sim_factory_calibration"), ws])
    daemon = Daemon(mode, env={"BRONTAL_WS": ws, "BRONTAL_SIM": None}, name=name).start()
    daemon.wait_started()
    daemon.wait_port(30200)
    return daemon


class InstalledSdk(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        require_namespace(cls)
        cls.work = os.path.join(os.environ["BRONTAL_TEST_DIR"], "sdk")
        cls.prefix = os.path.join(cls.work, "prefix")
        run(["cmake", "--install", BUILD_DIR, "--prefix", cls.prefix, "--component", "sdk"])
        pcs = [os.path.join(d, f) for d, _, fs in os.walk(cls.prefix) for f in fs if f == "brontal_sdk.pc"]
        assert len(pcs) == 1, pcs
        cls.pkgconfig_dir = os.path.dirname(pcs[0])
        cls.libdir = os.path.dirname(cls.pkgconfig_dir)

        cls.daemon = calibrated_daemon("LineLaser", "sdk")

    @classmethod
    def tearDownClass(cls):
        status = cls.daemon.stop(timeout=20)
        assert status == 0, cls.daemon.stderr()

    def test_installed_files_and_exports(self):
        inc = os.path.join(self.prefix, "include", "brontal")
        for header in ("vision_sdk.h", "vision_linelaser.h", "vision_structlight.h", "sensor_control.h", "type_def.h",
                       os.path.join("jsonrpccxx", "common.hpp")):
            self.assertTrue(os.path.isfile(os.path.join(inc, header)), header)
        self.assertTrue(os.path.islink(os.path.join(self.libdir, "libbrontal_sdk.so")))
        soname = os.path.join(self.libdir, "libbrontal_sdk.so.0.2")
        self.assertTrue(os.path.exists(soname))
        self.assertIn("Library soname: [libbrontal_sdk.so.0.2]", run(["readelf", "-d", soname]))
        cmake_dir = os.path.join(self.libdir, "cmake", "brontal_sdk")
        for f in ("brontal_sdkConfig.cmake", "brontal_sdkConfigVersion.cmake", "brontal_sdkTargets.cmake"):
            self.assertTrue(os.path.isfile(os.path.join(cmake_dir, f)), f)
        with open(os.path.join(cmake_dir, "brontal_sdkConfig.cmake")) as f:
            self.assertIn("find_dependency(nlohmann_json)", f.read())
        # Only the public classes are exported.
        symbols = run(["nm", "-D", "--defined-only", "-C", soname]).splitlines()
        names = [line.split(" ", 2)[2] for line in symbols]
        self.assertGreater(len(names), 80)
        strays = [n for n in names if not re.match(r"(VisionSdk|VisionLineLaser|VisionStructLight|SensorControl)::", n)]
        self.assertEqual(strays, [])

    def test_library_against_the_daemon(self):
        out = subprocess.run([os.path.join(BUILD_DIR, "tests", "system", "sdk", "sdk_daemon_test")],
                             capture_output=True, text=True, timeout=240)
        self.assertEqual(out.returncode, 0, out.stdout[-6000:] + out.stderr[-2000:])
        # The sweep called the (fake) reboot as well.
        marker = os.path.join(os.environ["BRONTAL_TEST_DIR"], "reboot.marker")
        self.daemon.wait_for(lambda: os.path.exists(marker), timeout=30, what="the reboot marker")

    def test_example_built_out_of_tree(self):
        build = os.path.join(self.work, "example-cmake")
        run(["cmake", "-S", EXAMPLE, "-B", build, f"-DCMAKE_PREFIX_PATH={self.prefix}"])
        run(["cmake", "--build", build])
        env = dict(os.environ, PKG_CONFIG_PATH=self.pkgconfig_dir)
        flags = run(["pkg-config", "--cflags", "--libs", "brontal_sdk"], env=env).split()
        by_pc = os.path.join(self.work, "weld_target_pc")
        run([shutil.which("c++") or "g++", "-std=c++17", os.path.join(EXAMPLE, "main.cpp"), "-o", by_pc] + flags)
        for binary, env in ((os.path.join(build, "weld_target"), None),
                            (by_pc, dict(os.environ, LD_LIBRARY_PATH=self.libdir))):
            with self.subTest(binary=binary):
                out = subprocess.run([binary, "127.0.0.1", "30200"], capture_output=True, text=True, timeout=60,
                                     env=env)
                self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
                self.assertRegex(out.stdout, TARGET_LINE)


class StructLightSdk(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        require_namespace(cls)
        cls.daemon = calibrated_daemon("3D_StructLight", "sdk3d")

    @classmethod
    def tearDownClass(cls):
        status = cls.daemon.stop(timeout=20)
        assert status == 0, cls.daemon.stderr()

    def test_structured_light_class_against_the_daemon(self):
        out = subprocess.run([os.path.join(BUILD_DIR, "tests", "system", "sdk", "sdk_structlight_daemon_test")],
                             capture_output=True, text=True, timeout=240)
        self.assertEqual(out.returncode, 0, out.stdout[-6000:] + out.stderr[-2000:])


if __name__ == "__main__":
    unittest.main(verbosity=2)
