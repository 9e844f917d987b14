"""The Debian package, built with CPack and checked with the tools a Debian
desktop uses.

    python3 package_test.py product SOURCE_DIR BUILD_DIR
    python3 package_test.py installed SOURCE_DIR E2E_STATE_JSON

`product` packs BUILD_DIR (the product build) and checks the package: control
fields and dependencies (dpkg-deb, apt-get --simulate), the file list, the
desktop entry (desktop-file-validate), the AppStream metainfo (appstreamcli),
each icon's pixel size against its theme folder, and the identity-provider
hosts the product ships with; and what the generator of the desktop files
refuses.

`installed` packs the end-to-end variant (the app built against the loopback
fixture sites, with a test identifier), runs the same checks, extracts the
package into a temporary root and starts that usr/bin/kelto on a test desktop
of its own (tests/e2e/run, scenario installed_app.py): its window's class must
match the entry's StartupWMClass, and the notification server must see the
entry named in the app's notifications.
"""

import configparser
import glob
import json
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ET
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
ICON_SIZES = {"32x32", "128x128", "256x256"}


def run(*argv, cwd=None, env=None, timeout=300):
    return subprocess.run(list(argv), cwd=cwd, env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                          timeout=timeout)


def checked(*argv, **kw):
    r = run(*argv, **kw)
    if r.returncode != 0:
        raise AssertionError(f"{' '.join(argv)} failed ({r.returncode}):\n{r.stdout[-4000:]}{r.stderr[-4000:]}")
    return r.stdout


def control_fields(text):
    """The fields of a control file; continuation lines joined with "\\n"."""
    fields = {}
    name = None
    for line in text.splitlines():
        if line[:1] in (" ", "\t") and name:
            fields[name] += "\n" + line[1:]
        elif ":" in line:
            name, _, value = line.partition(":")
            fields[name] = value.strip()
    return fields


def depends_names(depends):
    """Package names of a Depends field (alternatives included)."""
    return {re.split(r"[\s(:]", alt.strip(), maxsplit=1)[0] for item in depends.split(",") for alt in item.split("|")}


def read_cache_value(build_dir, name):
    with open(os.path.join(build_dir, "CMakeCache.txt")) as f:
        for line in f:
            if line.startswith(name + ":"):
                return line.split("=", 1)[1].rstrip("\n")
    raise AssertionError(f"{name} is not in {build_dir}/CMakeCache.txt")


class PackageChecks(unittest.TestCase):
    """Packs `build_dir` once for the class; the tests look at the result."""

    source_dir = None
    build_dir = None
    identifier = None

    @classmethod
    def setUpClass(cls):
        with open(os.path.join(cls.source_dir, "config", "app.json")) as f:
            app = json.load(f)
        cls.product_name = app["productName"]
        cls.version = app["version"]
        cls.package_name = app["package"]["name"]
        cls.arch = checked("dpkg", "--print-architecture").strip()
        cls.tmp = tempfile.mkdtemp(prefix="kelto-package.")
        out = os.path.join(cls.tmp, "out")
        os.makedirs(out)
        checked("cpack", "--config", os.path.join(cls.build_dir, "CPackConfig.cmake"), "-B", out, cwd=out)
        debs = glob.glob(os.path.join(out, "*.deb"))
        if len(debs) != 1:
            raise AssertionError(f"cpack made {debs}, not one package")
        cls.deb = debs[0]
        cls.root = os.path.join(cls.tmp, "root")
        checked("dpkg-deb", "-x", cls.deb, cls.root)
        cls.entry_path = os.path.join(cls.root, "usr/share/applications", cls.identifier + ".desktop")
        cls.metainfo_path = os.path.join(cls.root, "usr/share/metainfo", cls.identifier + ".metainfo.xml")

    @classmethod
    def tearDownClass(cls):
        if os.environ.get("KELTO_PACKAGE_KEEP"):
            print(f"package test: kept {cls.tmp}")
        else:
            shutil.rmtree(cls.tmp, ignore_errors=True)

    def test_file_name_and_control_fields(self):
        self.assertEqual(os.path.basename(self.deb), f"{self.package_name}_{self.version}_{self.arch}.deb")
        fields = control_fields(checked("dpkg-deb", "-f", self.deb))
        for name, value in (("Package", self.package_name), ("Version", self.version),
                            ("Architecture", self.arch), ("Priority", "optional")):
            self.assertEqual(fields.get(name), value, name)
        self.assertRegex(fields.get("Maintainer", ""), r"^[^<>]+ <[^@<>\s]+@[^@<>\s]+>$")
        self.assertRegex(fields.get("Section", ""), r"^[a-z0-9-]+$")

        summary, _, long_description = fields.get("Description", "").partition("\n")
        self.assertTrue(summary and len(summary) <= 80, summary)
        self.assertGreater(len(long_description.split()), 10, "no long description")
        # Paragraphs are separated by " ." lines, never by empty ones.
        self.assertNotIn("\n\n", long_description)

        # Computed from the binary: the web engine, the toolkit and the
        # notification library it links.
        depends = depends_names(fields.get("Depends", ""))
        for needed in ("libwebkit2gtk-4.1-0", "libgtk-3-0", "libnotify4", "libc6"):
            self.assertIn(needed, depends)

    def test_apt_would_install_it(self):
        # What the README tells users to run, simulated: apt accepts the file
        # and finds every dependency.
        out = checked("apt-get", "install", "--simulate", "--no-install-recommends", self.deb)
        self.assertRegex(out, rf"(?m)^Inst {re.escape(self.package_name)} ")

    def test_file_list(self):
        listing = checked("dpkg-deb", "-c", self.deb).splitlines()
        files = {}
        for line in listing:
            mode, owner, _size, _date, _time, path = line.split(None, 5)
            if not mode.startswith("d"):
                files[path.removeprefix("./")] = (mode, owner)
        app = self.identifier
        expected = {
            "usr/bin/kelto": ("-rwxr-xr-x", "root/root"),
            f"usr/share/applications/{app}.desktop": ("-rw-r--r--", "root/root"),
            f"usr/share/metainfo/{app}.metainfo.xml": ("-rw-r--r--", "root/root"),
        }
        for size in ICON_SIZES:
            expected[f"usr/share/icons/hicolor/{size}/apps/{app}.png"] = ("-rw-r--r--", "root/root")
        self.assertEqual(files, expected)
        kind = checked("file", "-b", os.path.join(self.root, "usr/bin/kelto"))
        self.assertRegex(kind, r"^ELF 64-bit LSB pie executable.*, stripped$")

    def test_desktop_entry(self):
        r = run("desktop-file-validate", self.entry_path)
        self.assertEqual((r.returncode, r.stdout + r.stderr), (0, ""))
        parser = configparser.ConfigParser(interpolation=None)
        parser.optionxform = str
        parser.read(self.entry_path, encoding="utf-8")
        entry = dict(parser["Desktop Entry"])
        self.assertEqual({k: entry.get(k) for k in ("Type", "Name", "Exec", "Icon", "Terminal", "StartupNotify",
                                                      "StartupWMClass")},
                         {"Type": "Application", "Name": self.product_name, "Exec": "kelto", "Icon": self.identifier,
                          "Terminal": "false", "StartupNotify": "false", "StartupWMClass": self.identifier})
        self.assertTrue(entry.get("Comment"))
        self.assertRegex(entry.get("Categories", ""), r"^([A-Za-z]+;)+$")

    def test_metainfo(self):
        for argv in (("appstreamcli", "validate", "--no-net", self.metainfo_path),
                     # The tree: the launchable desktop entry is there too.
                     ("appstreamcli", "validate-tree", "--no-net", self.root)):
            with self.subTest(argv[1]):
                r = run(*argv)
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        component = ET.parse(self.metainfo_path).getroot()
        text = lambda path: component.findtext(path)  # noqa: E731
        self.assertEqual(component.get("type"), "desktop-application")
        self.assertEqual(
            {k: text(k) for k in ("id", "name", "metadata_license", "project_license", "launchable")},
            {"id": self.identifier, "name": self.product_name, "metadata_license": "CC0-1.0",
             "project_license": "LicenseRef-proprietary", "launchable": self.identifier + ".desktop"})
        self.assertEqual(component.find("launchable").get("type"), "desktop-id")
        self.assertTrue(text("summary"))
        self.assertTrue(component.findall("description/p"))
        self.assertIsNotNone(component.find("content_rating"))
        self.assertIn(self.version, [r.get("version") for r in component.findall("releases/release")])

    def test_icons_sit_in_the_folder_of_their_size(self):
        theme = os.path.join(self.root, "usr/share/icons/hicolor")
        self.assertEqual(set(os.listdir(theme)), ICON_SIZES)
        for size in sorted(ICON_SIZES):
            with self.subTest(size):
                icon = os.path.join(theme, size, "apps", self.identifier + ".png")
                self.assertEqual(checked("identify", "-format", "%m %wx%h", icon), "PNG " + size)


def cmake_default(source_dir, name):
    """The default value that the top-level CMakeLists.txt gives a setting."""
    with open(os.path.join(source_dir, "CMakeLists.txt")) as f:
        m = re.search(rf'^set\({re.escape(name)} "([^"]*)" CACHE ', f.read(), re.M)
    if not m:
        raise AssertionError(f"CMakeLists.txt sets no default for {name}")
    return m.group(1)


class ProductPackage(PackageChecks):
    def test_identity_provider_hosts(self):
        # What the product ships with (the default, which `make package`
        # builds with): the provider's two account hosts, which the
        # navigation rule compares exactly.
        self.assertEqual(cmake_default(self.source_dir, "KELTO_IDP_HOSTS"),
                         "accounts.google.com;accounts.youtube.com")
        # The packed program carries the list its build was configured with.
        configured = read_cache_value(self.build_dir, "KELTO_IDP_HOSTS")
        with open(os.path.join(self.root, "usr/bin/kelto"), "rb") as f:
            self.assertIn(configured.encode() + b"\0", f.read())


def png_header(width, height):
    """The start of a PNG file, as far as its size."""
    ihdr = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + struct.pack(">I", len(ihdr)) + b"IHDR" + ihdr + struct.pack(">I", zlib.crc32(b"IHDR" + ihdr))


class Generator(unittest.TestCase):
    """config/generate_packaging.py refuses definitions that would install
    something wrong, and names the files after the substituted identifier."""

    source_dir = None

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="kelto-packaging-gen.")
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)
        for name, (w, h) in {"a.png": (32, 32), "b.png": (256, 256), "wide.png": (64, 32), "c.png": (32, 32)}.items():
            with open(os.path.join(self.tmp, name), "wb") as f:
                f.write(png_header(w, h))

    def generate(self, app_id="ai.kelto.desktop", app=None, about=None):
        with open(os.path.join(self.source_dir, "config", "app.json")) as f:
            app_json = json.load(f)
        with open(os.path.join(self.source_dir, "config", "desktop", "package.json")) as f:
            about_json = json.load(f)
        app_json["bundle"]["icon"] = ["a.png", "b.png", "icon.icns"]
        app_json.update(app or {})
        about_json.update(about or {})
        paths = {}
        for name, value in (("app", app_json), ("about", about_json),
                            ("settings", {"KELTO_APP_ID": app_id, "KELTO_BUILDER_HOST": "", "KELTO_STAGING_HOST": ""})):
            paths[name] = os.path.join(self.tmp, name + ".json")
            with open(paths[name], "w") as f:
                json.dump(value, f)
        # A fresh folder for each run; the generator makes it.
        out = os.path.join(self.tmp, f"out{len(os.listdir(self.tmp))}")
        r = run(sys.executable, os.path.join(self.source_dir, "config", "generate_packaging.py"),
                "--settings", paths["settings"], "--app", paths["app"], "--about", paths["about"],
                "--source-dir", self.tmp, "--output-dir", out)
        return r, out

    def test_files_are_named_after_the_substituted_identifier(self):
        r, out = self.generate(app_id="ai.kelto.e2e.h0123abcd")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(sorted(os.listdir(out)), ["ai.kelto.e2e.h0123abcd.desktop",
                                                   "ai.kelto.e2e.h0123abcd.metainfo.xml", "packaging.cmake"])
        with open(os.path.join(out, "packaging.cmake")) as f:
            values = f.read()
        self.assertIn(f'set(KELTO_DESKTOP_ICONS "{self.tmp}/a.png|32x32" "{self.tmp}/b.png|256x256")', values)

    def test_refusals(self):
        cases = [
            ({"app_id": "kelto"}, "not a reverse-DNS name"),
            ({"app_id": "ai.1kelto.desktop"}, "not a reverse-DNS name"),
            ({"app_id": "ai.kelto desktop"}, "not a reverse-DNS name"),
            ({"app": {"identifier": "@KELTO_UNKNOWN@"}}, "unknown build setting @KELTO_UNKNOWN@"),
            ({"app": {"version": "9.9.9"}}, "no release entry for version 9.9.9"),
            ({"app": {"bundle": {"icon": ["a.png", "wide.png"]}}}, "must be square, not 64 x 32"),
            ({"app": {"bundle": {"icon": ["a.png", "c.png"]}}}, "c.png: a second bundle icon of 32x32"),
            ({"app": {"bundle": {"icon": ["icon.icns"]}}}, "no PNG icon"),
        ]
        for kw, message in cases:
            with self.subTest(message, **{k: str(v) for k, v in kw.items()}):
                r, out = self.generate(**kw)
                self.assertEqual(r.returncode, 1)
                self.assertIn(message, r.stderr)
                self.assertFalse(os.path.exists(out))


class InstalledVariant(PackageChecks):
    state_path = None

    def test_installed_app_names_its_desktop_entry(self):
        # dunst marks the notifications whose desktop-entry hint names the
        # entry; the scenario reads the mark from dunst's history.
        category = "kelto-entry-" + self.identifier
        config = os.path.join(self.tmp, "session-config")
        os.makedirs(os.path.join(config, "dunst"))
        with open(os.path.join(config, "dunst", "dunstrc"), "w") as f:
            f.write(f'[desktop-entry]\n    desktop_entry = "{self.identifier}"\n    set_category = "{category}"\n')
        env = dict(os.environ, XDG_CONFIG_HOME=config, KELTO_PACKAGE_ROOT=self.root,
                   KELTO_PACKAGE_ENTRY_CATEGORY=category,
                   PYTHONPATH=os.pathsep.join(filter(None, [HERE, os.environ.get("PYTHONPATH")])))
        r = run(os.path.join(self.source_dir, "tests/e2e/run"), sys.executable, self.state_path, "installed_app",
                env=env, timeout=400)
        sys.stdout.write(r.stdout[-8000:] + r.stderr[-8000:])
        self.assertEqual(r.returncode, 0, "the installed app's scenario failed (output above)")


def main():
    mode, source_dir = sys.argv[1], os.path.abspath(sys.argv[2])
    PackageChecks.source_dir = source_dir
    if mode == "product":
        ProductPackage.build_dir = os.path.abspath(sys.argv[3])
        ProductPackage.identifier = read_cache_value(ProductPackage.build_dir, "KELTO_APP_ID")
        Generator.source_dir = source_dir
        cases = [ProductPackage, Generator]
    elif mode == "installed":
        with open(sys.argv[3]) as f:
            state = json.load(f)
        InstalledVariant.state_path = os.path.abspath(sys.argv[3])
        InstalledVariant.build_dir = os.path.dirname(os.path.dirname(state["binary"]))
        InstalledVariant.identifier = state["app_id"]
        cases = [InstalledVariant]
    else:
        raise SystemExit(f"unknown mode {mode}")
    suite = unittest.TestSuite(unittest.defaultTestLoader.loadTestsFromTestCase(c) for c in cases)
    result = unittest.TextTestRunner(verbosity=2, stream=sys.stdout).run(suite)
    sys.exit(0 if result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
