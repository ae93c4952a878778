// The plug-in's installation at process attach (Windows).
#pragma once

// Binds every hook into the host image once; returns 0, which nobody reads. On an image that is
// not the expected host build it writes nothing and the plug-in stays dormant.
int install_hooks();
