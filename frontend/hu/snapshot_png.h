// PNG snapshots of the drawn mirror window.
#pragma once

#include <cstdint>
#include <string>

struct AmaVideoRender;

// Writes width x height RGBA pixels whose first row is the bottom one (as OpenGL reads them)
// as a top-down 8-bit RGBA PNG. Written to a temporary file beside path and renamed over it,
// so that a reader never sees half a file. False, with path untouched and an ERROR log line,
// on bad sizes or a write failure; *why (when given) then says what went wrong.
bool write_png_rgba(const std::string& path, int width, int height, const uint8_t* rgba_bottom_up,
                    std::string* why = nullptr);

// Reads back the whole window of width x height from the renderer (on its drawing thread)
// and writes it to path.
bool snapshot_window_png(AmaVideoRender* render, int width, int height, const std::string& path,
                         std::string* why = nullptr);
