#!/usr/bin/env python3
"""Turns the configuration and permission definitions into compiled-in C++.

Reads the JSON files of this folder (identity and packaging, permission
manifests, grant definitions), the build settings that CMake writes, the
default window icon (a PNG) and the Brotli-compressed frontend files, and
writes one C++ source with constant tables (see src/context_data.hpp).

All checks happen here, at build time: a manifest whose default set names a
permission it does not hold, or a grant that names an unknown permission,
fails the build instead of shipping a table that silently refuses or allows
something else.

Manifests: each key maps to {"commands": [...], "permissions": [...],
"default": [...]}. Every command X yields "allow-X" and "deny-X" (underscores
as dashes), allowing or denying exactly X; "permissions" adds entries outside
that rule (identifier, optional "commands" {"allow", "deny"}, optional
"scope" {"allow", "deny"}). Permissions are stored in byte order of their
identifiers, manifests in byte order of their keys.

Grant definitions: {"windows", "webviews", "local", "remote": {"urls"},
"permissions"} resolve to one grant per allowed command and page context
(local first, then each origin pattern in order). Text values may name a
build setting as @NAME@.
"""

import argparse
import json
import re
import struct
import sys
import zlib

APP_MANIFEST = "__app-acl__"


class ConfigError(Exception):
    pass


# ---- inputs ------------------------------------------------------------------


def load_json(path):
    try:
        with open(path, encoding="utf-8") as f:
            return json.load(f)
    except (OSError, ValueError) as e:
        raise ConfigError(f"{path}: {e}")


def substitute(value, settings, where):
    """Replaces @NAME@ in every text of `value` with the build setting NAME."""
    if isinstance(value, str):
        def one(m):
            name = m.group(1)
            if name not in settings:
                raise ConfigError(f"{where}: unknown build setting @{name}@")
            return settings[name]
        return re.sub(r"@([A-Z0-9_]+)@", one, value)
    if isinstance(value, list):
        return [substitute(v, settings, where) for v in value]
    if isinstance(value, dict):
        return {k: substitute(v, settings, where) for k, v in value.items()}
    return value


def byte_key(text):
    return text.encode("utf-8")


def dashed(command):
    return command.replace("_", "-")


def load_manifests(paths):
    manifests = {}
    for path in paths:
        for key, spec in load_json(path).items():
            if key in manifests:
                raise ConfigError(f"{path}: manifest {key} defined twice")
            manifests[key] = build_manifest(key, spec, path)
    for key, manifest in manifests.items():
        check_set_members(key, manifest, manifests)
    return manifests


def build_manifest(key, spec, where):
    where = f"{where}: {key}"
    unknown = set(spec) - {"commands", "permissions", "default"}
    if unknown:
        raise ConfigError(f"{where}: unknown fields {sorted(unknown)}")
    commands = spec.get("commands", [])
    if len(set(commands)) != len(commands):
        raise ConfigError(f"{where}: a command is listed twice")
    permissions = {}

    def add(identifier, allow, deny, scope_allow=None, scope_deny=None):
        if identifier in permissions:
            raise ConfigError(f"{where}: permission {identifier} defined twice")
        permissions[identifier] = {
            "identifier": identifier,
            "allow": allow,
            "deny": deny,
            "scope_allow": scope_allow,
            "scope_deny": scope_deny,
        }

    for command in commands:
        if not re.fullmatch(r"[a-z0-9_]+", command):
            raise ConfigError(f"{where}: bad command name {command!r}")
        add("allow-" + dashed(command), [command], [])
        add("deny-" + dashed(command), [], [command])
    for extra in spec.get("permissions", []):
        scope = extra.get("scope", {})
        own = extra.get("commands", {})
        for command in own.get("allow", []) + own.get("deny", []):
            if command not in commands:
                raise ConfigError(f"{where}: {extra['identifier']} names unknown command {command}")
        add(extra["identifier"], own.get("allow", []), own.get("deny", []), scope.get("allow"), scope.get("deny"))

    default = spec.get("default")
    return {
        "key": key,
        "permissions": [permissions[i] for i in sorted(permissions, key=byte_key)],
        "by_id": permissions,
        "default": None if default is None else {"identifier": "default", "description": "", "members": default},
    }


def split_reference(reference, home):
    """("manifest key", "identifier") of a permission or set reference."""
    if ":" not in reference:
        return home, reference
    key, _, identifier = reference.rpartition(":")
    return key, identifier


def check_set_members(key, manifest, manifests):
    if manifest["default"] is None:
        return
    for member in manifest["default"]["members"]:
        target_key, identifier = split_reference(member, key)
        target = manifests.get(target_key)
        if target is None:
            raise ConfigError(f"{key}: default set names unknown manifest {target_key}")
        if identifier == "default":
            if target["default"] is None or target_key == key:
                raise ConfigError(f"{key}: default set names missing set {member}")
        elif identifier not in target["by_id"]:
            raise ConfigError(f"{key}: default set names unknown permission {member}")
        elif identifier.startswith("deny-"):
            raise ConfigError(f"{key}: default set holds the deny permission {member}")


def full_command(key, command):
    if key == APP_MANIFEST:
        return command
    plugin = key[len("core:"):] if key.startswith("core:") else key
    return f"plugin:{plugin}|{command}"


def resolve_permissions(reference, home, manifests, seen):
    """Yields (manifest key, permission) for a permission or set reference."""
    key, identifier = split_reference(reference, home)
    manifest = manifests.get(key)
    if manifest is None:
        raise ConfigError(f"grant names unknown manifest in {reference}")
    if (key, identifier) in seen:
        return
    seen.add((key, identifier))
    if identifier in manifest["by_id"]:
        yield key, manifest["by_id"][identifier]
    elif identifier == "default" and manifest["default"] is not None:
        for member in manifest["default"]["members"]:
            yield from resolve_permissions(member, key, manifests, seen)
    else:
        raise ConfigError(f"grant names unknown permission {reference}")


def resolve_grants(paths, manifests, settings):
    allowed = {}
    denied = {}
    for path in paths:
        spec = substitute(load_json(path), settings, path)
        windows = spec.get("windows", [])
        webviews = spec.get("webviews", [])
        if not windows and not webviews:
            raise ConfigError(f"{path}: a grant needs window or web-view patterns")
        contexts = [(True, "")] if spec.get("local") else []
        contexts += [(False, url) for url in spec.get("remote", {}).get("urls", [])]
        if not contexts:
            raise ConfigError(f"{path}: a grant needs the local context or remote origins")
        seen = set()
        for reference in spec["permissions"]:
            for key, permission in resolve_permissions(reference, APP_MANIFEST, manifests, seen):
                if permission["scope_allow"] is not None or permission["scope_deny"] is not None:
                    raise ConfigError(f"{path}: granting the scoped permission {permission['identifier']} "
                                      "is not supported")
                for table, commands in ((allowed, permission["allow"]), (denied, permission["deny"])):
                    for command in commands:
                        grants = table.setdefault(full_command(key, command), [])
                        for local, origin in contexts:
                            grant = (local, origin, tuple(windows), tuple(webviews))
                            if grant not in grants:
                                grants.append(grant)
    order = lambda table: [(name, table[name]) for name in sorted(table, key=byte_key)]
    return order(allowed), order(denied)


def decode_png_rgba(path):
    """(width, height, RGBA bytes) of an 8-bit RGBA, non-interlaced PNG."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ConfigError(f"{path}: not a PNG file")
    pos = 8
    header = None
    idat = b""
    while pos < len(data):
        (length,) = struct.unpack(">I", data[pos:pos + 4])
        kind = data[pos + 4:pos + 8]
        body = data[pos + 8:pos + 8 + length]
        pos += 12 + length
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        elif kind == b"IEND":
            break
    if header is None:
        raise ConfigError(f"{path}: no IHDR chunk")
    width, height, depth, color, _, _, interlace = header
    if depth != 8 or color != 6 or interlace != 0:
        raise ConfigError(f"{path}: the window icon must be 8-bit RGBA without interlacing")
    raw = zlib.decompress(idat)
    stride = width * 4
    out = bytearray()
    previous = bytearray(stride)
    for row in range(height):
        start = row * (stride + 1)
        kind = raw[start]
        line = bytearray(raw[start + 1:start + 1 + stride])
        for i in range(stride):
            left = line[i - 4] if i >= 4 else 0
            up = previous[i]
            up_left = previous[i - 4] if i >= 4 else 0
            if kind == 1:
                line[i] = (line[i] + left) & 0xFF
            elif kind == 2:
                line[i] = (line[i] + up) & 0xFF
            elif kind == 3:
                line[i] = (line[i] + (left + up) // 2) & 0xFF
            elif kind == 4:
                p = left + up - up_left
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - up_left)
                predictor = left if pa <= pb and pa <= pc else (up if pb <= pc else up_left)
                line[i] = (line[i] + predictor) & 0xFF
            elif kind != 0:
                raise ConfigError(f"{path}: unknown PNG filter {kind}")
        out += line
        previous = line
    return width, height, bytes(out)


# ---- output ------------------------------------------------------------------


def cpp_string(text):
    if isinstance(text, str):
        text = text.encode("utf-8")
    out = []
    for byte in text:
        ch = chr(byte)
        if ch in "\"\\" or byte < 0x20 or byte >= 0x7F or ch == "?":
            out.append(f"\\{byte:03o}")
        else:
            out.append(ch)
    return '"' + "".join(out) + '"'


def cpp_json(value):
    if isinstance(value, dict):
        members = ", ".join("{" + cpp_string(k) + ", " + cpp_json(v) + "}" for k, v in value.items())
        return "nlohmann::json::object({" + members + "})"
    if isinstance(value, list):
        return "nlohmann::json::array({" + ", ".join(cpp_json(v) for v in value) + "})"
    if isinstance(value, str):
        return "nlohmann::json(std::string(" + cpp_string(value) + "))"
    if isinstance(value, bool):
        return "nlohmann::json(" + ("true" if value else "false") + ")"
    if value is None:
        return "nlohmann::json(nullptr)"
    if isinstance(value, int):
        return f"nlohmann::json(std::int64_t{{{value}}})"
    return f"nlohmann::json({float(value)!r})"


def cpp_bytes(data):
    lines = []
    for i in range(0, len(data), 16):
        lines.append("    " + " ".join(f"0x{b:02x}," for b in data[i:i + 16]))
    return "\n".join(lines)


class Writer:
    def __init__(self):
        self.texts = []
        self.decls = []

    def text_list(self, items):
        """A span expression over a run of the shared text pool."""
        if not items:
            return "{}"
        start = len(self.texts)
        self.texts.extend(items)
        return f"{{k_text + {start}, {len(items)}}}"

    def emit(self, line):
        self.decls.append(line)


def generate(app, manifests, allowed, denied, icon, assets):
    w = Writer()
    scope_functions = []

    def scope(entries):
        if entries is None:
            return "nullptr"
        name = f"scope_{len(scope_functions)}"
        body = ", ".join(cpp_json(e) for e in entries)
        scope_functions.append(f"std::vector<nlohmann::json> {name}() {{ return {{{body}}}; }}")
        return name

    def set_row(s):
        return (f"{{{cpp_string(s['identifier'])}, {cpp_string(s['description'])}, "
                f"{w.text_list(s['members'])}}}")

    manifest_rows = []
    for index, key in enumerate(sorted(manifests, key=byte_key)):
        m = manifests[key]
        rows = [
            f"    {{{cpp_string(p['identifier'])}, {w.text_list(p['allow'])}, {w.text_list(p['deny'])}, "
            f"{scope(p['scope_allow'])}, {scope(p['scope_deny'])}}},"
            for p in m["permissions"]
        ]
        permissions = "{}"
        if rows:
            w.emit(f"constexpr permission_row k_permissions_{index}[] = {{\n" + "\n".join(rows) + "\n};")
            permissions = f"k_permissions_{index}"
        default = "nullptr"
        if m["default"] is not None:
            w.emit(f"constexpr set_row k_default_{index} = {set_row(m['default'])};")
            default = f"&k_default_{index}"
        manifest_rows.append(f"    {{{cpp_string(key)}, {default}, {permissions}, {{}}}},")

    def command_table(name, table):
        if not table:
            return "{}"
        rows = []
        for index, (command, grants) in enumerate(table):
            grant_rows = [
                f"    {{{'true' if local else 'false'}, {cpp_string(origin)}, {w.text_list(list(windows))}, "
                f"{w.text_list(list(webviews))}}},"
                for local, origin, windows, webviews in grants
            ]
            w.emit(f"constexpr grant_row k_{name}_grants_{index}[] = {{\n" + "\n".join(grant_rows) + "\n};")
            rows.append(f"    {{{cpp_string(command)}, k_{name}_grants_{index}}},")
        w.emit(f"constexpr command_row k_{name}[] = {{\n" + "\n".join(rows) + "\n};")
        return f"k_{name}"

    allowed_table = command_table("allowed", allowed)
    denied_table = command_table("denied", denied)
    icons = w.text_list(app["bundle"]["icon"])

    width, height, rgba = icon
    asset_arrays = []
    asset_rows = []
    for index, (path, data) in enumerate(assets):
        asset_arrays.append(f"constexpr std::uint8_t k_asset_{index}[] = {{\n{cpp_bytes(data)}\n}};")
        asset_rows.append(f"    {{{cpp_string(path)}, k_asset_{index}}},")

    packaging = ", ".join("{" + cpp_string(k) + ", " + cpp_json(v) + "}"
                          for k, v in app["bundle"].get("packaging", {}).items())
    package = app["package"]

    text_pool = "\n".join(f"    {cpp_string(t)}," for t in w.texts)
    out = [
        "// Generated by config/generate_context.py from the configuration and",
        "// permission definitions, the frontend directory and the window icon.",
        "// Do not edit; change the JSON files and rebuild.",
        '#include "context_data.hpp"',
        "",
        "namespace kelto::config::data {",
        "",
        "namespace {",
        "",
        f"constexpr std::string_view k_text[] = {{\n{text_pool}\n}};",
        "",
        *scope_functions,
        "",
        *w.decls,
        "",
        "constexpr manifest_row k_manifests[] = {\n" + "\n".join(manifest_rows) + "\n};",
        "",
        f"constexpr std::uint8_t k_window_icon[] = {{\n{cpp_bytes(rgba)}\n}};",
        "",
        *asset_arrays,
        "",
        "constexpr asset_entry k_assets[] = {\n" + "\n".join(asset_rows) + "\n};",
        "",
        "}  // namespace",
        "",
        f"const std::string_view product_name = {cpp_string(app['productName'])};",
        f"const std::string_view version = {cpp_string(app['version'])};",
        f"const std::string_view identifier = {cpp_string(app['identifier'])};",
        f"const std::string_view frontend_dist = {cpp_string(app['frontendDist'])};",
        f"const std::span<const std::string_view> bundle_icons = {icons};",
        f"const std::string_view package_name = {cpp_string(package['name'])};",
        f"const std::string_view package_authors = {cpp_string(package['authors'])};",
        f"const std::string_view package_description = {cpp_string(package['description'])};",
        "",
        "std::map<std::string, nlohmann::json> packaging() { return {" + packaging + "}; }",
        "",
        "const std::span<const manifest_row> manifests = k_manifests;",
        f"const std::span<const command_row> allowed_commands = {allowed_table};",
        f"const std::span<const command_row> denied_commands = {denied_table};",
        "",
        f"const std::uint32_t window_icon_width = {width};",
        f"const std::uint32_t window_icon_height = {height};",
        "const std::span<const std::uint8_t> window_icon_rgba = k_window_icon;",
        "",
        "const std::span<const asset_entry> assets = k_assets;",
        "",
        "}  // namespace kelto::config::data",
        "",
    ]
    return "\n".join(out)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--settings", required=True, help="JSON object of build settings")
    parser.add_argument("--app", required=True, help="identity and packaging definition")
    parser.add_argument("--manifests", nargs="+", required=True, help="permission manifest files")
    parser.add_argument("--grants", nargs="+", required=True, help="grant definition files")
    parser.add_argument("--window-icon", required=True, help="32 x 32 RGBA PNG")
    parser.add_argument("--asset", action="append", default=[], metavar="PATH=FILE",
                        help="a compressed frontend file served at PATH")
    parser.add_argument("--output", required=True)
    args = parser.parse_args()

    try:
        settings = load_json(args.settings)
        app = substitute(load_json(args.app), settings, args.app)
        manifests = load_manifests(args.manifests)
        if APP_MANIFEST not in manifests:
            raise ConfigError(f"the application's own manifest {APP_MANIFEST} is missing")
        allowed, denied = resolve_grants(args.grants, manifests, settings)
        icon = decode_png_rgba(args.window_icon)
        assets = []
        for spec in args.asset:
            path, _, file = spec.partition("=")
            if not path.startswith("/"):
                raise ConfigError(f"asset path {path!r} must begin with /")
            with open(file, "rb") as f:
                assets.append((path, f.read()))
        assets.sort(key=lambda a: byte_key(a[0]))
        source = generate(app, manifests, allowed, denied, icon, assets)
    except (ConfigError, KeyError, OSError) as e:
        print(f"generate_context: {e}", file=sys.stderr)
        return 1

    with open(args.output, "w", encoding="utf-8") as f:
        f.write(source)
    return 0


if __name__ == "__main__":
    sys.exit(main())
