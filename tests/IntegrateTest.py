# SPDX-License-Identifier: BSD-2-Clause-Patent
# The EDK2 integration script on small platforms of its own: where each line goes, the line ends
# it keeps, a second run that changes nothing, and the platforms it refuses untouched.
import os
import re
import subprocess
import sys
import tempfile
import time
import unittest

ROOT = sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..")
PACKAGE = sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(ROOT, "build", "image", "BoardSmmPkg")
SCRIPT = os.path.join(ROOT, "tools", "edk2", "integrate.py")
GUIDE = os.path.join(ROOT, "docs", "integrators-guide.md")
RULE = "[Rule.Common.DXE_SMM_DRIVER.BOARDSMM]"
DSC = "[Defines]\n  PLATFORM_NAME = P\n\n[Components]\n  A/A.inf\n\n[Components.X64]\n  B/B.inf\n"
FDF = ("[FV.PEIFV]\nINF  P/Peim.inf\n\n[FV.DXEFV]\nINF  MdeModulePkg/Core/PiSmmCore/PiSmmCore.inf\n"
       "INF  C/C.inf\n\n[Rule.Common.DXE_SMM_DRIVER]\n  FILE SMM = $(NAMED_GUID) {\n  }\n")


class Integrate(unittest.TestCase):
    def run_on(self, dsc, fdf, package=PACKAGE, infs=("BoardSmmPkg/BoardSmm.inf",), folder=None):
        folder = folder or tempfile.mkdtemp()
        paths = [os.path.join(folder, n) for n in ("p.dsc", "p.fdf")]
        for path, text in zip(paths, (dsc, fdf)):
            with open(path, "w", newline="") as f:
                f.write(text)
        result = subprocess.run([sys.executable, SCRIPT, package, *paths, *infs],
                                capture_output=True, text=True)
        texts = []
        for path in paths:
            with open(path, newline="") as f:
                texts.append(f.read())
        return result, texts

    def test_places_each_line_and_a_second_run_changes_nothing(self):
        result, (dsc, fdf) = self.run_on(DSC, FDF, infs=("BoardSmmPkg/BoardSmm.inf", "T/T.inf"))
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("[Components.X64]\n  BoardSmmPkg/BoardSmm.inf\n  T/T.inf\n  B/B.inf\n", dsc)
        self.assertIn("PiSmmCore.inf\n  INF RuleOverride = BOARDSMM $(TARGET)_*_X64 BoardSmmPkg/BoardSmm.inf\n  INF RuleOverride = BOARDSMM $(TARGET)_*_X64 T/T.inf\nINF  C/C.inf\n", fdf)
        self.assertEqual(fdf.count(RULE), 1)
        self.assertTrue(fdf.endswith("  }\n"))
        again, texts = self.run_on(dsc, fdf, infs=("BoardSmmPkg/BoardSmm.inf", "T/T.inf"))
        self.assertEqual((again.returncode, texts), (0, [dsc, fdf]))

    def test_plain_components_and_crlf_files(self):
        crlf = lambda text: text.replace("\n", "\r\n")
        dsc_only_plain = DSC.split("[Components.X64]")[0]
        result, (dsc, fdf) = self.run_on(crlf(dsc_only_plain), crlf(FDF))
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("[Components]\r\n  BoardSmmPkg/BoardSmm.inf\r\n  A/A.inf\r\n", dsc)
        self.assertNotIn("\n", dsc.replace("\r\n", ""))
        self.assertNotIn("\n", fdf.replace("\r\n", ""))
        self.assertIn(RULE + "\r\n", fdf)

    def test_a_rule_the_platform_has_is_kept_as_it_is(self):
        has_rule = FDF + "\n" + RULE + "\n  FILE SMM = $(NAMED_GUID) {\n  }\n"
        result, (_, fdf) = self.run_on(DSC, has_rule)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(fdf.count(RULE), 1)
        self.assertTrue(fdf.startswith(has_rule.replace("PiSmmCore.inf\n", "PiSmmCore.inf\n  INF RuleOverride = BOARDSMM $(TARGET)_*_X64 BoardSmmPkg/BoardSmm.inf\n")))

    def test_refusals_leave_the_files_untouched(self):
        for name, dsc, fdf, package, message in (
                ("no SMM core", DSC, FDF.replace("PiSmmCore", "DxeCore"), PACKAGE, "names no"),
                ("no components", "[Defines]\n", FDF, PACKAGE, "neither [Components.X64]"),
                ("no integration files", DSC, FDF, tempfile.mkdtemp(), "has no BoardSmm.dsc.inc")):
            with self.subTest(name):
                result, texts = self.run_on(dsc, fdf, package)
                self.assertEqual(result.returncode, 1)
                self.assertIn(message, result.stderr)
                self.assertEqual(texts, [dsc, fdf])

    def test_valid_platforms_of_other_shapes(self):
        core = "INF  MdeModulePkg/Core/PiSmmCore/PiSmmCore.inf"
        entry = "  INF RuleOverride = BOARDSMM $(TARGET)_*_X64 BoardSmmPkg/BoardSmm.inf"
        cases = (
            # name, DSC, FDF, what the DSC then holds, what the FDF then holds
            ("a byte-order mark", "\ufeff" + DSC, FDF, "\ufeff[Defines]", core + "\n" + entry),
            ("mixed line ends", DSC.replace("\n", "\r\n", 2), FDF,
             "[Defines]\r\n  PLATFORM_NAME = P\r\n\n", core + "\n" + entry),
            ("components of two architectures in one section",
             "[Defines]\n[Components.IA32, Components.X64]\n  A/A.inf\n", FDF,
             "[Components.IA32, Components.X64]\n  BoardSmmPkg/BoardSmm.inf\n", entry),
            ("a comment after the SMM core", DSC, FDF.replace("PiSmmCore.inf\n", "PiSmmCore.inf  # SMM\n"),
             "BoardSmmPkg/BoardSmm.inf", "PiSmmCore.inf  # SMM\n" + entry),
            ("the INF already under IA32 alone", DSC + "\n[Components.IA32]\n  BoardSmmPkg/BoardSmm.inf\n",
             FDF, "[Components.X64]\n  BoardSmmPkg/BoardSmm.inf\n  B/B.inf", entry),
            ("no rule at all", DSC, FDF.split("[Rule.")[0],
             "BoardSmmPkg/BoardSmm.inf", RULE + "\n  FILE SMM"))
        for name, dsc_in, fdf_in, in_dsc, in_fdf in cases:
            with self.subTest(name):
                result, (dsc, fdf) = self.run_on(dsc_in, fdf_in)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertIn(in_dsc, dsc)
                self.assertIn(in_fdf, fdf)
                self.assertEqual(fdf.count(RULE), 1)
                # No rule that other drivers use is added: the FDF's own stay as they were.
                for other in ("[Rule.Common.DXE_SMM_DRIVER]", "[Rule.Common.DXE_SMM_DRIVER.BINARY]"):
                    self.assertEqual(fdf.count(other), fdf_in.count(other))

    def test_a_line_of_the_earlier_form_takes_the_packages(self):
        earlier = FDF.replace("PiSmmCore.inf\n", "PiSmmCore.inf\n  INF $(TARGET)_*_X64 BoardSmmPkg/BoardSmm.inf\n")
        result, (_, fdf) = self.run_on(DSC, earlier)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(fdf.count("BoardSmmPkg/BoardSmm.inf"), 1)
        self.assertIn("PiSmmCore.inf\n  INF RuleOverride = BOARDSMM $(TARGET)_*_X64 BoardSmmPkg/BoardSmm.inf\n", fdf)

    def test_an_included_file_that_names_the_smm_core(self):
        folder = tempfile.mkdtemp()
        os.makedirs(os.path.join(folder, "Plat", "Include"))
        with open(os.path.join(folder, "Plat", "Include", "Smm.fdf.inc"), "w") as f:
            f.write("INF  MdeModulePkg/Core/PiSmmCore/PiSmmCore.inf\n")
        fdf_in = FDF.replace("INF  MdeModulePkg/Core/PiSmmCore/PiSmmCore.inf\n",
                             "!include Plat/Include/Smm.fdf.inc\n")
        result, (_, fdf) = self.run_on(DSC, fdf_in, folder=os.path.join(folder, "Plat"))
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("!include Plat/Include/Smm.fdf.inc\n  INF RuleOverride = BOARDSMM $(TARGET)_*_X64 BoardSmmPkg/BoardSmm.inf\n", fdf)

    def test_files_keep_their_mode_and_a_link_is_written_through(self):
        folder = tempfile.mkdtemp()
        dsc, fdf = os.path.join(folder, "real.dsc"), os.path.join(folder, "p.fdf")
        link = os.path.join(folder, "p.dsc")
        for path, text in ((dsc, DSC), (fdf, FDF)):
            with open(path, "w") as f:
                f.write(text)
        os.chmod(dsc, 0o600)
        os.chmod(fdf, 0o640)
        os.symlink("real.dsc", link)
        result = subprocess.run([sys.executable, SCRIPT, PACKAGE, link, fdf, "BoardSmmPkg/BoardSmm.inf"],
                                capture_output=True, text=True)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertTrue(os.path.islink(link))
        with open(dsc) as f:
            self.assertIn("BoardSmmPkg/BoardSmm.inf", f.read())
        self.assertEqual((os.stat(dsc).st_mode & 0o777, os.stat(fdf).st_mode & 0o777), (0o600, 0o640))
        self.assertEqual(sorted(os.listdir(folder)), ["p.dsc", "p.fdf", "real.dsc"])

    def test_both_files_or_neither(self):
        for name, make_dsc_fdf_same, message in (
                ("an FDF that is read-only", False, "read-only (mode 0444)"),
                ("a DSC that is the FDF", True, "are one file")):
            with self.subTest(name):
                folder = tempfile.mkdtemp()
                dsc, fdf = os.path.join(folder, "p.dsc"), os.path.join(folder, "p.fdf")
                for path, text in ((dsc, DSC), (fdf, FDF)):
                    with open(path, "w") as f:
                        f.write(text)
                if make_dsc_fdf_same:
                    fdf = dsc
                else:
                    os.chmod(fdf, 0o444)
                result = subprocess.run([sys.executable, SCRIPT, PACKAGE, dsc, fdf,
                                         "BoardSmmPkg/BoardSmm.inf"], capture_output=True, text=True)
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertIn(message, result.stderr)
                with open(dsc) as f:
                    self.assertEqual(f.read(), DSC)
                self.assertEqual(sorted(os.listdir(folder)), ["p.dsc", "p.fdf"])  # no stray file

    def test_inputs_it_refuses(self):
        for name, dsc, infs, message in (
                ("an absolute INF path", DSC, ("/ws/BoardSmmPkg/BoardSmm.inf",), "is an absolute path"),
                ("IA32 components alone", "[Defines]\n[Components.IA32]\n  A/A.inf\n",
                 ("BoardSmmPkg/BoardSmm.inf",), "no X64 components")):
            with self.subTest(name):
                result, texts = self.run_on(dsc, FDF, infs=infs)
                self.assertEqual(result.returncode, 1)
                self.assertIn(message, result.stderr)
                self.assertEqual(texts, [dsc, FDF])

    def test_a_pipe_or_a_device_is_refused_at_once(self):
        folder = tempfile.mkdtemp()
        fifo, fdf = os.path.join(folder, "fifo.dsc"), os.path.join(folder, "p.fdf")
        os.mkfifo(fifo)
        with open(fdf, "w") as f:
            f.write(FDF)
        for dsc in (fifo, "/dev/zero"):
            with self.subTest(dsc):
                result = subprocess.run([sys.executable, SCRIPT, PACKAGE, dsc, fdf, "BoardSmmPkg/BoardSmm.inf"],
                                        capture_output=True, text=True, timeout=30)
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertIn("cannot read %s: not a regular file" % dsc, result.stderr)
                self.assertNotIn("Traceback", result.stderr)
        with open(fdf) as f:
            self.assertEqual(f.read(), FDF)

    def test_a_change_killed_between_its_renames_is_finished(self):
        # What a run killed after its first rename leaves: the DSC changed, the FDF's new text
        # beside it, and the journal of the renames.
        whole, (dsc_done, fdf_done) = self.run_on(DSC, FDF)
        self.assertEqual(whole.returncode, 0, whole.stderr)
        folder = tempfile.mkdtemp()
        dsc, fdf = os.path.join(folder, "p.dsc"), os.path.join(folder, "p.fdf")
        staged = fdf + ".incomplete.999999.abcd"
        for path, text in ((dsc, dsc_done), (fdf, FDF), (staged, fdf_done)):
            with open(path, "w", newline="") as f:
                f.write(text)
        with open(dsc + ".integrate-journal", "w") as f:
            f.write('[["%s.incomplete.999999.wxyz", "%s"], ["%s", "%s"]]' % (dsc, dsc, staged, fdf))
        result = subprocess.run([sys.executable, SCRIPT, PACKAGE, dsc, fdf, "BoardSmmPkg/BoardSmm.inf"],
                                capture_output=True, text=True)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("finished the change an earlier run left half done", result.stderr)
        texts = []
        for path in (dsc, fdf):
            with open(path, newline="") as f:
                texts.append(f.read())
        self.assertEqual(texts, [dsc_done, fdf_done])
        self.assertEqual(sorted(os.listdir(folder)), ["p.dsc", "p.fdf"])

    def test_a_journal_naming_other_files_is_refused(self):
        folder = tempfile.mkdtemp()
        dsc, fdf = os.path.join(folder, "p.dsc"), os.path.join(folder, "p.fdf")
        for path, text in ((dsc, DSC), (fdf, FDF)):
            with open(path, "w") as f:
                f.write(text)
        with open(dsc + ".integrate-journal", "w") as f:
            f.write('[["/etc/hostname.incomplete.1.x", "/etc/hostname"]]')
        result = subprocess.run([sys.executable, SCRIPT, PACKAGE, dsc, fdf, "BoardSmmPkg/BoardSmm.inf"],
                                capture_output=True, text=True)
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertIn("cannot be finished (it names other files)", result.stderr)
        with open(dsc) as f:
            self.assertEqual(f.read(), DSC)

    def test_runs_killed_at_any_moment_leave_both_files_or_neither(self):
        _, done = self.run_on(DSC, FDF)
        folder = tempfile.mkdtemp()
        dsc, fdf = os.path.join(folder, "p.dsc"), os.path.join(folder, "p.fdf")
        command = [sys.executable, SCRIPT, PACKAGE, dsc, fdf, "BoardSmmPkg/BoardSmm.inf"]
        for delay in [i * 0.004 for i in range(25)]:
            for path, text in ((dsc, DSC), (fdf, FDF)):
                with open(path, "w") as f:
                    f.write(text)
            run = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(delay)
            run.kill()
            run.wait()
            self.assertEqual(subprocess.run(command, capture_output=True).returncode, 0)
            texts = []
            for path in (dsc, fdf):
                with open(path, newline="") as f:
                    texts.append(f.read())
            self.assertEqual(texts, done, "killed after %.3f s" % delay)
            self.assertEqual(sorted(os.listdir(folder)), ["p.dsc", "p.fdf"], "killed after %.3f s" % delay)

    def test_the_guide_quotes_the_package_files(self):
        with open(GUIDE) as f:
            readme = f.read()
        quoted = dict(re.findall(r"<!-- edk2: ([\w.-]+) -->\n```\n(.*?)```\n", readme, re.S))
        files = ("BoardSmm.dsc.inc", "BoardSmm.fdf.inc", "BoardSmmRules.fdf.inc")
        self.assertEqual(sorted(quoted), sorted(files))
        for name in files:
            with self.subTest(name), open(os.path.join(PACKAGE, name)) as f:
                body = "".join(line for line in f if not line.startswith("#")).lstrip("\n")
                self.assertEqual(quoted[name], body)


if __name__ == "__main__":
    unittest.main()
