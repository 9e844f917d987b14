#pragma once
// The window-geometry file: one JSON object from window label to geometry,
// kept in the application's config directory between runs.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace fw::window_state {

// Lengths and positions in physical pixels. Position is the frame's origin,
// size the content area's.
struct window_geometry {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t prev_x = 0;  // x before the last recorded move
  std::int32_t prev_y = 0;
  bool maximized = false;
  bool visible = true;
  bool decorated = true;
  bool fullscreen = false;

  friend bool operator==(const window_geometry&, const window_geometry&) = default;
  // A default entry counts as no entry.
  bool is_default() const { return *this == window_geometry{}; }
};

using geometry_table = std::map<std::string, window_geometry>;

// Pretty JSON, two spaces per level, members in the order of the struct,
// "{}" for an empty table, no line break after the last brace.
std::string encode_table(const geometry_table& table);

// Accepts each geometry as an object (members in any order; members of other
// names skipped) or as an array of the ten values in order. nullopt when the
// text is not one JSON object of such geometries, or when any geometry lacks
// a member, repeats one, or holds a value of the wrong kind or range: one
// damaged entry discards the whole table.
std::optional<geometry_table> decode_table(std::string_view text);

// The largest geometry file that is read (1 MiB, some four thousand
// entries): a larger one counts as damaged.
inline constexpr std::size_t largest_file_bytes = std::size_t{1} << 20;

// The entries that go into the file: the whole table when its written form
// takes at most `limit` bytes. Otherwise entries are left out, one at a time,
// until it fits: first labels that no window of the application takes
// (neither `main` nor a pop-up's "pop<n>"), then pop-ups from the highest
// number down, since pop-up numbers restart at 1 in every run and the low
// ones are wanted again first. `main` is never left out. The table only
// grows during a run, and a file over largest_file_bytes would be read back
// as damaged, losing every entry.
geometry_table within_file_limit(const geometry_table& table, std::size_t limit = largest_file_bytes);

// The table in the file at `path`; empty when the file is missing,
// unreadable, not a regular file, larger than largest_file_bytes, or damaged.
geometry_table load_table(const std::string& path);

// Writes the table, less what within_file_limit leaves out, to
// `dir`/`filename`, creating `dir` and its missing parents (0777 less the
// umask). The content goes to a temporary file in the same folder, is flushed
// to disk, and then replaces the old file in one rename, so a crash mid-write
// leaves either the old file or the new one. The file gets 0666 less the
// umask. False on any failure.
bool save_table(const std::string& dir, const std::string& filename, const geometry_table& table);

}  // namespace fw::window_state
