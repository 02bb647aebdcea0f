// The images compiled into the program: the network test's icons and banner,
// and the softphone's tray icons. Registered before main; registering again
// does no harm.
#pragma once

int InitResources();      // returns 1
int CleanupResources();   // returns 1
