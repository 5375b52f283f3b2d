// What qivmain tells about drawn frames: the line "first frame drawn" once per link (after
// each head-unit start) followed by the phone preparation's timed steps ("prepare step NAME
// N ms") and the files it pushed ("pushed FILE"), and with --snapshot that frame as a PNG
// ("snapshot: PATH").
#pragma once

#include <string>

namespace host {

// Installs the frame-drawn hook; an empty path writes no snapshot.
void watch_drawn_frames(const std::string& snapshot_path);
// Removes it (once it returns the hook no longer runs).
void stop_watching_frames();
// Link state from the host callback: a head-unit start makes the next frame the first.
void frames_on_link_state(int state);

}  // namespace host
