/*
 * Gives the process-wide state its storage, starting from the header's defaults.
 */
#include "core/plugin_state.h"

PluginState plugin_state;
