// Nothing of its own: the probe DLL only carries the client's exports.
#include "upnp/upnpnat.h"
