// Starts the external-address query on a detached worker thread. The online area defines it;
// the window calls it on the first frame of a showing when the address is still unknown and no
// query runs. Returns false when the thread could not be started (the status text then stays).
#pragma once

bool start_external_address_query();
