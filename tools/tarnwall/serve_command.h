// tarnwall serve: the open view of a medium served over NBD by nbdkit with the tarnwall plugin,
// so that Linux uses its files in place (nbdfuse, nbd-client, qemu).
#pragma once

#include <CLI/CLI.hpp>

namespace tarnwall {

// Adds the "serve" subcommand to the tool's command line.
void DefineServeCommand(CLI::App& app);

}  // namespace tarnwall
