// The gateway an installed window talks to when it is started from its menu entry, where no
// one sets ZELSMS_GATEWAY_URL: the "gateway = ..." of the command line's config file, so that
// a user points both programs at a gateway once.
#pragma once

#include <string>

// When ZELSMS_GATEWAY_URL is unset or empty and the config file names a gateway, sets
// ZELSMS_GATEWAY_URL to it for the clients the window makes. A config file that cannot be
// used is reported on standard error and leaves the built-in address. Call it at start-up,
// before any other thread runs: it may change the environment. Gives the warning it printed,
// empty when none.
std::string UseConfiguredGateway();
