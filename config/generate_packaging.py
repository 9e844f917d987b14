#!/usr/bin/env python3
"""Writes what installing Kelto on a Linux desktop needs, when the build is
configured: the desktop entry, the AppStream metainfo and the package values
that the install rules and CPack use.

Reads the identity from app.json (product name, version, identifier, package
name, bundle icons) with the build settings substituted exactly as the
compiled-in context does, and the texts of the desktop files and the Debian
package from desktop/package.json. The bundle icons that are PNG files go into
the hicolor theme at the size their header gives, so an icon can never land in
a folder of another size.

Output, in OUTPUT_DIR: <identifier>.desktop, <identifier>.metainfo.xml and
packaging.cmake (CMake variables: KELTO_PRODUCT_NAME, KELTO_VERSION,
KELTO_IDENTIFIER, KELTO_PACKAGE_NAME, KELTO_PACKAGE_SUMMARY,
KELTO_PACKAGE_DESCRIPTION, KELTO_PACKAGE_SECTION, KELTO_PACKAGE_MAINTAINER and
KELTO_DESKTOP_ICONS, a list of "file|size" pairs).
"""

import argparse
import os
import re
import struct
import sys
import textwrap
from xml.sax.saxutils import escape

from generate_context import ConfigError, load_json, substitute

# A desktop file ID and an AppStream component ID: reverse-DNS, every element
# starting with a letter or underscore.
IDENTIFIER = re.compile(r"[A-Za-z_][A-Za-z0-9_-]*(\.[A-Za-z_][A-Za-z0-9_-]*)+")
DEBIAN_LINE = 72


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    if len(head) < 24 or head[:8] != b"\x89PNG\r\n\x1a\n" or head[12:16] != b"IHDR":
        raise ConfigError(f"{path}: not a PNG file")
    return struct.unpack(">II", head[16:24])


def theme_icons(app, source_dir):
    """(file, "WxH") of every PNG bundle icon; one icon per size."""
    icons = []
    sizes = set()
    for name in app["bundle"]["icon"]:
        if not name.endswith(".png"):
            continue
        path = os.path.join(source_dir, name)
        width, height = png_size(path)
        if width != height:
            raise ConfigError(f"{name}: a theme icon must be square, not {width} x {height}")
        size = f"{width}x{height}"
        if size in sizes:
            raise ConfigError(f"{name}: a second bundle icon of {size}")
        sizes.add(size)
        icons.append((path, size))
    if not icons:
        raise ConfigError("the bundle has no PNG icon for the desktop")
    return icons


def desktop_value(text):
    """A desktop entry string value: one line, with its escapes."""
    return text.replace("\\", "\\\\").replace("\n", "\\n").replace("\t", "\\t").replace("\r", "\\r")


def desktop_entry(name, identifier, about):
    lines = [
        "[Desktop Entry]",
        "Type=Application",
        f"Name={desktop_value(name)}",
        f"Comment={desktop_value(about['summary'])}",
        "Exec=kelto",
        f"Icon={identifier}",
        "Terminal=false",
        "Categories=" + "".join(c + ";" for c in about["categories"]),
        # A second start hands over to the running instance and exits before
        # any window, so it could never complete a start-up notification and
        # the launcher's busy cursor would spin until it times out.
        "StartupNotify=false",
        # The windows carry the identifier as their class (the framework sets
        # the program name and class from the application's identifier).
        f"StartupWMClass={identifier}",
    ]
    return "\n".join(lines) + "\n"


def metainfo(name, identifier, version, homepage, about):
    releases = about["releases"]
    if not any(r["version"] == version for r in releases):
        raise ConfigError(f"desktop/package.json: no release entry for version {version}")
    paragraphs = "\n".join(f"    <p>{escape(p)}</p>" for p in about["description"])
    release_rows = "\n".join(
        f'    <release version="{escape(r["version"])}" date="{escape(r["date"])}"/>' for r in releases)
    homepage_row = f'  <url type="homepage">{escape(homepage)}</url>\n' if homepage else ""
    return (
        '<?xml version="1.0" encoding="UTF-8"?>\n'
        '<component type="desktop-application">\n'
        f"  <id>{escape(identifier)}</id>\n"
        "  <metadata_license>CC0-1.0</metadata_license>\n"
        "  <project_license>LicenseRef-proprietary</project_license>\n"
        f"  <name>{escape(name)}</name>\n"
        f"  <summary>{escape(about['summary'])}</summary>\n"
        f"  <developer_name>{escape(about['developer'])}</developer_name>\n"
        "  <description>\n"
        f"{paragraphs}\n"
        "  </description>\n"
        f'  <launchable type="desktop-id">{escape(identifier)}.desktop</launchable>\n'
        f"{homepage_row}"
        "  <provides>\n"
        "    <binary>kelto</binary>\n"
        "  </provides>\n"
        '  <content_rating type="oars-1.1"/>\n'
        "  <releases>\n"
        f"{release_rows}\n"
        "  </releases>\n"
        "</component>\n"
    )


def debian_description(about):
    """The long description: wrapped paragraphs, separated by empty lines
    (CPack writes them as the control file's " ." lines)."""
    return "\n\n".join(textwrap.fill(p, DEBIAN_LINE) for p in about["description"])


def cmake_string(text):
    return '"' + re.sub(r'([\\"$])', r"\\\1", text) + '"'


def cmake_values(values, icons):
    lines = ["# Generated by config/generate_packaging.py; do not edit."]
    lines += [f"set({name} {cmake_string(value)})" for name, value in values]
    pairs = " ".join(cmake_string(f"{path}|{size}") for path, size in icons)
    lines.append(f"set(KELTO_DESKTOP_ICONS {pairs})")
    return "\n".join(lines) + "\n"


def write_if_changed(path, text):
    try:
        with open(path, encoding="utf-8") as f:
            if f.read() == text:
                return
    except FileNotFoundError:
        pass
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--settings", required=True, help="JSON object of build settings")
    parser.add_argument("--app", required=True, help="identity and packaging definition")
    parser.add_argument("--about", required=True, help="texts of the desktop files and the package")
    parser.add_argument("--source-dir", required=True, help="the folder the bundle icon paths start from")
    parser.add_argument("--homepage", default="", help="the product's web site")
    parser.add_argument("--output-dir", required=True)
    args = parser.parse_args()

    try:
        app = substitute(load_json(args.app), load_json(args.settings), args.app)
        about = load_json(args.about)
        name, version, identifier = app["productName"], app["version"], app["identifier"]
        if not IDENTIFIER.fullmatch(identifier):
            raise ConfigError(f"identifier {identifier!r} is not a reverse-DNS name usable as a desktop file ID")
        icons = theme_icons(app, args.source_dir)
        files = {
            f"{identifier}.desktop": desktop_entry(name, identifier, about),
            f"{identifier}.metainfo.xml": metainfo(name, identifier, version, args.homepage, about),
            "packaging.cmake": cmake_values([
                ("KELTO_PRODUCT_NAME", name),
                ("KELTO_VERSION", version),
                ("KELTO_IDENTIFIER", identifier),
                ("KELTO_PACKAGE_NAME", app["package"]["name"]),
                ("KELTO_PACKAGE_SUMMARY", about["summary"]),
                ("KELTO_PACKAGE_DESCRIPTION", debian_description(about)),
                ("KELTO_PACKAGE_SECTION", about["section"]),
                ("KELTO_PACKAGE_MAINTAINER", about["maintainer"]),
            ], icons),
        }
    except (ConfigError, KeyError, OSError) as e:
        print(f"generate_packaging: {e}", file=sys.stderr)
        return 1

    os.makedirs(args.output_dir, exist_ok=True)
    for file, text in files.items():
        write_if_changed(os.path.join(args.output_dir, file), text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
