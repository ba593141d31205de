#pragma once

// fakton-app's window shell: the GTK application, the window "main" with its menu bar and
// web view, the bridge between the page and the command router, and the start and exit
// sequences.

namespace fakton::desktop {

// Runs the program; the process's exit status.
int run(int argc, char** argv);

}  // namespace fakton::desktop
