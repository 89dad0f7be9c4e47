#!/usr/bin/env python3
"""The header-and-manual check catches each way the two can drift apart.

    test_header_manual.py HEADER PAGE    (the header and the built page)
"""

import os
import sys
import tempfile
import unittest

import header_manual

HEADER, PAGE = sys.argv[1:3]
del sys.argv[1:3]


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


class Drift(unittest.TestCase):
    def problems(self, header, page):
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "tambro.3")
            with open(path, "w", encoding="utf-8") as f:
                f.write(page)
            return header_manual.problems(header, header_manual.render(path))

    def test_the_real_pair_agrees(self):
        self.assertEqual(self.problems(read(HEADER), read(PAGE)), [])

    def test_each_drift_is_named(self):
        header, page = read(HEADER), read(PAGE)
        cases = [
            # (what drifted, in the header, in the page, the name reported)
            ("an error value in the page", None, ('" (\\-4)"', '" (\\-9)"'), "TAMBRO_ERR_FILE"),
            ("an error value in the header", ("TAMBRO_ERR_HANDLE = -6", "TAMBRO_ERR_HANDLE = -16"), None,
             "TAMBRO_ERR_HANDLE"),
            ("a new error value", ("TAMBRO_ERR_THREAD = -8", "TAMBRO_ERR_THREAD = -8,\n    TAMBRO_ERR_BUSY = -9"),
             None, "TAMBRO_ERR_BUSY"),
            ("a macro's value", ("#define TAMBRO_MAX_SAMPLES 256", "#define TAMBRO_MAX_SAMPLES 512"), None,
             "TAMBRO_MAX_SAMPLES"),
            ("a negative macro's value", ("#define TAMBRO_MIN_GAIN_DB (-120)", "#define TAMBRO_MIN_GAIN_DB (-96)"),
             None, "TAMBRO_MIN_GAIN_DB"),
            ("a function left out of the synopsis", None, (".B int32_t TAMBRO_Free(void);\n", ""), "TAMBRO_Free"),
            ("a parameter's type", ("TAMBRO_Init(int32_t device)", "TAMBRO_Init(uint32_t device)"), None,
             "TAMBRO_Init"),
            ("a new function", ("TAMBRO_API int32_t TAMBRO_Free(void);",
                                "TAMBRO_API int32_t TAMBRO_Free(void);\nTAMBRO_API int32_t TAMBRO_Stop(void);"),
             None, "TAMBRO_Stop"),
        ]
        for what, in_header, in_page, name in cases:
            with self.subTest(what):
                changed_header, changed_page = header, page
                if in_header:
                    self.assertIn(in_header[0], header)
                    changed_header = header.replace(in_header[0], in_header[1], 1)
                if in_page:
                    self.assertIn(in_page[0], page)
                    changed_page = page.replace(in_page[0], in_page[1], 1)
                found = self.problems(changed_header, changed_page)
                self.assertTrue(any(line.startswith(name + ":") for line in found), found)


if __name__ == "__main__":
    unittest.main()
