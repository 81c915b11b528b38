// The texts that open and close a run, shown alike by the console tool and the web page.
#pragma once

// The program's name, version and date, then a blank line.
const char* banner_text();

// After the last track and the playlist.
constexpr const char* kFinishedText = "\nFinished! Enjoy the music!\n";
