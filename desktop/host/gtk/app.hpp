#pragma once
// korva-app's process entry on GTK 3 and WebKitGTK: the single instance, the
// context thread, the window with the page, the command bridge and the tray
// on AppIndicator. The logic behind them lives in korva-app-core.

namespace korva {

// Runs the application and gives the process's exit code: 0 after Quit or
// after handing a second launch to the running instance, 101 after a fatal
// start-up error.
int app_main(int argc, char** argv);

}  // namespace korva
