# SPDX-License-Identifier: BSD-2-Clause-Patent
# tools/edk2/ovmf.sh on a cache of its own whose EDK2 has a stand-in for EDK2's build: what it
# caches and when it builds again, what it deletes, what it refuses, its lock, and runs stopped
# part-way. The stand-in writes the outputs ovmf.sh copies, and can fail or take its time.
import fcntl
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

ROOT = os.path.abspath(sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), ".."))
GUID = "16384EE6-C85D-4690-A38F-AA22E6D3A25D"
STAND_IN = r"""#!/bin/sh
# EDK2's build, stood in for: notes its process, may wait or fail, then writes its outputs.
echo $$ > "$STUB_DIR/pid"
echo "$*" > "$STUB_DIR/arguments"
[ -d Build ] && echo incremental >> "$STUB_DIR/runs" || echo clean >> "$STUB_DIR/runs"
target=DEBUG
while [ $# -gt 0 ]; do [ "$1" = -b ] && target=$2; shift; done
[ -n "${STUB_SLEEP:-}" ] && sleep "$STUB_SLEEP"
[ -n "${STUB_FAIL:-}" ] && { mkdir -p Build/OvmfX64/half-made; echo "build.py..."
  echo "Module.c(12): error 7000: a stand-in failure"; exit 1; }
out=Build/OvmfX64/${target}_GCC5
mkdir -p "$out/FV/Ffs/%sBoardSmm" "$out/X64"
for f in FV/OVMF_CODE.fd FV/OVMF_VARS.fd FV/DXEFV.Fv X64/Shell.efi X64/PiSmmCore.efi; do echo "$target" > "$out/$f"; done
echo ffs > "$out/FV/Ffs/%sBoardSmm/%s.ffs"
""" % (GUID, GUID, GUID)


def read(path):
    if not os.path.exists(path):
        return ""
    with open(path) as f:
        return f.read()


def version():
    result = subprocess.run(["dpkg-query", "-W", "-f=${source:Version}", "ovmf"],
                            capture_output=True, text=True)
    return result.stdout if result.returncode == 0 else None


@unittest.skipIf(version() is None, "Debian's ovmf is not installed")
class OvmfScript(unittest.TestCase):
    def setUp(self):
        self.top = tempfile.mkdtemp()
        self.cache = os.path.join(self.top, "cache")
        self.edk2 = os.path.join(self.cache, "edk2-" + version())
        self.src = os.path.join(self.edk2, "src")
        self.stub = os.path.join(self.top, "stub")
        os.makedirs(os.path.join(self.src, "OvmfPkg"))
        os.makedirs(os.path.join(self.src, "BaseTools", "Source", "C", "bin"))
        os.makedirs(os.path.join(self.src, "bin"))
        os.makedirs(self.stub)
        files = {
            ".boardsmm-ready": "",
            # as EDK2's own file has them: each line ends in CR LF
            "Maintainers.txt": "F: MdePkg/\r\nF: OvmfPkg/\r\nF: */\r\n",
            "edksetup.sh": 'export PATH="$PWD/bin:$PATH"\n',
            "bin/build": STAND_IN,
            "OvmfPkg/OvmfPkgX64.dsc.orig": "[Defines]\n\n[Components]\n  OvmfPkg/X.inf\n",
            "OvmfPkg/OvmfPkgX64.fdf.orig": "[FV.DXEFV]\nINF  MdeModulePkg/Core/PiSmmCore/PiSmmCore.inf\n"
                                           "\n[Rule.Common.DXE_SMM_DRIVER]\n  FILE SMM = $(NAMED_GUID) {\n  }\n",
        }
        for name, text in files.items():
            with open(os.path.join(self.src, name), "w") as f:
                f.write(text)
        os.chmod(os.path.join(self.src, "bin", "build"), 0o755)
        self.package = self.make_package("BoardSmmPkg")

    def tearDown(self):
        shutil.rmtree(self.top, ignore_errors=True)

    def make_package(self, name):
        folder = os.path.join(self.top, "packages", name)
        os.makedirs(folder)
        files = {"BoardSmm.inf": "[Defines]\n  FILE_GUID = %s\n" % GUID}
        if name == "BoardSmmPkg":  # the integration text, in short
            files.update({"BoardSmm.dsc.inc": "  BoardSmmPkg/BoardSmm.inf\n",
                          "BoardSmm.fdf.inc": "  INF $(TARGET)_*_X64 BoardSmmPkg/BoardSmm.inf\n",
                          "BoardSmmRules.fdf.inc": "[Rule.Common.DXE_SMM_DRIVER.BINARY]\n  FILE SMM = "
                                                   "$(NAMED_GUID) {\n  }\n"})
        for file, text in files.items():
            with open(os.path.join(folder, file), "w") as f:
                f.write(text)
        return folder

    def environment(self, **extra):
        env = dict(os.environ, STUB_DIR=self.stub)
        env.pop("BOARDSMM_CACHE", None)
        env.update(extra)
        return env

    def command(self, *arguments, script=None, cache=None):
        return ["bash", script or os.path.join(ROOT, "tools", "edk2", "ovmf.sh"),
                "--cache", self.cache if cache is None else cache,
                "--out", os.path.join(self.top, "out"), *arguments]

    def run_script(self, *arguments, script=None, cache=None, **extra):
        return subprocess.run(self.command(*arguments, script=script, cache=cache),
                              capture_output=True, text=True, env=self.environment(**extra), timeout=120)

    def runs(self):
        return read(os.path.join(self.stub, "runs")).split()

    def dsc_lines(self, n):
        path = os.path.join(self.top, "lines-%d.dsc" % n)
        with open(path, "w") as f:
            f.write("[PcdsPatchableInModule]\n  gBoardSmmTokenSpaceGuid.PcdPmTimerPort|%#x\n" % (4 * n + 4))
        return path

    def test_cache_folders_it_refuses(self):
        for cache, message in (("", "the cache folder is empty"),
                               (os.path.join(self.top, "a b"), "holds white space")):
            with self.subTest(repr(cache)):
                result = self.run_script(self.package, cache=cache)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertIn(message, result.stderr)
        self.assertFalse(os.path.exists(os.path.join(self.top, "a b")))

    def test_every_input_of_the_build_is_in_its_key(self):
        self.assertEqual(self.run_script(self.package).returncode, 0)
        again = self.run_script(self.package)
        self.assertIn("unchanged inputs", again.stderr)
        self.assertEqual(len(self.runs()), 1)
        # The same script with other build flags, beside a copy of what it reads.
        copy = os.path.join(self.top, "copy")
        shutil.copytree(os.path.join(ROOT, "tools"), os.path.join(copy, "tools"))
        script = os.path.join(copy, "tools", "edk2", "ovmf.sh")
        with open(script) as f:
            text = f.read().replace("-D FD_SIZE_4MB", "-D FD_SIZE_2MB")
        with open(script, "w") as f:
            f.write(text)
        for arguments, script_path in (((), script), (("--target", "RELEASE"), None),
                                       (("--dsc-lines", self.dsc_lines(1)), None)):
            with self.subTest(arguments=arguments, script=script_path):
                result = self.run_script(*arguments, self.package, script=script_path)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertNotIn("unchanged inputs", result.stderr)
        self.assertEqual(len(self.runs()), 4)

    def test_keeps_eight_builds_and_deletes_nothing_else(self):
        sibling = os.path.join(self.top, "cache-sibling")
        os.makedirs(sibling)
        for n in range(10):
            self.assertEqual(self.run_script("--dsc-lines", self.dsc_lines(n), self.package).returncode, 0)
        self.assertEqual(len(os.listdir(os.path.join(self.edk2, "builds"))), 8)
        self.assertTrue(os.path.isdir(sibling))
        self.assertTrue(os.path.isfile(os.path.join(self.src, "Maintainers.txt")))

    def test_refuses_a_package_named_as_edk2s_own(self):
        dsc = os.path.join(self.src, "OvmfPkg", "OvmfPkgX64.dsc.orig")
        before = read(dsc)
        result = self.run_script(self.package, self.make_package("OvmfPkg"))
        self.assertEqual(result.returncode, 2, result.stderr)
        self.assertIn("OvmfPkg is the name of a folder of EDK2's own", result.stderr)
        self.assertEqual(read(dsc), before)
        self.assertEqual(self.runs(), [])

    def test_refuses_each_kind_of_edk2_folder_and_keeps_them(self):
        # Maintainers.txt's names, what the sources held when fetched, the workspace's own.
        with open(os.path.join(self.src, ".boardsmm-own"), "w") as f:
            f.write("CryptoPkg\nMdePkg\nOvmfPkg\n")
        os.makedirs(os.path.join(self.src, "CryptoPkg"))
        with open(os.path.join(self.src, "CryptoPkg", "own.txt"), "w") as f:
            f.write("EDK2's")
        for name in ("MdePkg", "CryptoPkg", "Conf"):
            result = self.run_script(self.package, self.make_package(name))
            self.assertEqual(result.returncode, 2, result.stderr)
            self.assertIn("%s is the name of a folder of EDK2's own" % name, result.stderr)
        self.assertEqual(read(os.path.join(self.src, "CryptoPkg", "own.txt")), "EDK2's")
        self.assertEqual(self.runs(), [])

    def test_says_what_it_waits_for(self):
        lock = self.edk2 + ".lock"
        os.makedirs(self.edk2, exist_ok=True)
        with open(lock, "w") as held:  # held here until ovmf.sh says it waits
            fcntl.flock(held, fcntl.LOCK_EX)
            run = subprocess.Popen(self.command(self.package), env=self.environment(),
                                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
            said = run.stderr.readline()
            fcntl.flock(held, fcntl.LOCK_UN)
        rest = run.communicate(timeout=120)[1]
        self.assertEqual(run.returncode, 0, said + rest)
        self.assertEqual(said, "ovmf.sh: waiting for %s: another ovmf.sh run builds in this cache\n" % lock)

    def test_a_failed_build_says_why_and_the_next_builds_clean(self):
        result = self.run_script(self.package, STUB_FAIL="1")
        self.assertEqual(result.returncode, 1)
        self.assertIn("EDK2's build failed", result.stderr)
        self.assertIn("error 7000: a stand-in failure", result.stderr)
        self.assertIn("a stand-in failure", read(os.path.join(self.edk2, "failed-build.log")))
        self.assertEqual(os.listdir(os.path.join(self.edk2, "builds")), [])  # no entry half made
        after = self.run_script(self.package)
        self.assertEqual(after.returncode, 0, after.stderr)
        self.assertIn("EDK2's last build failed part-way: its build tree is rebuilt clean", after.stderr)
        self.assertEqual(self.runs(), ["clean", "clean"])

    def stop_part_way(self, stop, leaves_partial, left_running=False):
        """A run stopped while EDK2's build runs, by stop(process); then the next run, which
        ends and takes away what the stopped one could not. left_running: the build outlives the
        stopped run (its watcher stopped with it), and the next run ends it."""
        run = subprocess.Popen(self.command(self.package), env=self.environment(STUB_SLEEP="60"),
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                               start_new_session=True)
        pid_file = os.path.join(self.stub, "pid")
        for _ in range(600):
            if read(pid_file).strip():
                break
            time.sleep(0.05)
        builder = int(read(pid_file))
        stop(run)
        run.wait(timeout=30)
        gone = lambda: not os.path.exists("/proc/%d" % builder) or \
            read("/proc/%d/stat" % builder).split()[2] == "Z"  # noqa: E731
        for _ in range(100):  # the stand-in's sleep goes with it
            if gone():
                break
            time.sleep(0.05)
        self.assertEqual(gone(), not left_running, "EDK2's build still runs" if not left_running
                         else "EDK2's build did not outlive its watcher")
        builds = os.path.join(self.edk2, "builds")
        partial = lambda: [n for n in os.listdir(builds) if n.endswith(".partial")]  # noqa: E731
        self.assertEqual(len(partial()), 1 if leaves_partial else 0)
        after = self.run_script(self.package)
        self.assertEqual(after.returncode, 0, after.stderr)
        self.assertTrue(gone(), "the next run left EDK2's earlier build running")
        self.assertEqual("EDK2's build of an earlier run still ran" in after.stderr, left_running,
                         after.stderr)
        self.assertIn("an earlier run stopped during EDK2's build: its build tree is rebuilt clean", after.stderr)
        if leaves_partial:
            self.assertIn("an earlier run stopped before its build was kept", after.stderr)
        self.assertEqual(self.runs()[-1], "clean")
        self.assertEqual(partial(), [])

    def test_a_stopped_run_stops_the_build_and_the_next_rebuilds_clean(self):
        # Something under way in the tree that the stopped run must not leave for the next.
        os.makedirs(os.path.join(self.src, "Build", "OvmfX64"))
        self.stop_part_way(lambda run: run.send_signal(signal.SIGTERM), leaves_partial=False)

    def test_a_run_killed_outright_takes_the_build_with_it(self):
        # SIGKILL of the script alone: its watcher ends EDK2's build, which is in a session of its own.
        os.makedirs(os.path.join(self.src, "Build", "OvmfX64"))
        self.stop_part_way(lambda run: run.kill(), leaves_partial=True)

    def test_the_next_run_ends_a_build_that_outlived_its_run(self):
        # SIGKILL of the script's whole process group, its watcher too: the build, in a session of
        # its own, runs on until the next run ends it through the lock.
        os.makedirs(os.path.join(self.src, "Build", "OvmfX64"))
        self.stop_part_way(lambda run: os.killpg(run.pid, signal.SIGKILL), leaves_partial=True,
                           left_running=True)

    def test_takes_a_job_count(self):
        self.assertEqual(self.run_script("-j", "3", self.package).returncode, 0)
        self.assertIn("-n 3", read(os.path.join(self.stub, "arguments")))
        bad = self.run_script("-j", "0", self.package)
        self.assertEqual(bad.returncode, 2)
        self.assertIn("-j takes a number of jobs from 1, not 0", bad.stderr)


if __name__ == "__main__":
    unittest.main()
