"""The Debian package made by CPack from the test build: its files and its declared dependencies.

Usage: deb_test.py BUILD_DIR SOURCE_DIR VERSION

Skipped (exit status 77) when the tools that make or read a package are missing. The test build
is packed as it is, without stripping and with a fast compression: what is checked, the file
list and the control fields, does not depend on either.
"""

import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

BUILD = SOURCE = VERSION = None
PROGRAMS = ("vardelin-desk", "vardelin-engine", "vardelin-gateway")


def output(*args):
    return subprocess.run(args, check=True, capture_output=True, text=True).stdout


def package_of(path):
    """The installed package that holds a file, under /usr or not (merged /usr)."""
    bare = path.removeprefix("/usr")
    for candidate in (path, bare, "/usr" + bare):
        found = subprocess.run(["dpkg", "-S", candidate], capture_output=True, text=True)
        if found.returncode == 0:
            return found.stdout.split(":")[0]
    return None


class DebianPackageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="vardelin-deb-")
        out = pathlib.Path(cls.tmp.name)
        output("cpack", "-G", "DEB", "--config", str(BUILD / "CPackConfig.cmake"), "-B", str(out),
               "-D", "CPACK_STRIP_FILES=OFF", "-D", "CPACK_DEBIAN_COMPRESSION_TYPE=zstd")
        debs = list(out.glob("*.deb"))
        assert len(debs) == 1, debs
        cls.deb = debs[0]

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def field(self, name):
        return output("dpkg-deb", "-f", str(self.deb), name).strip()

    def test_control_fields(self):
        arch = output("dpkg", "--print-architecture").strip()
        self.assertEqual(self.deb.name, f"vardelin_{VERSION}_{arch}.deb")
        for name, value in (("Package", "vardelin"), ("Version", VERSION),
                            ("Architecture", arch), ("Recommends", "xdg-utils")):
            with self.subTest(field=name):
                self.assertEqual(self.field(name), value)

    def test_depends_on_every_library_the_programs_load(self):
        declared = {re.split(r"[ (]", d.strip())[0] for d in self.field("Depends").split(",")}
        loaded = {}
        for program in PROGRAMS:
            path = str(BUILD / program)
            needed = re.findall(r"\(NEEDED\)\s+Shared library: \[(.+)\]", output("readelf", "-d", path))
            # Where the loader finds each: the file whose package must be declared.
            found = dict(re.findall(r"^\s+(\S+) => (/\S+)", output("ldd", path), re.M))
            loaded.update({soname: found.get(soname) for soname in needed})
        self.assertIn("libc.so.6", loaded)
        for soname, path in sorted(loaded.items()):
            with self.subTest(library=soname):
                self.assertIsNotNone(path)
                self.assertIn(package_of(path), declared)

    def test_file_list(self):
        wanted = {f"./usr/bin/{p}": "-rwxr-xr-x" for p in PROGRAMS}

        def shipped(source, target):
            for path in source.rglob("*") if source.is_dir() else [source]:
                if path.is_file():
                    relative = path.relative_to(source) if source.is_dir() else path.name
                    wanted[f"./usr/share/{target}/{relative}"] = "-rw-r--r--"

        shipped(SOURCE / "examples", "vardelin/examples")
        shipped(SOURCE / "README.md", "doc/vardelin")
        for doc in (SOURCE / "docs").glob("*.md"):
            shipped(doc, "doc/vardelin/docs")
        shipped(SOURCE / "docs/ui", "doc/vardelin/docs/ui")
        wanted["./usr/share/doc/vardelin/licences/cpp-httplib.LICENSE"] = "-rw-r--r--"

        files = {}
        for line in output("dpkg-deb", "-c", str(self.deb)).splitlines():
            mode, owner, _size, _day, _time, name = line.split(None, 5)
            self.assertEqual(owner, "root/root", line)
            if mode.startswith("d"):
                self.assertEqual(mode, "drwxr-xr-x", line)
            else:
                files[name] = mode
        self.assertEqual(files, wanted)


if __name__ == "__main__":
    missing = [t for t in ("cpack", "dpkg-deb", "dpkg-shlibdeps", "file", "readelf", "ldd")
               if shutil.which(t) is None]
    if missing:
        print("Test sauté : outils absents (" + ", ".join(missing) + ") ; "
              "scripts/setup.sh les installe.")
        sys.exit(77)
    BUILD = pathlib.Path(sys.argv[1]).resolve()
    SOURCE = pathlib.Path(sys.argv[2]).resolve()
    VERSION = sys.argv[3]
    unittest.main(argv=sys.argv[:1], verbosity=2)
