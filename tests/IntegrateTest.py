# SPDX-License-Identifier: BSD-2-Clause-Patent
# The EDK2 integration script on small platforms of its own: where each line goes, the line ends
# it keeps, a second run that changes nothing, and the platforms it refuses untouched.
import os
import subprocess
import sys
import tempfile
import unittest

ROOT = sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..")
SCRIPT = os.path.join(ROOT, "tools", "edk2", "integrate.py")
README = os.path.join(ROOT, "README.md")
RULE = "[Rule.Common.DXE_SMM_DRIVER.BINARY]"
DSC = "[Defines]\n  PLATFORM_NAME = P\n\n[Components]\n  A/A.inf\n\n[Components.X64]\n  B/B.inf\n"
FDF = ("[FV.PEIFV]\nINF  P/Peim.inf\n\n[FV.DXEFV]\nINF  MdeModulePkg/Core/PiSmmCore/PiSmmCore.inf\n"
       "INF  C/C.inf\n\n[Rule.Common.DXE_SMM_DRIVER]\n  FILE SMM = $(NAMED_GUID) {\n  }\n")


class Integrate(unittest.TestCase):
    def run_on(self, dsc, fdf, readme=README, infs=("BoardSmmPkg/BoardSmm.inf",)):
        folder = tempfile.mkdtemp()
        paths = [os.path.join(folder, n) for n in ("p.dsc", "p.fdf")]
        for path, text in zip(paths, (dsc, fdf)):
            with open(path, "w", newline="") as f:
                f.write(text)
        result = subprocess.run([sys.executable, SCRIPT, readme, *paths, *infs],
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
        self.assertIn("PiSmmCore.inf\n  INF $(TARGET)_*_X64 BoardSmmPkg/BoardSmm.inf\n  INF $(TARGET)_*_X64 T/T.inf\nINF  C/C.inf\n", fdf)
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
        self.assertTrue(fdf.startswith(has_rule.replace("PiSmmCore.inf\n", "PiSmmCore.inf\n  INF $(TARGET)_*_X64 BoardSmmPkg/BoardSmm.inf\n")))

    def test_refusals_leave_the_files_untouched(self):
        no_readme_block = os.path.join(tempfile.mkdtemp(), "README.md")
        with open(no_readme_block, "w") as f:
            f.write("# nothing to apply\n")
        for name, dsc, fdf, readme, message in (
                ("no SMM core", DSC, FDF.replace("PiSmmCore", "DxeCore"), README, "names no"),
                ("no components", "[Defines]\n", FDF, README, "neither [Components.X64]"),
                ("no README block", DSC, FDF, no_readme_block, "no block marked")):
            with self.subTest(name):
                result, texts = self.run_on(dsc, fdf, readme)
                self.assertEqual(result.returncode, 1)
                self.assertIn(message, result.stderr)
                self.assertEqual(texts, [dsc, fdf])


if __name__ == "__main__":
    unittest.main()
