#!/usr/bin/env python3
"""The layer check on small trees, one fault each: it must name the file and line of the
include at fault, and it must let a tree that keeps the floors pass.

    check_layers_test.py TOOLS_DIR
"""
import os
import subprocess
import sys
import tempfile
import unittest

TOOLS = sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "..", "tools")
CHECK = os.path.join(TOOLS, "check_layers.py")

# Includes that keep the floors: down, sideways without a cycle, and into the folder's own.
GOOD = {
    "platform/sys/sys.h": "#include <cstdio>\n",
    "h264/decoder.cpp": '#include "h264/decoder.h"\n#include "platform/sys/cpu.h"\n',
    "audio/direct_sound.cpp": '#include "platform/sound/sound_device.h"\n',
    "video/renderer.cpp": '#include "platform/display/display.h"\n',
    "ui/pelmar_app.cpp": '#include "platform/window/window.h"\n#include "media/player_state.h"\n'
                         '#include "pelmar_version.h"\n',
    "snapshot/snapshot.cpp": '#include "platform/sys/sys.h"\n',
    "app/main.cpp": '  #  include "ui/pelmar_app.h"\n',
}


def run(files):
    with tempfile.TemporaryDirectory() as root:
        for rel, text in {**GOOD, **files}.items():
            path = os.path.join(root, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write(text)
        p = subprocess.run([sys.executable, CHECK, root], capture_output=True, text=True)
        return p.returncode, p.stderr


class LayerCheck(unittest.TestCase):
    def test_a_tree_that_keeps_the_floors_passes(self):
        self.assertEqual(run({}), (0, ""))

    def test_each_fault_is_named_at_its_include(self):
        cases = [
            # (files added, line expected in the output)
            ({"platform/display/sdl_display.cpp": '#include <SDL.h>\n#include "video/picture_scaler.h"\n'},
             "platform/display/sdl_display.cpp:2: platform/display/ includes video/, which is on a higher floor"),
            ({"platform/sys/cpu.cpp": '#include "h264/kernels/x86/init_x86.h"\n'},
             "platform/sys/cpu.cpp:1: platform/sys/ includes h264/, which is on a higher floor"),
            ({"media/pipeline.cpp": '#include "ui/pelmar_dlg.h"\n'},
             "media/pipeline.cpp:1: media/ includes ui/, which is on a higher floor"),
            ({"platform/window/sdl_backend.cpp": '#include "platform/display/display.h"\n'},
             "platform/window/sdl_backend.cpp:1: platform/window/ includes platform/display/; "
             "platform layers never include each other"),
            ({"snapshot/snapshot.cpp": '#include "media/player_state.h"\n'},
             "snapshot/snapshot.cpp:1: snapshot/ includes media/, which is on a higher floor"),
            # one floor, both ways
            ({"format/av_format.cpp": '#include "log/log_writer.h"\n',
              "log/log_writer.cpp": '#include "format/av_format.h"\n'},
             "format/av_format.cpp:1: folders include each other in a cycle: format -> log -> format"),
        ]
        for files, expected in cases:
            with self.subTest(expected=expected):
                status, err = run(files)
                self.assertEqual(status, 1, err)
                self.assertIn(expected, err.splitlines())

    def test_bad_usage(self):
        p = subprocess.run([sys.executable, CHECK, "/nonexistent/tree"], capture_output=True, text=True)
        self.assertEqual(p.returncode, 2)
        self.assertIn("not a folder", p.stderr)


if __name__ == "__main__":
    unittest.main()
